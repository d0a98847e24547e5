// The Protocol Buffers event walker: the schema compiled from descriptors,
// the events of one golden payload element by element, defaults and
// presence, projection, failures and the work bound.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/protobuf.hpp"
#include "brindle/decode/wire/protobuf_walk.hpp"
#include "brindle/text.hpp"
#include "recording_sink.hpp"

namespace brindle {
namespace {

namespace pb = google::protobuf;
using testing::RecordingSink;

// The proto3 fixture covers each shape the walker maps: implicit-presence scalars, packed zigzag
// repeats, strings, bytes, single and repeated messages, a map, an enum, a proto3 optional in its
// synthetic oneof "_o" (index 1), the real oneof "pick" (index 0) holding flag and d, and repeated
// bool, string and bytes.
constexpr const char* kEvents = R"pb(
  name: "ev.proto"
  package: "ev"
  syntax: "proto3"
  message_type {
    name: "Ev"
    field { name: "a" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "r" number: 2 label: LABEL_REPEATED type: TYPE_SINT32 }
    field { name: "s" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "b" number: 4 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "in" number: 5 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".ev.Ev.Inner" }
    field { name: "items" number: 6 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".ev.Ev.Inner" }
    field { name: "m" number: 7 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".ev.Ev.MEntry" }
    field { name: "c" number: 8 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".ev.Color" }
    field { name: "o" number: 9 label: LABEL_OPTIONAL type: TYPE_UINT64 oneof_index: 1 proto3_optional: true }
    field { name: "flag" number: 10 label: LABEL_OPTIONAL type: TYPE_BOOL oneof_index: 0 }
    field { name: "d" number: 11 label: LABEL_OPTIONAL type: TYPE_DOUBLE oneof_index: 0 }
    field { name: "bs" number: 12 label: LABEL_REPEATED type: TYPE_BOOL }
    field { name: "ss" number: 13 label: LABEL_REPEATED type: TYPE_STRING }
    field { name: "bb" number: 14 label: LABEL_REPEATED type: TYPE_BYTES }
    nested_type {
      name: "Inner"
      field { name: "k" number: 1 label: LABEL_OPTIONAL type: TYPE_INT64 }
    }
    nested_type {
      name: "MEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 }
      options { map_entry: true }
    }
    oneof_decl { name: "pick" }
    oneof_decl { name: "_o" }
  }
  enum_type {
    name: "Color"
    value { name: "RED" number: 0 }
    value { name: "BLUE" number: 1 }
  }
)pb";

// proto2: every singular field has presence.
constexpr const char* kOld = R"pb(
  name: "old.proto"
  package: "ev"
  syntax: "proto2"
  message_type {
    name: "Old"
    field { name: "x" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 default_value: "7" }
    field { name: "y" number: 2 label: LABEL_OPTIONAL type: TYPE_FLOAT }
  }
)pb";

// Wraps one text-format file into a serialized FileDescriptorSet, the schema bytes the factory
// reads. A text parse failure fails the current test, but a set is still returned.
std::string descriptor_set(const std::string& text) {
  pb::FileDescriptorProto file;
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &file)) << text;
  pb::FileDescriptorSet set;
  *set.add_file() = file;
  return set.SerializeAsString();
}

// On failure the error text is recorded and nullptr comes back, so each caller must ASSERT_NE
// before dereferencing.
std::unique_ptr<Decoder> event_decoder(const std::string& set, std::string_view type) {
  auto made = create_event_decoder("protobuf", as_bytes(set), type);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().display());
  return made ? std::move(*made) : nullptr;
}

// A non-null selection goes to the sink so the walker can ask which paths are wanted. Every
// successful run must also leave its begin and end events balanced.
std::vector<std::string> events_of(const Decoder& decoder, const std::string& payload,
                                   const FieldSelection* selection = nullptr) {
  RecordingSink sink;
  sink.selection = selection;
  auto done = decoder.decode_into(as_bytes(payload), sink);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().display());
  EXPECT_TRUE(testing::balanced(sink.events));
  return sink.events;
}

