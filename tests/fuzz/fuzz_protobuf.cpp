// Protocol Buffers: a serialized FileDescriptorSet and a payload. The
// message type is one the set declares, picked by the control byte, so that
// most inputs get past the type lookup; a control byte of 0xff asks for a
// name the set does not hold.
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
    if (made) {
      const Result<StatsMap> first = (*made)->decode(in.payload.view());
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
  }
  // Descriptors and the message prototypes take far more than their
  // serialized size; the payload adds a small multiple.
  check_memory(4 * size);
  return 0;
}
