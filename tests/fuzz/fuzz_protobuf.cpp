// Protocol Buffers: a serialized FileDescriptorSet and a payload. The
// message type is one the set declares, picked by the control byte, so that
// most inputs get past the type lookup; a control byte of 0xff asks for a
// name the set does not hold. The statistics decoder and the event decoder
// both run: the events must nest and stay within what the payload backs,
// whole and under a field selection drawn from the schema.
#include <google/protobuf/descriptor.pb.h>

#include "fuzz_common.hpp"

namespace {

std::string pick_type(brindle::ByteView schema, std::uint8_t control) {
  google::protobuf::FileDescriptorSet set;
  if (control == 0xff || !set.ParsePartialFromArray(schema.data(), static_cast<int>(schema.size()))) {
    return "no.Such";
  }
  std::vector<std::string> names;
  for (const auto& file : set.file()) {
    for (const auto& type : file.message_type()) {
      names.push_back(file.package().empty() ? type.name() : file.package() + "." + type.name());
      for (const auto& nested : type.nested_type()) names.push_back(names.back() + "." + nested.name());
    }
  }
  if (names.empty()) return "no.Such";
  std::string name = names[control % names.size()];
  // Half the time with "/" for ".", as recordings spell it.
  if ((control & 0x40) != 0) {
    for (char& c : name) {
      if (c == '.') c = '/';
    }
  }
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindle;
  using namespace brindle::fuzz;
  MemoryWatch::install();
  MemoryWatch::reset();
  {
    const Input in = split(data, size);
    const std::string name = pick_type(in.schema.view(), in.control);
    auto made = create_decoder("protobuf", in.schema.view(), name);
    bool stats_read = false;
    if (made) {
      const Result<StatsMap> first = (*made)->decode(in.payload.view());
      stats_read = first.has_value();
      const Result<StatsMap> again = (*made)->decode(in.payload.view());
      FUZZ_CHECK(first.has_value() == again.has_value() && (!first || same_stats(*first, *again)),
                 "two decodes of one payload differ");
      if (first) {
        for (const auto& [path, value] : *first) {
          std::size_t segments = 1;
          for (const char c : path) segments += c == '.';
          (void)value;
          // Field names hold no dots, so the depth limit shows in the path.
          FUZZ_CHECK(segments <= 8, "a value stored below the depth limit", path);
        }
      }
    }
    auto events = create_event_decoder("protobuf", in.schema.view(), name);
    FUZZ_CHECK(events.has_value() == made.has_value(), "the two decoders disagree about the schema");
    if (events) {
      const Schema& schema = *(*events)->event_schema();
      const std::vector<std::string> paths = selected_paths(schema, in.control);
      const FieldSelection selection{std::span<const std::string>(paths)};
      for (const FieldSelection* chosen : {static_cast<const FieldSelection*>(nullptr), &selection}) {
        CheckingSink sink(in.payload.view(), false);
        // A packed varint of one byte is an element of up to eight.
        sink.growth = 8;
        sink.selection = chosen;
        const Result<void> done = (*events)->decode_into(in.payload.view(), sink);
        if (done) sink.check_closed();
        // The walk parses as the statistics view does.
        FUZZ_CHECK(!stats_read || done || done.error().text.find("delivers more than") != std::string::npos,
                   "a payload the statistics view reads fails to walk");
      }
    }
  }
  // Descriptors and the message prototypes take far more than their
  // serialized size; the payload adds a small multiple.
  check_memory(4 * size);
  return 0;
}
