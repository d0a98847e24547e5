// The JSON event decoder: the schema compiled from a jsonschema, the events
// of a document by it, the text layout, mismatches and deep text members.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/json.hpp"
#include "recording_sink.hpp"

namespace brindle {
namespace {

using testing::RecordingSink;

// Covers an integer, a number that may also be null, a string, a boolean, three typed arrays, an
// object with properties but no "type", an array of objects, a member with no type at all, and a
// second "id" key. The test below expects three structs from it: the root, the object under "pos"
// and the element object of "items".
constexpr std::string_view kSchema = R"({
  "type": "object",
  "properties": {
    "id": {"type": "integer"},
    "x": {"type": ["number", "null"]},
    "name": {"type": "string"},
    "ok": {"type": "boolean"},
    "xs": {"type": "array", "items": {"type": "number"}},
    "ids": {"type": "array", "items": {"type": "integer"}},
    "tags": {"type": "array", "items": {"type": "string"}},
    "pos": {"properties": {"lat": {"type": "number"}}},
    "items": {"type": "array", "items": {"type": "object", "properties": {"k": {"type": "integer"}}}},
    "any": {},
    "id": {"type": "string"}
  }
})";

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; when the factory fails, the result is nullptr.
std::unique_ptr<Decoder> decoder_for(std::string_view encoding, std::string_view schema) {
  auto made = create_event_decoder(encoding, as_bytes(schema), "T");
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : nullptr;
}

TEST(JsonEvents, SchemaFollowsTheJsonschema) {
  auto decoder = decoder_for("jsonschema", kSchema);
  const Schema& schema = *decoder->event_schema();
  // Index 0 is the root, so the nested objects take indices 1 and 2, which the cases name through
  // ElemType::structure(1) and (2).
  ASSERT_EQ(schema.structs.size(), 3u);
  struct Case {
    const char* name;
    ElemType elem;
    bool sequence;
  };
  // The order is the schema's property order. The second "id" adds no field, so there are ten
  // fields, and a member without a type becomes a String.
  const Case cases[] = {
      {"id", ElemType::primitive(PrimKind::Int64), false},  // the first of two "id" keys
      {"x", ElemType::primitive(PrimKind::Float64), false},
      {"name", ElemType::primitive(PrimKind::String), false},
      {"ok", ElemType::primitive(PrimKind::Bool), false},
      {"xs", ElemType::primitive(PrimKind::Float64), true},
      {"ids", ElemType::primitive(PrimKind::Int64), true},
      {"tags", ElemType::primitive(PrimKind::String), true},
      {"pos", ElemType::structure(1), false},
      {"items", ElemType::structure(2), true},
      {"any", ElemType::primitive(PrimKind::String), false},
  };
  const StructLayout& root = schema.structs[0];
  ASSERT_EQ(root.fields.size(), std::size(cases));
  for (std::size_t i = 0; i < root.fields.size(); ++i) {
    EXPECT_EQ(root.fields[i].name, cases[i].name);
    EXPECT_EQ(root.fields[i].elem, cases[i].elem) << cases[i].name;
    // A member counts as an array exactly when its field has at least one dimension.
    EXPECT_EQ(!root.fields[i].dims.empty(), cases[i].sequence) << cases[i].name;
  }
}

TEST(JsonEvents, DocumentsByTheSchema) {
  auto decoder = decoder_for("jsonschema", kSchema);
  RecordingSink sink;
  // The keys come in another order than the schema's, yet the events below follow the schema. The
  // integer 2 is taken as a number, 3.0 is taken as an integer, and "more" and "unknown" are
  // dropped. The int64 maximum is accepted.
  const std::string doc =
      R"({"ok": false, "id": 9223372036854775807, "x": 2, "name": "n", "xs": [1, 0.5],)"
      R"( "ids": [-1], "tags": ["a"], "pos": {"lat": 1.5, "more": 1}, "items": [{"k": 3.0}],)"
      R"( "any": {"b": [1, "two", null]}, "unknown": 5})";
  ASSERT_TRUE(decoder->decode_into(as_bytes(doc), sink).has_value());
  // A numeric array carries the little-endian bytes of its elements: 1.0 is 000000000000f03f and
  // -1 is eight ff bytes. Elements of sequences and structs in sequences have empty names. The
  // untyped member is written back as compact JSON text.
  const std::vector<std::string> want = {
      "scalar(id,id,Int 9223372036854775807)",
      "scalar(x,x,Float 2)",
      "string(name,name,n)",
      "scalar(ok,ok,Bool false)",
      "numeric_array(xs,xs,8,000000000000f03f000000000000e03f)",
      "numeric_array(ids,ids,5,ffffffffffffffff)",
      "begin_seq(tags,1)", "string(,,a)", "end_seq()",
      "begin_struct(pos)", "scalar(pos.lat,lat,Float 1.5)", "end_struct()",
      "begin_seq(items,1)", "begin_struct()", "scalar(items.k,k,Int 3)", "end_struct()", "end_seq()",
      R"(string(any,any,{"b":[1,"two",null]}))",
  };
  EXPECT_EQ(sink.events, want);

  // Members left out or null deliver nothing.
  RecordingSink empty;
  // A member that is null delivers no event, the same as one that is left out.
  ASSERT_TRUE(decoder->decode_into(as_bytes(R"({"x": null})"), empty).has_value());
  EXPECT_TRUE(empty.events.empty());
}