// Spaces are skipped one at a time and each two-digit pair becomes one char, so "08 96 01" yields
// three bytes. The i + 1 bound drops a lone digit left at the end.
std::string hex(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size();) {
    if (digits[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

TEST(ProtobufEvents, SchemaFollowsTheDescriptors) {
  // A slash separates name parts here, while the other tests use "ev.Ev".
  auto decoder = event_decoder(descriptor_set(kEvents), "ev/Ev");
  ASSERT_NE(decoder, nullptr);
  const Schema& schema = *decoder->event_schema();
  ASSERT_EQ(schema.root, 0u);
  // The checks below take struct 0 as Ev, struct 1 as Inner and struct 2 as MEntry.
  const StructLayout& ev = schema.structs[0];
  // All fourteen fields get a layout, including both oneof arms and the proto3 optional; whether
  // one is delivered depends on the payload.
  ASSERT_EQ(ev.fields.size(), 14u);
  struct Case {
    std::size_t field;
    const char* name;
    ElemType elem;
    std::vector<ArrayDim> dims;
  };
  // Only some indices are checked. sint32 and the enum both become Int32, bytes become a UInt8
  // sequence, the map becomes a mapping dimension over the entry struct, and repeated bytes become
  // a sequence of UInt8 sequences.
  const Case cases[] = {
      {0, "a", ElemType::primitive(PrimKind::Int32), {}},
      {1, "r", ElemType::primitive(PrimKind::Int32), {ArrayDim::sequence()}},
      {2, "s", ElemType::primitive(PrimKind::String), {}},
      {3, "b", ElemType::primitive(PrimKind::UInt8), {ArrayDim::sequence()}},
      {4, "in", ElemType::structure(1), {}},
      {5, "items", ElemType::structure(1), {ArrayDim::sequence()}},
      {6, "m", ElemType::structure(2), {ArrayDim::mapping()}},
      {7, "c", ElemType::primitive(PrimKind::Int32), {}},
      {8, "o", ElemType::primitive(PrimKind::UInt64), {}},
      {10, "d", ElemType::primitive(PrimKind::Float64), {}},
      {13, "bb", ElemType::primitive(PrimKind::UInt8), {ArrayDim::sequence(), ArrayDim::sequence()}},
  };
  for (const Case& c : cases) {
    const FieldLayout& f = ev.fields[c.field];
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.elem, c.elem) << c.name;
    EXPECT_EQ(f.dims, c.dims) << c.name;
  }
  EXPECT_EQ(schema.structs[1].fields[0].name, "k");
  EXPECT_TRUE(schema.structs[2].map_entry);
  EXPECT_EQ(schema.structs[2].fields[0].name, "key");
}

TEST(ProtobufEvents, GoldenPayload) {
  auto decoder = event_decoder(descriptor_set(kEvents), "ev.Ev");
  ASSERT_NE(decoder, nullptr);
  // A tag byte is (number << 3) | wire type: 0x59 is field 11 with wire type 1 (fixed64), and 0x62
  // is field 12 with wire type 2, a packed run. The trailing 08 2a sets a to 42 and replaces 150.
  const std::string payload = hex(
      "08 96 01"              // a = 150
      "12 03 01 02 03"        // r, packed zigzag: -1, 1, -2
      "1a 02 68 69"           // s = "hi"
      "22 02 00 ff"           // b = 00 ff
      "2a 02 08 05"           // in { k: 5 }
      "32 00"                 // items[0] = {}
      "32 02 08 07"           // items[1] = { k: 7 }
      "3a 05 0a 01 78 10 03"  // m { key: "x" value: 3 }
      "40 01"                 // c = BLUE
      "59 00 00 00 00 00 00 f0 3f"  // d = 1.0 (the oneof's other arm)
      "62 02 01 00"           // bs, packed: true, false
      "6a 01 7a"              // ss[0] = "z"
      "72 00"                 // bb[0] = ""
      "08 2a");               // a again: the last one counts
  // Events follow field order, not payload order, since a comes first. Packed r is one
  // numeric_array of little-endian int32s: -1 is ffffffff, 1 is 01000000, -2 is feffffff. Sequence
  // elements carry empty paths and names, and the empty items[0] still reports k as Int 0 because
  // k has no presence.
  const std::vector<std::string> want = {
      "scalar(a,a,Int 42)",
      "numeric_array(r,r,3,ffffffff01000000feffffff)",
      "string(s,s,hi)",
      "bytes(b,b,00ff)",
      "begin_struct(in)", "scalar(in.k,k,Int 5)", "end_struct()",
      "begin_seq(items,2)",
      "begin_struct()", "scalar(items.k,k,Int 0)", "end_struct()",
      "begin_struct()", "scalar(items.k,k,Int 7)", "end_struct()",
      "end_seq()",
      "begin_map(m,1)", "string(m.key,key,x)", "scalar(m.value,value,Int 3)", "end_map()",
      "scalar(c,c,Int 1)",
      // o (proto3 optional) and flag (the oneof's unset arm) are absent.
      "scalar(d,d,Float 1)",
      "begin_seq(bs,2)", "scalar(,,Bool true)", "scalar(,,Bool false)", "end_seq()",
      "begin_seq(ss,1)", "string(,,z)", "end_seq()",
      "begin_seq(bb,1)", "bytes(,,)", "end_seq()",
  };
  EXPECT_EQ(events_of(*decoder, payload), want);
}

TEST(ProtobufEvents, DefaultsAndPresence) {
  struct Case {
    const char* label;
    std::string set;
    const char* type;
    std::string payload;
    std::vector<std::string> want;
  };
  const std::string proto3 = descriptor_set(kEvents);
  const std::string proto2 = descriptor_set(kOld);
  // "48 00" is field 9 (o) as varint 0. "08 07 15 00 00 80 3f" sets x to 7 and y, a fixed32 under
  // tag 0x15, to 1.0f. "3a 03 0a 01 71" is one map entry holding only its key.
  const Case cases[] = {
      {"proto3: fields without presence read as defaults; messages and oneofs are absent", proto3,
       "ev.Ev", "",
       {"scalar(a,a,Int 0)", "numeric_array(r,r,3,)", "string(s,s,)", "bytes(b,b,)",
        "begin_seq(items,0)", "end_seq()", "begin_map(m,0)", "end_map()", "scalar(c,c,Int 0)",
        "begin_seq(bs,0)", "end_seq()", "begin_seq(ss,0)", "end_seq()", "begin_seq(bb,0)",
        "end_seq()"}},
      {"proto3 optional set to its default is present", proto3, "ev.Ev", hex("48 00"),
       {"scalar(a,a,Int 0)", "numeric_array(r,r,3,)", "string(s,s,)", "bytes(b,b,)",
        "begin_seq(items,0)", "end_seq()", "begin_map(m,0)", "end_map()", "scalar(c,c,Int 0)",
        "scalar(o,o,UInt 0)", "begin_seq(bs,0)", "end_seq()", "begin_seq(ss,0)", "end_seq()",
        "begin_seq(bb,0)", "end_seq()"}},
      {"proto2: optional fields left out are absent, defaults or not", proto2, "ev.Old", "", {}},
      {"proto2: a field set to its default is present", proto2, "ev.Old", hex("08 07 15 00 00 80 3f"),
       {"scalar(x,x,Int 7)", "scalar(y,y,Float 1)"}},
      {"a map entry without its value delivers the value's default", proto3, "ev.Ev",
       hex("3a 03 0a 01 71"),
       {"scalar(a,a,Int 0)", "numeric_array(r,r,3,)", "string(s,s,)", "bytes(b,b,)",
        "begin_seq(items,0)", "end_seq()", "begin_map(m,1)", "string(m.key,key,q)",
        "scalar(m.value,value,Int 0)", "end_map()", "scalar(c,c,Int 0)", "begin_seq(bs,0)",
        "end_seq()", "begin_seq(ss,0)", "end_seq()", "begin_seq(bb,0)", "end_seq()"}},
  };
  // Each case gets its own decoder because the cases use different descriptor sets and types.
  for (const Case& c : cases) {
    auto decoder = event_decoder(c.set, c.type);
    ASSERT_NE(decoder, nullptr) << c.label;
    EXPECT_EQ(events_of(*decoder, c.payload), c.want) << c.label;
  }
}

TEST(ProtobufEvents, ProjectionAsksForPathsAndSkipsTheRest) {
  auto decoder = event_decoder(descriptor_set(kEvents), "ev.Ev");
  ASSERT_NE(decoder, nullptr);
  const std::vector<std::string> paths = {"items.k", "c"};
  const FieldSelection selection{std::span<const std::string>(paths)};
  // The payload holds items[0] = { k: 7 } and c = 1. The unselected fields, such as a and s, are
  // not delivered, although without a selection proto3 reports their defaults (see
  // DefaultsAndPresence).
  std::vector<std::string> got = events_of(*decoder, hex("32 02 08 07 40 01"), &selection);
  // Events starting with "wants(" are removed so that only delivered data is compared.
  std::erase_if(got, [](const std::string& e) { return e.starts_with("wants("); });
  EXPECT_EQ(got, (std::vector<std::string>{"begin_seq(items,1)", "begin_struct()",
                                           "scalar(items.k,k,Int 7)", "end_struct()", "end_seq()",
                                           "scalar(c,c,Int 1)"}));
}

TEST(ProtobufEvents, FailuresAreValues) {
  auto decoder = event_decoder(descriptor_set(kEvents), "ev.Ev");
  ASSERT_NE(decoder, nullptr);
  struct Case {
    std::string payload;
    const char* text;
  };
  // Each payload fails to parse. The first is a string claiming five bytes with one present, the
  // second a nested message whose length varint stops after 80, and the third a lone 07, a tag
  // with wire type 7 and field number 0. The byte count in the text is the whole payload's size.
  const Case cases[] = {
      {hex("1a 05 68"), "Protobuf decode error: cannot parse 3 bytes as a 'ev.Ev' message"},
      {hex("2a 80"), "Protobuf decode error: cannot parse 2 bytes as a 'ev.Ev' message"},
      {hex("07"), "Protobuf decode error: cannot parse 1 bytes as a 'ev.Ev' message"},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    auto done = decoder->decode_into(as_bytes(c.payload), sink);
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().text.find(c.text), std::string::npos) << done.error().text;
    // No event may be delivered before the failure is found.
    EXPECT_TRUE(sink.events.empty());
  }
  // The statistics view and construction errors are ProtobufDecoder's.
  auto stats = decoder->decode(as_bytes(hex("08 05")));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(to_string(stats->at("a")), "Int 5");
  // "Ev" lacks its package, so no type is found and the error lists the fully qualified names.
  auto missing = create_event_decoder("protobuf", as_bytes(descriptor_set(kEvents)), "Ev");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text.find("Available: [\"ev.Ev\", \"ev.Ev.Inner\""), std::string::npos);
}

