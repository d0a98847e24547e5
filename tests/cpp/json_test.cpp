/*
 * Checks JsonDecoder through one helper that turns each decode into a single string, so every case
 * compares one line of text. The tests cover which values are kept and under which dotted path,
 * the exact error text with its byte offset, depth limits on nesting, and refusal of full
 * materialization. Case tables label each expectation with its name so a failing row identifies
 * itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/json.hpp"
#include "recording_sink.hpp"
#include "stats_text.hpp"

namespace brindle {
namespace {

using testing::render;

// An error yields its display text and a success yields the rendered stats. One expected string
// covers both outcomes, and an empty string means the decode succeeded but stored nothing.
std::string decode_text(std::string_view payload) {
  auto result = JsonDecoder().decode(as_bytes(payload));
  if (!result) return result.error().display();
  return render(*result);
}

TEST(JsonDecoder, FlattensBooleansAndNumbersByPath) {
  struct Case {
    const char* name;
    std::string payload;
    const char* expected;
  };
  // Expected text lists entries sorted by path and joined by " | ", as in "e=... | f=... | n=..."
  // for keys written n, f, e.
  const Case cases[] = {
      {"strings and arrays contribute nothing",
       R"({"a": 1, "b": {"c": true, "d": "x"}, "e": [1, 2]})", "a=Float 1 | b.c=Bool true"},
      {"top-level number under the empty path", "5", "=Float 5"},
      {"top-level array", "[1, {\"a\": 2}]", ""},
      {"top-level string", "\"x\"", ""},
      {"null", R"({"a": null})", ""},
      {"u64 max becomes the nearest double", "18446744073709551615",
       "=Float 18446744073709551616"},
      {"a top-level boolean", "true", "=Bool true"},
      {"integers beyond 64 bits are doubles, not errors", R"({"big": 123456789012345678901234567890})",
       "big=Float 1.2345678901234568e+29"},
      {"negative and fractional", R"({"n": -7, "f": 0.1, "e": 2.5e-3})",
       "e=Float 0.0025 | f=Float 0.1 | n=Float -7"},
      {"false", R"({"x": {"y": false}})", "x.y=Bool false"},
      {"keys are verbatim, nanosec included", R"({"t": {"nanosec": 3}})", "t.nanosec=Float 3"},
      {"a key with a dot looks nested", R"({"a.b": 1})", "a.b=Float 1"},
      // "a" sorts before "a.b", so the dotted key is visited last and wins
      // whichever order the document lists them in.
      {"dotted key after the object", R"({"a.b": 1, "a": {"b": 2}})", "a.b=Float 1"},
      {"dotted key before the object", R"({"a": {"b": 2}, "a.b": 1})", "a.b=Float 1"},
      {"of two equal keys the later wins", R"({"a": 1, "a": 2})", "a=Float 2"},
      {"empty key at the top", R"({"": 3})", "=Float 3"},
      {"an empty prefix adds no dot", R"({"": {"x": 1}})", "x=Float 1"},
      {"zeros with large exponents stay zero", R"({"a": 0e99, "b": 0.0e-30, "c": -0.00e-100})",
       "a=Float 0 | b=Float 0 | c=Float -0"},
      {"minus zero", "-0", "=Float -0"},
      {"below the smallest double", R"({"a": 1e-400, "b": -1e-400, "c": 2.5e-324})",
       "a=Float 0 | b=Float -0 | c=Float 5e-324"},
      {"correctly rounded", R"({"a": 9007199254740993, "b": 1.7976931348623157e308})",
       "a=Float 9007199254740992 | b=Float 1.7976931348623157e+308"},
      {"surrounding whitespace", " \t\n{\"a\": true}\r\n ", "a=Bool true"},
  };
  // The case name is streamed into the failure message, because the loop alone would not show
  // which row failed.
  for (const Case& c : cases) EXPECT_EQ(decode_text(c.payload), c.expected) << c.name;
}

// Every expected string here is the complete decode result. The offset is where reading stopped,
// so whitespace-only input of three bytes reports byte 3.
TEST(JsonDecoder, ReaderFailuresAreTheWholeDecodeText) {
  struct Case {
    const char* name;
    std::string payload;
    const char* expected;
  };
  const Case cases[] = {
      {"empty payload", "", "Decode error: The document is empty. (at byte 0)"},
      {"whitespace only", "  \n", "Decode error: The document is empty. (at byte 3)"},
      {"trailing text", "{\"a\": 1} x",
       "Decode error: The document root must not be followed by other values. (at byte 9)"},
      {"two documents", "1 2",
       "Decode error: The document root must not be followed by other values. (at byte 2)"},
      {"a NUL after the document is trailing text", std::string("{}\0{}", 5),
       "Decode error: The document root must not be followed by other values. (at byte 2)"},
      {"a NUL inside a string", std::string("\"a\0\"", 4),
       "Decode error: Missing a closing quotation mark in string. (at byte 2)"},
      {"invalid UTF-8 in a string", "\"\xff\"",
       "Decode error: Invalid encoding in string. (at byte 1)"},
      {"no byte is skipped before the document", "\xbf" "5",
       "Decode error: Invalid value. (at byte 0)"},
      {"nor a byte-order mark", "\xef\xbb\xbf" "5", "Decode error: Invalid value. (at byte 0)"},
      {"unterminated object", "{\"a\": 1",
       "Decode error: Missing a comma or '}' after an object member. (at byte 7)"},
      {"number out of double range", "1e400",
       "Decode error: Number too big to be stored in double. (at byte 0)"},
      {"number just beyond the largest double", "[1, 1.8e308]",
       "Decode error: Number too big to be stored in double. (at byte 4)"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text(c.payload), c.expected) << c.name;
}

// An object chain where every level holds its depth as "n" and the next
// level as "o": {"n": 0, "o": {"n": 1, "o": ...}}.
std::string chain(int levels) {
  // For example, chain(2) is {"n": 0, "o": {"n": 1, "o": true}}. Each level opens one brace, and
  // the closing braces are all appended after the final true.
  std::string out;
  for (int i = 0; i < levels; ++i) out += "{\"n\": " + std::to_string(i) + ", \"o\": ";
  out += "true";
  out.append(levels, '}');
  return out;
}

// Twelve levels nest deeper than the eight-key limit, so the result shows where decoding stops.
TEST(JsonDecoder, ObjectsBelowEightKeysAreNotEntered) {
  auto result = JsonDecoder().decode(as_bytes(chain(12)));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The number reached by eight keys is stored; the object reached by eight
  // keys is not entered.
  EXPECT_EQ(result->at("o.o.o.o.o.o.o.n"), ScalarValue::from_float(7));
  // "o.o.o.o.o.o.o.n" is eight keys (seven o plus n) and holds 7. One more o would need entering
  // an object reached by eight keys.
  EXPECT_FALSE(result->contains("o.o.o.o.o.o.o.o.n"));
  // The chain ends in a boolean, so a shallow chain stores it.
  auto shallow = JsonDecoder().decode(as_bytes(chain(2)));
  ASSERT_TRUE(shallow.has_value());
  // Two levels stay under the limit, so both numbers and the closing boolean are stored.
  EXPECT_EQ(render(*shallow), "n=Float 0 | o.n=Float 1 | o.o=Bool true");
}

// At 100000 levels, any recursion per level would risk the stack. Arrays store nothing, and
// objects this deep are not entered, so both expect empty output.
TEST(JsonDecoder, DeepNestingNeitherCrashesNorRecurses) {
  const int depth = 100000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(decode_text(arrays), "");
  std::string objects;
  for (int i = 0; i < depth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(depth, '}');
  // The 1 sits far below eight keys, so it is dropped like any deep value.
  EXPECT_EQ(decode_text(objects), "");
  // Unbalanced: fails cleanly at the end of the input.
  EXPECT_EQ(decode_text(std::string(depth, '[')).substr(0, 14), "Decode error: ");
}

// Both encoding names must produce the same JsonDecoder type, even from schema bytes that include
// an invalid byte.
TEST(JsonDecoder, FullMaterializationIsRefused) {
  for (const char* encoding : {"json", "jsonschema"}) {
    auto decoder = create_decoder(encoding, as_bytes("any schema bytes \xff"), "any name");
    ASSERT_TRUE(decoder.has_value()) << encoding;
    ASSERT_NE(dynamic_cast<const JsonDecoder*>(decoder->get()), nullptr);
    testing::RecordingSink sink;
    // decode_into must fail before emitting anything, so the sink stays empty.
    auto materialized = (*decoder)->decode_into(as_bytes(R"({"a": 1})"), sink);
    ASSERT_FALSE(materialized.has_value());
    EXPECT_EQ(materialized.error().display(),
              "Decode error: full materialization is not supported for this decoder");
    EXPECT_TRUE(sink.events.empty());
    // The same decoder still serves stats decoding after the refused call.
    auto stats = (*decoder)->decode(as_bytes(R"({"a": 1})"));
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(render(*stats), "a=Float 1");
  }
}

}  // namespace
}  // namespace brindle