TEST(JsonEvents, WithoutATypingSchemaTheDocumentIsText) {
  struct Case {
    std::string_view encoding;
    std::string_view schema;
  };
  // Each case leaves the decoder untyped: no encoding, the plain "json" encoding even with a
  // typing schema, a schema without properties, an unparsable schema, and a root type that is not
  // object.
  const Case cases[] = {{"", ""}, {"json", kSchema}, {"jsonschema", "{}"},
                        {"jsonschema", "not json"}, {"jsonschema", R"({"type": "array"})"}};
  for (const Case& c : cases) {
    auto decoder = decoder_for(c.encoding, c.schema);
    // The cast relies on the factory building a JsonEventDecoder for every one of these encodings.
    EXPECT_FALSE(static_cast<const JsonEventDecoder&>(*decoder).typed());
    RecordingSink sink;
    ASSERT_TRUE(decoder->decode_into(as_bytes("[1, {\"a\": 2}] "), sink).has_value());
    // The whole document is kept byte for byte, trailing space included, as a single string event
    // named "json".
    EXPECT_EQ(sink.events, std::vector<std::string>{"string(json,json,[1, {\"a\": 2}] )"});
    // Even untyped, the text must be exactly one complete JSON value: a cut array or two values in
    // a row fail.
    EXPECT_FALSE(decoder->decode_into(as_bytes("[1,"), sink).has_value());
    EXPECT_FALSE(decoder->decode_into(as_bytes("1 2"), sink).has_value());
  }
}

TEST(JsonEvents, ValuesOfAnotherTypeFailNamingTheMember) {
  auto decoder = decoder_for("jsonschema", kSchema);
  struct Case {
    std::string_view doc;
    std::string_view text;
  };
  // The text names the member by its dotted path. Numbers beyond int64 and fractions fail as
  // integers. A wrong element type is reported against the array member itself.
  const Case cases[] = {
      {R"({"id": "1"})", "member 'id' does not hold a value of type integer, as the schema says"},
      {R"({"id": 0.5})", "member 'id' does not hold a value of type integer"},
      {R"({"id": 9223372036854775808})", "member 'id' does not hold a value of type integer"},
      {R"({"ok": 1})", "member 'ok' does not hold a value of type boolean"},
      {R"({"pos": []})", "member 'pos' does not hold a value of type object"},
      {R"({"pos": {"lat": true}})", "member 'pos.lat' does not hold a value of type number"},
      {R"({"tags": "a"})", "member 'tags' does not hold an array of type string"},
      {R"({"ids": [1, 1.5]})", "member 'ids' does not hold an array of type integer"},
      {R"({"items": [{"k": 1}, 2]})", "member 'items' does not hold an array of type object"},
      {R"([1])", "the JSON document is not an object"},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    auto done = decoder->decode_into(as_bytes(c.doc), sink);
    ASSERT_FALSE(done.has_value()) << c.doc;
    // Only a part of the error text is checked, so each case states just as much as it needs.
    EXPECT_NE(done.error().text.find(c.text), std::string::npos) << done.error().text;
  }
}

TEST(JsonEvents, DeepTextMembersCostNoStack) {
  auto decoder = decoder_for("jsonschema", kSchema);
  // 200000 nested arrays under the untyped member: the test requires that this depth decodes,
  // which a walk recursing once per level would not be able to count on.
  const std::size_t depth = 200'000;
  const std::string doc = "{\"any\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  RecordingSink sink;
  ASSERT_TRUE(decoder->decode_into(as_bytes(doc), sink).has_value());
  ASSERT_EQ(sink.events.size(), 1u);
  // The event is the fixed text plus every bracket kept: 16 + 2 × 200000 = 400016 characters.
  EXPECT_EQ(sink.events[0].size(), std::string("string(any,any,)").size() + 2 * depth);
}

}  // namespace
}  // namespace brindle