TEST(ProtobufEvents, WorkIsBoundedByThePayload) {
  // A type of 3000 fields without presence, in 1000 empty elements of two
  // bytes each: three million default values from 2000 bytes.
  std::string text = R"pb(name: "wide.proto" package: "w" syntax: "proto3"
    message_type { name: "Outer" field { name: "e" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".w.Wide" } }
    message_type { name: "Wide" )pb";
  for (int i = 1; i <= 3000; ++i) {
    text += cat("field { name: \"f", i, "\" number: ", i, " label: LABEL_OPTIONAL type: TYPE_INT32 } ");
  }
  text += "}";
  auto decoder = event_decoder(descriptor_set(text), "w.Outer");
  ASSERT_NE(decoder, nullptr);
  std::string payload;
  // 0a 00 is field 1 (e) with length 0: one empty Wide element that still yields 3000 defaults.
  for (int i = 0; i < 1000; ++i) payload += hex("0a 00");
  RecordingSink sink;
  auto done = decoder->decode_into(as_bytes(payload), sink);
  // Once its budget is spent the walker must fail with "delivers more than", leave every open
  // structure closed, and have delivered far fewer than three million events.
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().text.find("delivers more than"), std::string::npos) << done.error().text;
  EXPECT_TRUE(testing::balanced(sink.events));
  EXPECT_LT(sink.events.size(), 500'000u);
  // Ten such elements are fine.
  auto ten = decoder->decode_into(as_bytes(payload.substr(0, 20)), sink);
  EXPECT_TRUE(ten.has_value());
}

TEST(ProtobufEvents, TheRefusingDecoderStaysForCdrCodecs) {
  // create_decoder gives the statistics-only ProtobufDecoder, which has no event schema and
  // refuses decode_into even for an empty payload.
  auto plain = create_decoder("protobuf", as_bytes(descriptor_set(kEvents)), "ev.Ev");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->event_schema(), nullptr);
  RecordingSink sink;
  EXPECT_FALSE((*plain)->decode_into(as_bytes(""), sink).has_value());
}

}  // namespace
}  // namespace brindle
