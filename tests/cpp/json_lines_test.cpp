// JSON lines written from the walk: the text pieces against hand-written
// expected text (floats as Python's repr writes them, escapes as json.dumps
// writes them), and whole messages from golden payloads.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/wire/cdr/cdr_wire.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "brindle/decode/wire/ros1.hpp"
#include "brindle/text.hpp"
#include "cdr_payload.hpp"
#include "cdr_writer.hpp"
#include "json_shape.hpp"
#include "jsonlines/render.hpp"

namespace jsonlines {
namespace {

using brindle::testing::CdrWriter;
using brindle::testing::hex;
using testing::render_against_walk;

// ------------------------------------------------------------ text pieces

std::string float_text(double v) {
  // Appends to an empty string, so the result is exactly the piece that was written.
  std::string out;
  append_json_float(out, v);
  return out;
}

// The cases pin the rules: the shortest digits that read back to the same double, ".0" on integral
// values, fixed notation for magnitudes from 1e-4 up to below 1e16 and an exponent form otherwise,
// and the sign of -0.0 kept. A NaN loses its sign.
TEST(JsonText, FloatsAsReprWritesThem) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-7.0, "-7.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.0000000000000002, "1.0000000000000002"},
      {2.0 / 3.0, "0.6666666666666666"},
      {123456.789, "123456.789"},
      // fixed notation from 1e-4 up to 16 digits before the point
      {1e-4, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234567890123456.8, "1234567890123456.8"},
      // exponent form below and above, two exponent digits at least
      {1e-5, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {0.000099, "9.9e-05"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
      // float32 values widened to double print all of the double's digits
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {static_cast<double>(3.4028235e38f), "3.4028234663852886e+38"},
      {static_cast<double>(1e-45f), "1.401298464324817e-45"},
      // JSON has no NaN or infinities: the renderer's strings
      {std::nan(""), "\"NaN\""},
      {-std::nan(""), "\"NaN\""},
      {kInf, "\"Infinity\""},
      {-kInf, "\"-Infinity\""},
  };
  // Streaming the expected text names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(JsonText, Integers) {
  const auto int_text = [](std::int64_t v) {
    std::string s;
    append_json_int(s, v);
    return s;
  };
  const auto uint_text = [](std::uint64_t v) {
    std::string s;
    append_json_uint(s, v);
    return s;
  };
  // The extremes of both types; the magnitude of the int64 minimum is one more than the int64
  // maximum.
  EXPECT_EQ(int_text(0), "0");
  EXPECT_EQ(int_text(-1), "-1");
  EXPECT_EQ(int_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(uint_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

std::string string_text(std::string_view s) {
  // The "<" already in the string makes every case also check that the piece is appended after
  // earlier text and does not replace it.
  std::string out = "<";
  append_json_string(out, s);
  return out;
}

TEST(JsonText, StringsEscapedAsJsonDumpsEscapesThem) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", "<\"\""},
      {"plain", "<\"plain\""},
      {"a\"b\\c/d", "<\"a\\\"b\\\\c/d\""},
      {"\b\f\n\r\t", "<\"\\b\\f\\n\\r\\t\""},
      {"\x01\x1f", "<\"\\u0001\\u001f\""},
      {"nul\0in"sv, "<\"nul\\u0000in\""},
      // DEL, non-ASCII and the line separators stay as they are
      {"\x7f \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xe2\x80\xa8",
       "<\"\x7f \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xe2\x80\xa8\""},
      // escapes on both sides of an 8-byte step, and in the tail
      {"1234567\n9abcdef\"x", "<\"1234567\\n9abcdef\\\"x\""},
      {"12345678\x1b", "<\"12345678\\u001b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(string_text(c.text), c.want) << c.want;
}

TEST(JsonText, LongStringsInSteps) {
  // Longer than one escaping step, with escapes at and around its seams.
  std::string text(10000, 'a');
  // Newlines at both ends of the text and at 4095/4096 and 8191, on either side of 4096-byte
  // boundaries.
  for (std::size_t at : {0u, 4095u, 4096u, 8191u, 9999u}) text[at] = '\n';
  std::string want = "\"";
  // The expected text is built by the plain rule: each newline becomes backslash-n and every other
  // byte is copied.
  for (char c : text) want += c == '\n' ? std::string("\\n") : std::string(1, c);
  want += '"';
  std::string out;
  append_json_string(out, text);
  EXPECT_EQ(out, want);
}

// Base64 pads one trailing byte to two characters plus "==" and two bytes to three plus "=". Hex
// gives two lowercase digits per byte. Both are quoted, and bytes 00, 80 and ff are covered.
TEST(JsonText, Base64AndHex) {
  const struct {
    std::string_view data;
    std::string_view base64;
    std::string_view hex;
  } cases[] = {
      {"", "\"\"", "\"\""},
      {"f", "\"Zg==\"", "\"66\""},
      {"fo", "\"Zm8=\"", "\"666f\""},
      {"foo", "\"Zm9v\"", "\"666f6f\""},
      {"foobar", "\"Zm9vYmFy\"", "\"666f6f626172\""},
      {std::string_view("\xff\xfe\x00\x80", 4), "\"//4AgA==\"", "\"fffe0080\""},
  };
  for (const auto& c : cases) {
    const brindle::ByteView data = brindle::as_bytes(c.data);
    // The longest case, six bytes, needs 8 base64 characters plus two quotes, which fits easily.
    // Each writer returns the count of characters it wrote.
    char buf[64];
    EXPECT_EQ(std::string_view(buf, write_base64(buf, data)), c.base64);
    EXPECT_EQ(std::string_view(buf, write_hex(buf, data)), c.hex);
  }
}

// ------------------------------------------------------------ messages

std::unique_ptr<brindle::Decoder> decoder(std::string_view encoding, std::string_view schema,
                                          std::string_view name = "pkg/msg/T") {
  // The error's display text shows up in the report before the dereference below.
  auto made = brindle::create_decoder(encoding, brindle::as_bytes(schema), name);
  EXPECT_TRUE(made.has_value()) << made.error().display();
  return std::move(*made);
}

// The line of `payload`, or "fall back", or the failure text.
std::string line(const brindle::Decoder& d, const std::vector<std::uint8_t>& payload,
                 const brindle::FieldSelection* selection = nullptr,
                 BytesMode mode = BytesMode::Base64) {
  // Starting with "[" checks three things: a rendered line is appended after it, and both a
  // failure and a fall back leave it unchanged.
  std::string out = "[";  // what the caller wrote before stays
  const auto done = render_json(d, payload, selection, JsonOptions{mode}, out);
  if (!done) {
    EXPECT_EQ(out, "[");
    return failure_text(done.error());
  }
  // Falling back is a successful outcome, not an error, so it is told apart from failures here.
  if (*done == RenderOutcome::FallBack) {
    EXPECT_EQ(out, "[");
    return "fall back";
  }
  EXPECT_EQ(out.substr(0, 1), "[");
  return out.substr(1);
}

// Lines of 80 '=' followed by "MSG:" headers append the dependent types that the first block uses.
// The fields cover bool, int8, uint64, both float widths, a string, a nested type, uint8[] as
// bytes, a fixed array, and sequences of numbers, strings and structs.
constexpr std::string_view kRos2Schema =
    "bool ok\n"
    "int8 small\n"
    "uint64 big\n"
    "float32 ratio\n"
    "float64 value\n"
    "string name\n"
    "builtin_interfaces/Time stamp\n"
    "uint8[] data\n"
    "float32[2] pair\n"
    "int16[] shorts\n"
    "string[] tags\n"
    "pkg/Point[] points\n"
    "================================================================================\n"
    "MSG: builtin_interfaces/Time\n"
    "int32 sec\n"
    "uint32 nanosec\n"
    "================================================================================\n"
    "MSG: pkg/Point\n"
    "float64 x\n"
    "bool[] flags\n";

std::vector<std::uint8_t> ros2_payload() {
  // The writes must follow the field order of kRos2Schema. Each sequence is preceded by its u32
  // count and fixed arrays have none. 0x80 read as int8 is -128.
  CdrWriter w(true, false);
  w.boolean(true).u8(0x80)                     // ok, small = -128
      .u64(18446744073709551615ull)            // big
      .f32(0.1f)                               // ratio
      .f64(std::nan(""))                       // value
      .str("caf\xc3\xa9 \"1\"\n")              // name
      .i32(-1).u32(999999999)                  // stamp
      .u32(4).u8(0).u8(1).u8(0xfe).u8(0xff)    // data
      .f32(-0.0f).f32(1e-5f)                   // pair
      .u32(2).i16(-32768).i16(7)               // shorts
      .u32(2).str("a").str("")                 // tags
      .u32(2)                                  // points
      .f64(1e16).u32(1).boolean(false)         //   x, flags
      .f64(-2.5).u32(0);                       //   x, flags
  return w.payload();
}

TEST(JsonLines, GoldenRos2Message) {
  const auto d = decoder("ros2msg", kRos2Schema);
  // 0.1f and 1e-5f widen to 0.10000000149011612 and 9.999999747378752e-06. NaN becomes the string
  // "NaN". The bytes 00 01 fe ff become "AAH+/w==". int16[] stays a numeric array. 1e16 takes the
  // exponent form, é stays raw, and the quote and newline are escaped.
  EXPECT_EQ(line(*d, ros2_payload()),
            R"({"ok":true,"small":-128,"big":18446744073709551615,"ratio":0.10000000149011612,)"
            R"("value":"NaN","name":"café \"1\"\n","stamp":{"sec":-1,"nanosec":999999999},)"
            R"("data":"AAH+/w==","pair":[-0.0,9.999999747378752e-06],"shorts":[-32768,7],)"
            R"("tags":["a",""],"points":[{"x":1e+16,"flags":[false]},{"x":-2.5,"flags":[]}]})");
}

// An octet sequence is one byte string. An octet grid[2][2] is an array of two byte strings of two
// bytes each. The three modes write them as base64, hex or {"bytes": n}.
TEST(JsonLines, BytesModes) {
  const auto d =
      decoder("omgidl", "@final struct T { sequence<octet> data; octet grid[2][2]; };", "T");
  CdrWriter w(true, false);
  // The count 3 and "abc" are for data; then come the four grid bytes, with no count since the
  // grid is fixed.
  w.u32(3).u8('a').u8('b').u8('c').u8(1).u8(2).u8(3).u8(4);
  const auto payload = w.payload();
  EXPECT_EQ(line(*d, payload, nullptr, BytesMode::Base64),
            R"({"data":"YWJj","grid":["AQI=","AwQ="]})");
  EXPECT_EQ(line(*d, payload, nullptr, BytesMode::Hex),
            R"({"data":"616263","grid":["0102","0304"]})");
  EXPECT_EQ(line(*d, payload, nullptr, BytesMode::Length),
            R"({"data":{"bytes":3},"grid":[{"bytes":2},{"bytes":2}]})");
}

TEST(JsonLines, ALineOfTheCommandPieceByPiece) {
  // The command's line: the envelope written with the text pieces, the
  // message rendered into it, as json.dumps writes the whole dict.
  const auto d = decoder("ros2msg", "float64 x\nstring s\n");
  CdrWriter w(true, false);
  w.f64(-1.5e-7).str("ok");
  // The envelope takes the extremes: a topic with quotes and non-ASCII, log_time at the uint64
  // maximum and publish_time at -1.
  std::string out = "{\"topic\":";
  append_json_string(out, "/robot \"1\"/\xc3\xa9tat");
  out += ",\"log_time\":";
  append_json_uint(out, 18446744073709551615ull);
  out += ",\"publish_time\":";
  append_json_int(out, -1);
  out += ",\"message\":";
  // MessageRenderer appends the object after the text already in out, which is how the envelope
  // wraps it.
  const auto done = MessageRenderer(*d).render(w.payload(), nullptr, JsonOptions{}, out);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, RenderOutcome::Done);
  out += '}';
  EXPECT_EQ(out, R"({"topic":"/robot \"1\"/état","log_time":18446744073709551615,)"
                 R"("publish_time":-1,"message":{"x":-1.5e-07,"s":"ok"}})");
}

// An empty path list gives {}. Members come in schema order, not path order. An unknown path is
// ignored. "points.x" keeps x in every element. A path naming a whole member keeps all of it.
TEST(JsonLines, FieldSelections) {
  const auto d = decoder("ros2msg", kRos2Schema);
  const auto payload = ros2_payload();
  const struct {
    std::vector<std::string> paths;
    std::string_view want;
  } cases[] = {
      {{}, "{}"},
      {{"stamp.nanosec", "ok"}, R"({"ok":true,"stamp":{"nanosec":999999999}})"},
      {{"points.x", "nope"}, R"({"points":[{"x":1e+16},{"x":-2.5}]})"},
      {{"data", "tags"}, R"({"data":"AAH+/w==","tags":["a",""]})"},
  };
  for (const auto& c : cases) {
    const brindle::FieldSelection selection{std::span<const std::string>(c.paths)};
    EXPECT_EQ(line(*d, payload, &selection), c.want);
  }
}

TEST(JsonLines, GoldenRos1Message) {
  const auto d = decoder("ros1msg", "time t\nduration d\nchar c\nbyte b\nstring s\nint32[] v\n",
                         "pkg/T");
  // A ROS 1 payload has no encapsulation header. The parenthesised labels name the field of the
  // bytes before them. duration's ffffffff is printed as 4294967295, char ff as 255 and byte ff as
  // -1.
  const auto payload = hex(
      "01 00 00 00 02 00 00 00 (t) ff ff ff ff 05 00 00 00 (d) "
      "ff (c) ff (b) 02 00 00 00 68 69 (s) 01 00 00 00 f9 ff ff ff (v)");
  EXPECT_EQ(line(*d, payload), R"({"t":{"sec":1,"nanosec":2},"d":{"sec":4294967295,"nanosec":5},)"
                               R"("c":255,"b":-1,"s":"hi","v":[-7]})");
  // A payload cut short keeps what it holds: here the count of `v`, not
  // its element.
  EXPECT_EQ(line(*d, std::vector<std::uint8_t>(payload.begin(), payload.end() - 2)),
            R"({"t":{"sec":1,"nanosec":2},"d":{"sec":4294967295,"nanosec":5},)"
            R"("c":255,"b":-1,"s":"hi","v":[]})");
}

// The discriminator is a short: case 1 carries a double, case 2 a string, and any other value
// carries an octet.
constexpr std::string_view kUnionSchema =
    "@final union U switch (short) { case 1: double d; case 2: string s; default: octet o; };"
    "@final struct T { U u; U many[2]; };";

TEST(JsonLines, UnionsGiveTheirDiscriminatorAndArm) {
  const auto d = decoder("omgidl", kUnionSchema, "T");
  CdrWriter w(true, false);
  w.i16(1).f64(0.25);           // u: d
  w.i16(2).str("x");            // many[0]: s
  w.i16(9).u8(7);               // many[1]: the default arm
  // Each union becomes an object holding "discriminator" and then the one arm that was read; 9
  // matches no case, so the default arm o is used.
  EXPECT_EQ(line(*d, w.payload()),
            R"({"u":{"discriminator":1,"d":0.25},)"
            R"("many":[{"discriminator":2,"s":"x"},{"discriminator":9,"o":7}]})");
}

TEST(JsonLines, MemberListsInWireOrderAndRepeatsFallBack) {
  const auto d = decoder("omgidl", "@mutable struct M { @id(1) long a; @id(2) string b; };", "M");
  CdrWriter in_order(true, false), reversed(true, false), repeated(true, false);
  // Each mutable member is written as a parameter with its id and closed; the sentinel ends the
  // list.
  in_order.param(1).i32(5).close().param(2).str("x").close().sentinel();
  reversed.param(2).str("x").close().param(1).i32(5).close().sentinel();
  repeated.param(1).i32(5).close().param(2).str("x").close().param(1).i32(6).close().sentinel();
  // Passed to payload() as the encapsulation id for the parameter-list form.
  constexpr std::uint16_t kPlCdrLe = 0x0003;
  EXPECT_EQ(line(*d, in_order.payload(kPlCdrLe)), R"({"a":5,"b":"x"})");
  // Members appear in the order they were read from the wire, not in declaration order.
  EXPECT_EQ(line(*d, reversed.payload(kPlCdrLe)), R"({"b":"x","a":5})");
  // The dict would hold {"a": 6, "b": "x"}: "a" first, with the later value.
  EXPECT_EQ(line(*d, repeated.payload(kPlCdrLe)), "fall back");
}

// A failure line is "decode failed: " followed by the codec's own error text.
TEST(JsonLines, FailuresAreTheCodecs) {
  const auto ros2 = decoder("ros2msg", kRos2Schema);
  auto cut = ros2_payload();
  // Cutting five bytes removes the last count and one byte of the final x, so reading that float64
  // needs 8 more bytes.
  cut.resize(cut.size() - 5);
  const auto wide = decoder("omgidl", "@final struct W { long x; wstring w; };", "W");
  // The plain JSON decoder takes no schema. The renderer needs full materialization, which that
  // decoder does not offer, so even "{}" fails.
  const auto json = decoder("json", "");
  const struct {
    const brindle::Decoder* d;
    std::vector<std::uint8_t> payload;
    std::string_view want;
  } cases[] = {
      {ros2.get(), cut,
       "decode failed: Decode error: unexpected EOF: needed 8 more bytes at offset 120"},
      {ros2.get(), hex("00 01"),
       "decode failed: Decode error: CDR payload too short for encapsulation header"},
      {wide.get(), hex("00 01 00 00 01 00 00 00 00 00 00 00"), "wstring"},
      {json.get(), hex("7b 7d"),
       "decode failed: Decode error: full materialization is not supported for this decoder"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(*c.d, c.payload), c.want);
}

TEST(JsonLines, NestingDeeperThanTheInlineFrames) {
  // 100 structures, each holding the next; the innermost holds a long.
  std::string schema;
  std::string want = "{";
  // Built from S99 down to S0, so that each type is declared before the type that holds it.
  for (int i = 99; i >= 0; --i) {
    schema += "@final struct S" + std::to_string(i) + " { ";
    schema += i == 99 ? std::string("long v;") : "S" + std::to_string(i + 1) + " s;";
    schema += " };";
  }
  for (int i = 0; i < 99; ++i) want += "\"s\":{";
  // 99 "s" keys lead to the long, then 100 braces close every object, the root included.
  want += "\"v\":42" + std::string(100, '}');
  const auto d = decoder("omgidl", schema, "S0");
  // Four header bytes, then 2a 00 00 00, which is 42 little-endian.
  EXPECT_EQ(line(*d, hex("00 01 00 00 2a 00 00 00")), want);
}

TEST(JsonLines, NamesThatNeedEscaping) {
  const auto d = decoder("ros2msg", "int32 a\"b\nint32 c\\d\n");
  // Member names are escaped like any other string when they are written as keys.
  EXPECT_EQ(line(*d, hex("00 01 00 00 01 00 00 00 02 00 00 00")), R"({"a\"b":1,"c\\d":2})");
}

// ------------------------------------------------------------ random schemas

// Random schemas over every kind of member (unions, optional members,
// member ids, all three extensibilities, names that repeat or need
// escaping) and random payloads, read by both walkers.
class RandomCases {
 public:
  // A fixed seed gives the same schemas and payloads on every run, so a failing round can be
  // repeated.
  explicit RandomCases(std::uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n-1; n must not be zero.
  std::uint32_t below(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
  }
  bool coin(std::uint32_t one_in) { return below(one_in) == 0; }

  // Builds 1 to 4 structs with 0 to 5 fields each. Fields reference any of the structs, their own
  // included. Names are mostly a, b, c by position, but one in eight is drawn from kNames, so
  // names can repeat, need escaping, or clash once "$discriminator" is written as "discriminator".
  brindle::Schema schema(bool ros1) {
    static const char* const kNames[] = {"a", "b", "c", "d", "e", "q\"x", "$discriminator",
                                         "discriminator"};
    brindle::Schema s;
    const std::uint32_t count = 1 + below(4);
    s.structs.resize(count);
    for (brindle::StructLayout& st : s.structs) {
      if (!ros1) st.extensibility = static_cast<brindle::Extensibility>(below(3));
      const std::uint32_t fields = below(6);
      for (std::uint32_t i = 0; i < fields; ++i) {
        brindle::FieldLayout f;
        f.name = coin(8) ? kNames[below(8)] : std::string(1, static_cast<char>('a' + i));
        // Six in ten are primitives, three in ten are struct references and one in ten is a time.
        const std::uint32_t kind = below(10);
        if (kind < 6) {
          f.elem = brindle::ElemType::primitive(static_cast<brindle::PrimKind>(below(13)));
        } else if (kind < 9) {
          f.elem = brindle::ElemType::structure(below(count));
        } else {
          f.elem = brindle::ElemType::time();
        }
        // ROS 1 draws only none, a sequence or a fixed array; the others also draw the two nested
        // shapes, and dims 5 adds none. Fixed lengths may be zero.
        const std::uint32_t dims = below(ros1 ? 3 : 6);
        if (dims == 1) f.dims = {brindle::ArrayDim::sequence()};
        if (dims == 2) f.dims = {brindle::ArrayDim::fixed(below(4))};
        if (dims == 3) f.dims = {brindle::ArrayDim::fixed(below(3)), brindle::ArrayDim::sequence()};
        if (dims == 4) f.dims = {brindle::ArrayDim::sequence(), brindle::ArrayDim::fixed(below(3))};
        if (!f.dims.empty()) {
          f.shape = f.dims[0].dynamic ? brindle::FieldShape::sequence()
                                      : brindle::FieldShape::fixed(f.dims[0].len);
        }
        if (!ros1) {
          f.optional = coin(6);
          // Member ids lie between 0 and 3, so they can repeat within a struct.
          if (coin(6)) f.member_id = below(4);
        }
        st.fields.push_back(std::move(f));
      }
      // In one struct in four, the first field becomes a scalar Int32 discriminator. Every other
      // field becomes an arm with a label from 0 to 3, so labels can repeat. Half of the unions
      // get a default arm whose index may even be the discriminator's.
      if (!ros1 && !st.fields.empty() && coin(4)) {
        st.is_union = true;
        st.fields[0].elem = brindle::ElemType::primitive(brindle::PrimKind::Int32);
        st.fields[0].dims.clear();
        st.fields[0].shape = brindle::FieldShape::scalar();
        if (coin(2)) st.fields[0].name = "$discriminator";
        brindle::UnionLayout layout;
        for (std::size_t f = 1; f < st.fields.size(); ++f) {
          layout.arms.push_back({static_cast<std::int64_t>(below(4)), f});
        }
        if (coin(2)) layout.default_arm = below(static_cast<std::uint32_t>(st.fields.size()));
        st.union_layout = layout;
      }
    }
    return s;
  }

  std::vector<std::uint8_t> payload(bool ros1) {
    static const std::uint8_t kIds[] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11};
    std::vector<std::uint8_t> out;
    // CDR payloads begin with a four-byte header whose second byte comes from kIds.
    if (!ros1) out = {0, kIds[below(sizeof kIds)], 0, 0};
    const std::uint32_t n = below(96);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Mostly small values, so that counts and lengths are often plausible.
      const std::uint32_t pick = below(8);
      // Half of the bytes are 0 to 3, three in eight are zero and one in eight is any byte.
      out.push_back(pick < 4 ? static_cast<std::uint8_t>(below(4))
                             : pick < 7 ? 0 : static_cast<std::uint8_t>(below(256)));
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

TEST(JsonLines, RandomSchemasAndPayloads) {
  RandomCases random(20260517);
  static const std::string kPaths[] = {"a", "b.c", "c", "e.a"};
  const brindle::FieldSelection selection{std::span<const std::string>(kPaths)};
  for (int round = 0; round < 4000; ++round) {
    // Every third round uses ROS 1 rules.
    const bool ros1 = round % 3 == 0;
    const brindle::Schema schema = random.schema(ros1);
    std::unique_ptr<brindle::Decoder> d;
    if (ros1) {
      // The decoder is built straight from the Schema value, so no schema text is parsed.
      d = std::make_unique<brindle::LayeredDecoder>(schema, std::make_unique<brindle::Ros1Wire>());
    } else {
      d = std::make_unique<brindle::LayeredDecoder>(schema, std::make_unique<brindle::CdrWire>());
    }
    for (int i = 0; i < 4; ++i) {
      // In a block of exactly its size, so that the sanitizers see a stray read.
      const std::vector<std::uint8_t> bytes = random.payload(ros1);
      // The copy gives the payload a heap block of exactly its size: any read past the end leaves
      // the block.
      const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
      std::copy(bytes.begin(), bytes.end(), exact.get());
      const brindle::ByteView payload(exact.get(), bytes.size());
      const auto mode = static_cast<BytesMode>(random.below(3));
      ASSERT_EQ(render_against_walk(*d, payload, nullptr, mode), "") << "round " << round;
      // Every payload is checked twice, in full and through the selection, and the first
      // difference stops the test with its round.
      ASSERT_EQ(render_against_walk(*d, payload, &selection, mode), "") << "round " << round;
    }
  }
}

}  // namespace
}  // namespace jsonlines
