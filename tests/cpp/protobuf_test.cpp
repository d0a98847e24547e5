/*
 * Tests the statistics-only ProtobufDecoder made by create_decoder. Schemas are
 * FileDescriptorProto text fixtures serialized into FileDescriptorSets, and PayloadBuilder makes
 * matching payloads through its own descriptor pool, filling dynamic messages by reflection and
 * serializing them. Each decode yields a flat map from dotted field paths to scalar values,
 * compared with render or at(). The tests cover type-name resolution and its log record, schema
 * errors, which fields flatten, defaults for absent messages, the depth cap, hostile payloads, the
 * flattening limit, and one decoder shared across threads and between copies.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/protobuf.hpp"
#include "brindle/log.hpp"
#include "recording_sink.hpp"
#include "stats_text.hpp"

namespace brindle {
namespace {

namespace pb = google::protobuf;

// Fixture files, written as FileDescriptorProto text. shapes.proto imports
// geo.proto and is listed first in the sets below, so the pool must not
// depend on the files' order.
constexpr const char* kGeo = R"pb(
  name: "geo.proto"
  package: "pkg"
  syntax: "proto3"
  message_type {
    name: "Point"
    field { name: "x" number: 1 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
    field { name: "f" number: 2 label: LABEL_OPTIONAL type: TYPE_FLOAT }
    field { name: "i" number: 3 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "u" number: 4 label: LABEL_OPTIONAL type: TYPE_UINT32 }
    field { name: "l" number: 5 label: LABEL_OPTIONAL type: TYPE_INT64 }
    field { name: "ul" number: 6 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    field { name: "b" number: 7 label: LABEL_OPTIONAL type: TYPE_BOOL }
    field { name: "s" number: 8 label: LABEL_OPTIONAL type: TYPE_SINT32 }
    field { name: "fx" number: 9 label: LABEL_OPTIONAL type: TYPE_FIXED32 }
    field { name: "sf" number: 10 label: LABEL_OPTIONAL type: TYPE_SFIXED64 }
    field { name: "name" number: 11 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "data" number: 12 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "color" number: 13 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".pkg.Color" }
    field { name: "list" number: 14 label: LABEL_REPEATED type: TYPE_INT32 }
    field { name: "tags" number: 15 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".pkg.Point.TagsEntry" }
    nested_type {
      name: "TagsEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 }
      options { map_entry: true }
    }
  }
  enum_type {
    name: "Color"
    value { name: "RED" number: 0 }
    value { name: "GREEN" number: 1 }
  }
)pb";

// Segment's a uses .pkg.Point from geo.proto, so this file builds only when geo.proto is also in
// the set.
constexpr const char* kShapes = R"pb(
  name: "shapes.proto"
  package: "pkg.shapes"
  dependency: "geo.proto"
  syntax: "proto3"
  message_type {
    name: "Segment"
    field { name: "a" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".pkg.Point" }
    field { name: "inner" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".pkg.shapes.Segment.Inner" }
    field { name: "len" number: 3 label: LABEL_OPTIONAL type: TYPE_FLOAT }
    nested_type {
      name: "Inner"
      field { name: "k" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
      field { name: "on" number: 2 label: LABEL_OPTIONAL type: TYPE_BOOL }
    }
  }
)pb";

// A recursive type: each level holds its value and the next level.
constexpr const char* kNode = R"pb(
  name: "node.proto"
  package: "rec"
  syntax: "proto3"
  message_type {
    name: "Node"
    field { name: "v" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "child" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".rec.Node" }
  }
)pb";

// A text parse failure fails the current test, but the proto is still returned.
pb::FileDescriptorProto parse_file(const char* text) {
  pb::FileDescriptorProto file;
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &file)) << text;
  return file;
}

// Files are serialized in the order given. That order reaches the decoder, as the list of
// available types in ConstructionFailures shows.
std::string descriptor_set(const std::vector<const char*>& files) {
  pb::FileDescriptorSet set;
  for (const char* text : files) *set.add_file() = parse_file(text);
  return set.SerializeAsString();
}

// Builds payloads with an independent pool over the same fixture files.
class PayloadBuilder {
 public:
  // geo comes before shapes because BuildFile needs each import already in the pool, unlike the
  // decoder, which takes shapes first.
  PayloadBuilder() {
    for (const char* text : {kGeo, kShapes, kNode}) EXPECT_NE(pool_.BuildFile(parse_file(text)), nullptr);
  }
  // The caller owns the new dynamic message, but its descriptor lives in pool_. The builder must
  // therefore outlive it, which each test does by declaring the builder first.
  std::unique_ptr<pb::Message> make(const char* type) {
    const pb::Descriptor* descriptor = pool_.FindMessageTypeByName(type);
    EXPECT_NE(descriptor, nullptr) << type;
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(descriptor)->New());
  }

 private:
  pb::DescriptorPool pool_;
  // Declared after pool_, so the factory is built after the pool it points to and destroyed before
  // it.
  pb::DynamicMessageFactory factory_{&pool_};
};

using testing::render;

Result<std::unique_ptr<Decoder>> make_decoder(const std::string& schema, std::string_view name) {
  return create_decoder("protobuf", as_bytes(schema), name);
}

TEST(ProtobufDecoder, ResolvesTheTypeAndLogsIt) {
  const std::string schema = descriptor_set({kShapes, kGeo, kNode});
  struct Case {
    const char* schema_name;
    const char* full_name;
    int fields;
  };
  // Slashes and dots separate name parts interchangeably, even within one name. The count is the
  // message's direct fields, so Point's map field tags counts once among its 15.
  const Case cases[] = {
      {"pkg/Point", "pkg.Point", 15},
      {"pkg.Point", "pkg.Point", 15},
      {"pkg/shapes/Segment", "pkg.shapes.Segment", 3},
      {"pkg.shapes/Segment.Inner", "pkg.shapes.Segment.Inner", 2},
      {"rec.Node", "rec.Node", 2},
  };
  for (const Case& c : cases) {
    // A backend scoped to one case makes take() return only this construction's records, and
    // exactly one Debug record is expected.
    log::CapturingBackend records;
    log::ScopedBackend scope(&records);
    auto decoder = make_decoder(schema, c.schema_name);
    ASSERT_TRUE(decoder.has_value()) << c.schema_name << ": " << decoder.error().display();
    const auto* protobuf = dynamic_cast<const ProtobufDecoder*>(decoder->get());
    ASSERT_NE(protobuf, nullptr);
    EXPECT_EQ(protobuf->message_type(), c.full_name);
    auto logged = records.take();
    ASSERT_EQ(logged.size(), 1u) << c.schema_name;
    EXPECT_EQ(logged[0].target, "brindle::decode::protobuf");
    EXPECT_EQ(logged[0].level, log::Level::Debug);
    EXPECT_EQ(logged[0].message, std::string("Protobuf decoder: schema '") + c.schema_name +
                                     "' resolved to '" + c.full_name + "' (" +
                                     std::to_string(c.fields) + " fields)");
  }
}

TEST(ProtobufDecoder, ConstructionFailures) {
  // Three altered fixtures: child points at an undefined type, geo.proto keeps its name but
  // renames x, and node's contents reappear under the name other.proto.
  pb::FileDescriptorProto unknown_type = parse_file(kNode);
  unknown_type.mutable_message_type(0)->mutable_field(1)->set_type_name(".rec.Missing");
  pb::FileDescriptorProto changed_geo = parse_file(kGeo);
  changed_geo.mutable_message_type(0)->mutable_field(0)->set_name("xx");
  pb::FileDescriptorProto clash = parse_file(kNode);
  clash.set_name("other.proto");
  // Serializes already-built protos in order, for the altered fixtures.
  auto set_of = [](std::vector<pb::FileDescriptorProto> files) {
    pb::FileDescriptorSet set;
    for (auto& f : files) *set.add_file() = f;
    return set.SerializeAsString();
  };
  // Adds one import to an otherwise unchanged fixture, used to make import cycles.
  auto importing = [](const char* text, const char* imported) {
    pb::FileDescriptorProto file = parse_file(text);
    file.add_dependency(imported);
    return file;
  };
  // Unlike hex() in the events test, this accepts no spaces and reads strictly two digits at a
  // time.
  auto from_hex = [](std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  // Builds type M with n disjoint reserved ranges, each one number wide: n = 2 gives [1,2) and
  // [3,4). Only their count can trip the 1024 limit.
  auto many_ranges = [&](int n) {
    pb::FileDescriptorProto file;
    file.set_name("r.proto");
    pb::DescriptorProto* type = file.add_message_type();
    type->set_name("M");
    for (int i = 0; i < n; ++i) {
      auto* range = type->add_reserved_range();
      range->set_start(2 * i + 1);
      range->set_end(2 * i + 2);
    }
    return set_of({file});
  };
  struct Case {
    const char* name;
    std::string schema;
    const char* schema_name;
    const char* expected;
  };
  // In the first case the listed order shows shapes.proto before geo.proto, the set's own order,
  // with nested types right after their parent.
  const Case cases[] = {
      {"type not found: the list follows the files' order, nested types after their parent",
       descriptor_set({kShapes, kGeo}), "Point",
       "Decode error: Message type 'Point' (normalised: 'Point') not found in "
       "FileDescriptorSet. Available: [\"pkg.shapes.Segment\", \"pkg.shapes.Segment.Inner\", "
       "\"pkg.Point\", \"pkg.Point.TagsEntry\"]"},
      {"a leading dot is kept", descriptor_set({kNode}), "/rec/Node",
       "Decode error: Message type '/rec/Node' (normalised: '.rec.Node') not found in "
       "FileDescriptorSet. Available: [\"rec.Node\"]"},
      {"an empty set lists nothing", "", "pkg/Point",
       "Decode error: Message type 'pkg/Point' (normalised: 'pkg.Point') not found in "
       "FileDescriptorSet. Available: []"},
      {"garbage", "\xff\xff\xff\xff", "pkg/Point",
       "Decode error: Failed to build descriptor pool: the schema data is not a serialized "
       "FileDescriptorSet"},
      {"a missing import", descriptor_set({kShapes}), "pkg/shapes/Segment",
       "Decode error: Failed to build descriptor pool: file \"shapes.proto\" imports "
       "\"geo.proto\", which the FileDescriptorSet does not hold"},
      {"an unknown field type", set_of({unknown_type}), "rec.Node",
       "Decode error: Failed to build descriptor pool: node.proto: rec.Node.child: "
       "\".rec.Missing\" is not defined."},
      {"one file listed twice with different contents", set_of({parse_file(kGeo), changed_geo}),
       "pkg.Point",
       "Decode error: Failed to build descriptor pool: file \"geo.proto\" is listed twice with "
       "different contents"},
      {"two files defining one symbol", set_of({parse_file(kNode), clash}), "rec.Node",
       "Decode error: Failed to build descriptor pool: other.proto: rec.Node.v: \"rec.Node.v\" "
       "is already defined in file \"node.proto\".; other.proto: rec.Node.child: "
       "\"rec.Node.child\" is already defined in file \"node.proto\".; other.proto: rec.Node: "
       "\"rec.Node\" is already defined in file \"node.proto\".; other.proto: rec.Node.child: "
       "\"rec.Node\" seems to be defined in \"node.proto\", which is not imported by "
       "\"other.proto\".  To use it here, please add the necessary import."},
      {"files importing one another", set_of({importing(kGeo, "shapes.proto"), parse_file(kShapes)}),
       "pkg.Point",
       "Decode error: Failed to build descriptor pool: file \"geo.proto\" imports itself through "
       "\"shapes.proto\" (files import one another in a circle)"},
      {"a file importing itself", set_of({importing(kGeo, "geo.proto")}), "pkg.Point",
       "Decode error: Failed to build descriptor pool: file \"geo.proto\" imports itself through "
       "\"geo.proto\" (files import one another in a circle)"},
      // a.proto uses .B from b.proto without importing it, and b.proto
      // imports a.proto: a pool loading files on demand built b.proto in the
      // middle of building a.proto and crashed inside libprotobuf.
      {"a type used from a file that imports this one",
       from_hex("0a180a07612e70726f746f22080a00120432022e4222030a014f0a270a07622e70726f746f1a0761"
                "2e70726f746f22030a0142220e0a014d12090a016f180632022e4f"),
       "B",
       "Decode error: Failed to build descriptor pool: a.proto: Missing name.; a.proto: Missing "
       "name.; a.proto: Field numbers must be positive integers.; a.proto: \"\" is already "
       "defined.; a.proto: \".B\" is not defined.; a.proto: Suggested field numbers for : 1"},
      {"many reserved ranges", many_ranges(2000), "M",
       "Decode error: Failed to build descriptor pool: file \"r.proto\" declares more than 1024 "
       "extension or reserved ranges in one type"},
  };
  // Stderr must stay empty: each failure has to come back only as the returned error, with nothing
  // printed.
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto decoder = make_decoder(c.schema, c.schema_name);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_FALSE(decoder.has_value()) << c.name;
    EXPECT_EQ(decoder.error().kind, DecodeError::Kind::Decode) << c.name;
    EXPECT_EQ(decoder.error().display(), c.expected) << c.name;
  }
  // The same file listed twice verbatim is taken once.
  EXPECT_TRUE(make_decoder(set_of({parse_file(kNode), parse_file(kNode)}), "rec.Node"));
}

TEST(ProtobufDecoder, FlattensScalarsAndSkipsTheRest) {
  PayloadBuilder builder;
  // Each field gets a value that shows its conversion. The uint32 and uint64 maxima stay UInt,
  // sint32 -2 comes back as Int -2, sfixed64 -3 as Int -3, and fixed32 7 as UInt 7.
  auto point = builder.make("pkg.Point");
  const pb::Reflection* r = point->GetReflection();
  const pb::Descriptor* d = point->GetDescriptor();
  r->SetDouble(point.get(), d->FindFieldByName("x"), 2.5);
  r->SetFloat(point.get(), d->FindFieldByName("f"), 0.1f);
  r->SetInt32(point.get(), d->FindFieldByName("i"), -5);
  r->SetUInt32(point.get(), d->FindFieldByName("u"), 4294967295u);
  r->SetInt64(point.get(), d->FindFieldByName("l"), -9000000000);
  r->SetUInt64(point.get(), d->FindFieldByName("ul"), 18446744073709551615u);
  r->SetBool(point.get(), d->FindFieldByName("b"), true);
  r->SetInt32(point.get(), d->FindFieldByName("s"), -2);
  r->SetUInt32(point.get(), d->FindFieldByName("fx"), 7);
  r->SetInt64(point.get(), d->FindFieldByName("sf"), -3);
  r->SetString(point.get(), d->FindFieldByName("name"), "n");
  r->SetString(point.get(), d->FindFieldByName("data"), "d");
  r->SetEnumValue(point.get(), d->FindFieldByName("color"), 1);
  // list, tags, name, data and color are set but missing from the rendering below, since only the
  // scalar numeric and bool fields flatten.
  r->AddInt32(point.get(), d->FindFieldByName("list"), 4);
  pb::Message* tag = r->AddMessage(point.get(), d->FindFieldByName("tags"));
  tag->GetReflection()->SetString(tag, tag->GetDescriptor()->FindFieldByName("key"), "k");

  auto decoder = make_decoder(descriptor_set({kGeo}), "pkg/Point");
  ASSERT_TRUE(decoder.has_value());
  auto stats = (*decoder)->decode(as_bytes(point->SerializeAsString()));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(render(*stats),
            "b=Bool true | f=Float 0.10000000149011612 | fx=UInt 7 | i=Int -5 | "
            "l=Int -9000000000 | s=Int -2 | sf=Int -3 | u=UInt 4294967295 | "
            "ul=UInt 18446744073709551615 | x=Float 2.5");
  // The float is widened to double, not reparsed from its decimal text, which is why it renders as
  // 0.10000000149011612.
  EXPECT_EQ(stats->at("f"), ScalarValue::from_float(static_cast<double>(0.1f)));
}

TEST(ProtobufDecoder, UnsetFieldsAndAbsentMessagesGiveDefaults) {
  PayloadBuilder builder;
  auto segment = builder.make("pkg.shapes.Segment");
  // MutableMessage makes inner present with k = 9. a is never touched, yet its Point scalars still
  // appear as zeros.
  pb::Message* inner = segment->GetReflection()->MutableMessage(
      segment.get(), segment->GetDescriptor()->FindFieldByName("inner"));
  inner->GetReflection()->SetInt32(inner, inner->GetDescriptor()->FindFieldByName("k"), 9);

  auto decoder = make_decoder(descriptor_set({kShapes, kGeo}), "pkg/shapes/Segment");
  ASSERT_TRUE(decoder.has_value());
  auto stats = (*decoder)->decode(as_bytes(segment->SerializeAsString()));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  // `a` is absent from the payload and still contributes its zeros.
  EXPECT_EQ(render(*stats),
            "a.b=Bool false | a.f=Float 0 | a.fx=UInt 0 | a.i=Int 0 | a.l=Int 0 | a.s=Int 0 | "
            "a.sf=Int 0 | a.u=UInt 0 | a.ul=UInt 0 | a.x=Float 0 | inner.k=Int 9 | "
            "inner.on=Bool false | len=Float 0");
}

TEST(ProtobufDecoder, MessagesBelowDepthSevenAreNotRead) {
  PayloadBuilder builder;
  auto root = builder.make("rec.Node");
  // Values 0..9 down a chain ten levels deep.
  pb::Message* level = root.get();
  // Level i holds v = i, and no child is made below i = 9, so the chain is ten messages deep.
  for (int i = 0; i < 10; ++i) {
    const pb::Descriptor* d = level->GetDescriptor();
    level->GetReflection()->SetInt32(level, d->FindFieldByName("v"), i);
    if (i < 9) level = level->GetReflection()->MutableMessage(level, d->FindFieldByName("child"));
  }
  auto decoder = make_decoder(descriptor_set({kNode}), "rec.Node");
  ASSERT_TRUE(decoder.has_value());
  // The empty payload must give the same eight paths, each with the default 0.
  for (const std::string& payload : {root->SerializeAsString(), std::string()}) {
    auto stats = (*decoder)->decode(as_bytes(payload));
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    std::string path = "v";
    // Each level adds one "child." prefix: depth 0 is v, depth 7 has seven prefixes.
    for (int depth = 0; depth <= 7; ++depth) {
      const int expected = payload.empty() ? 0 : depth;
      EXPECT_EQ(stats->at(path), ScalarValue::from_int(expected)) << path;
      path = "child." + path;
    }
    // Eight segments at most: the message at depth 8 is never read.
    EXPECT_FALSE(stats->contains(path)) << path;
    EXPECT_EQ(stats->size(), 8u);
  }
}

// Wraps `inner` as field 2 (length-delimited) of a message, `levels` times.
// Built back to front, so that deep nesting costs linear time.
std::string nest(const std::string& inner, int levels) {
  // Working on the reversed string lets each wrap append its length and tag at the end instead of
  // prepending, which would copy the whole payload at every level.
  std::string reversed(inner.rbegin(), inner.rend());
  for (int i = 0; i < levels; ++i) {
    std::string length;
    // The length is written as a varint, low seven bits first, with 0x80 on every byte but the
    // last: 200 gives c8 01. It is appended reversed, so the final reversal restores that order.
    for (std::size_t n = reversed.size();; n >>= 7) {
      length += static_cast<char>(n < 0x80 ? n : (n & 0x7f) | 0x80);
      if (n < 0x80) break;
    }
    reversed.append(length.rbegin(), length.rend());
    // 0x12 is field 2 (child) with wire type 2. After reversal it comes before the length, so
    // nest("\x08\x07", 1) gives 12 02 08 07.
    reversed += '\x12';
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

TEST(ProtobufDecoder, MalformedAndHostilePayloadsFailCleanly) {
  auto decoder = make_decoder(descriptor_set({kNode}), "rec.Node");
  ASSERT_TRUE(decoder.has_value());
  // 100000 start-group tags of an unknown field 3 (wire type 3), then as
  // many end-group tags.
  std::string groups;
  // 0x1b is field 3 with wire type 3 (start group) and 0x1c the same field with wire type 4 (end
  // group), so the groups nest 100000 deep.
  for (int i = 0; i < 100000; ++i) groups += "\x1b";
  for (int i = 0; i < 100000; ++i) groups += "\x1c";
  struct Case {
    const char* name;
    std::string payload;
  };
  // The first two cases run out of bytes. Tag 00 has field number 0. A lone end-group tag has no
  // group to close. The last two nest far deeper than the parser accepts.
  const Case cases[] = {
      {"truncated varint", "\x08\x80"},
      {"length past the end", "\x12\x05\x08\x01"},
      {"field number zero", std::string("\x00\x01", 2)},
      {"end-group tag at the top", "\x1c"},
      {"100000 nested messages", nest("", 100000)},
      {"100000 nested unknown groups", groups},
  };
  const std::string prefix = "Decode error: Protobuf decode error: ";
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto stats = (*decoder)->decode(as_bytes(c.payload));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_FALSE(stats.has_value()) << c.name;
    EXPECT_EQ(stats.error().kind, DecodeError::Kind::Decode);
    EXPECT_EQ(stats.error().display().substr(0, prefix.size()), prefix) << c.name;
  }
  // Nesting within the parser's limit is read, and the decoder is still usable.
  auto stats = (*decoder)->decode(as_bytes(nest("\x08\x07", 50)));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(stats->at("v"), ScalarValue::from_int(0));
}

TEST(ProtobufDecoder, ASchemaThatFlattensToTooManyValuesIsRefusedByDecode) {
  // Ten fields of the message's own type reach 10^7 messages at depth 7.
  pb::FileDescriptorProto file = parse_file(kNode);
  pb::DescriptorProto* node = file.mutable_message_type(0);
  // Nine copies of child, named c0..c8 and numbered 10..18, make ten fields of Node's own type, so
  // depth 7 reaches 10^7 messages, well past 1048576.
  for (int i = 0; i < 9; ++i) {
    pb::FieldDescriptorProto* field = node->add_field();
    *field = node->field(1);
    field->set_name("c" + std::to_string(i));
    field->set_number(10 + i);
  }
  pb::FileDescriptorSet set;
  *set.add_file() = file;
  // Construction still succeeds. The limit is enforced by decode, which refuses even an empty
  // payload.
  auto decoder = make_decoder(set.SerializeAsString(), "rec.Node");
  ASSERT_TRUE(decoder.has_value()) << decoder.error().display();
  auto stats = (*decoder)->decode(as_bytes(""));
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().display(),
            "Decode error: Message type 'rec.Node' flattens to more than 1048576 values; "
            "payloads of this type are not decoded");
}

TEST(ProtobufDecoder, ConcurrentDecodesShareTheDecoder) {
  auto decoder = make_decoder(descriptor_set({kShapes, kGeo}), "pkg.shapes.Segment");
  ASSERT_TRUE(decoder.has_value());
  // inner.k = 3; `a` is absent, so every call also reads its defaults.
  const std::string payload = "\x12\x02\x08\x03";
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, which is read after join. Five hundred decodes per
  // thread make overlapping calls likely.
  for (std::string& out : seen) {
    threads.emplace_back([&decoder, &payload, &out] {
      for (int i = 0; i < 500; ++i) {
        auto stats = (*decoder)->decode(as_bytes(payload));
        out = stats ? render(*stats) : stats.error().display();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& out : seen) {
    EXPECT_NE(out.find("inner.k=Int 3"), std::string::npos) << out;
    EXPECT_EQ(out, seen[0]);
  }
}

TEST(ProtobufDecoder, CopiesShareThePoolAndMaterializationIsRefused) {
  auto decoder = make_decoder(descriptor_set({kNode}), "rec.Node");
  ASSERT_TRUE(decoder.has_value());
  testing::RecordingSink sink;
  // This decoder refuses decode_into outright and delivers nothing.
  auto materialized = (*decoder)->decode_into(as_bytes("\x08\x01"), sink);
  ASSERT_FALSE(materialized.has_value());
  EXPECT_EQ(materialized.error().display(),
            "Decode error: full materialization is not supported for this decoder");
  EXPECT_TRUE(sink.events.empty());

  // A copy outlives the original and still reads through the shared pool.
  ProtobufDecoder copy = dynamic_cast<const ProtobufDecoder&>(**decoder);
  decoder->reset();
  auto stats = copy.decode(as_bytes("\x08\x01"));
  ASSERT_TRUE(stats.has_value());
  // Only the top v is set. The seven levels below it are absent, and each still flattens to Int 0,
  // giving eight values.
  EXPECT_EQ(render(*stats), "child.child.child.child.child.child.child.v=Int 0 | "
                            "child.child.child.child.child.child.v=Int 0 | "
                            "child.child.child.child.child.v=Int 0 | child.child.child.child.v=Int 0 | "
                            "child.child.child.v=Int 0 | child.child.v=Int 0 | child.v=Int 0 | v=Int 1");
}

}  // namespace
}  // namespace brindle
