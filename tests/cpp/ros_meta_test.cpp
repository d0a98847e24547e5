/*
 * Tests parse_section, which reads one section of a ROS message definition into fields, and the
 * ros_text helpers it relies on. Each field gets its name, a label list built from integer
 * constants, and a description built from comment lines. A constant belongs to a field either by
 * sitting next to it or because its name begins with the field's upper-cased name followed by an
 * underscore. The case tables give one input text and the fields expected from it, and
 * expect_fields compares them in order. Separate tests check that label tables stay bounded, both
 * through the caller's budget and when many fields share one name.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brindle/decode/schema/ros_meta.hpp"
#include "brindle/decode/schema/ros_msg.hpp"
#include "brindle/text.hpp"

namespace brindle {
namespace {

using Labels = std::vector<std::string>;

// Expected result for one field. labels is either indexed by constant value, with empty strings at
// values no constant takes, or a plain list of names in declaration order. description is nullopt
// when no comment applies.
struct Expect {
  std::string name;
  Labels labels;
  std::optional<std::string> description;
};

// Asserts the count first so the index loop never reads past either vector. Every message carries
// the whole input text, and the label and description checks also add the field name.
void expect_fields(std::string_view text, const std::vector<Expect>& expected) {
  const std::vector<ParsedField> got = parse_section(text);
  ASSERT_EQ(got.size(), expected.size()) << text;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].name) << text;
    EXPECT_EQ(got[i].labels, expected[i].labels) << text << "\nfield " << got[i].name;
    EXPECT_EQ(got[i].description, expected[i].description) << text << "\nfield " << got[i].name;
  }
}

// what names the case for SCOPED_TRACE; text holds the lines of a single section.
struct Case {
  const char* what;
  const char* text;
  std::vector<Expect> fields;
};

// Short alias so an absent description fits inside the brace-initialised case tables.
const std::nullopt_t none = std::nullopt;

// Table example: MODE_A=0 and MODE_B=2 give three entries indexed by value, with index 1 left
// empty. One value that is not a plain unsigned decimal, such as -1, 0x10, 1.5 or an empty value,
// turns the whole result into a name list in declaration order. "+3" with spaces around it still
// reads as 3, giving four entries.
TEST(ParseSection, Labels) {
  const Case cases[] = {
      {"placed by value, gaps left empty", "uint8 MODE_A=0\nuint8 MODE_B=2\nuint8 mode\n",
       {{"mode", {"MODE_A", "", "MODE_B"}, none}}},
      {"neighbours above without a name match", "uint8 OK=0\nuint8 FAIL=1\nuint8 status\n",
       {{"status", {"OK", "FAIL"}, none}}},
      {"a blank line does not separate constants from the field below",
       "uint8 OK=0\nuint8 FAIL=1\n\n\nuint8 status\n", {{"status", {"OK", "FAIL"}, none}}},
      {"constants right below a field belong to it", "uint8 status\nuint8 OK=0\nuint8 FAIL=1\n",
       {{"status", {"OK", "FAIL"}, none}}},
      {"a blank line separates a field from constants below it",
       "uint8 status\n\nuint8 OK=0\nuint8 FAIL=1\n", {{"status", {}, none}}},
      {"... which a later field collects looking backwards",
       "uint8 status\n\nuint8 OK=0\nuint8 FAIL=1\nuint8 other\n",
       {{"status", {}, none}, {"other", {"OK", "FAIL"}, none}}},
      {"constants between two fields go to the field above",
       "uint8 a\nuint8 X=0\nuint8 Y=1\nuint8 b\n", {{"a", {"X", "Y"}, none}, {"b", {}, none}}},
      {"a field above ends the backward search",
       "uint8 X=0\nuint8 a\n\nuint8 b\n", {{"a", {"X"}, none}, {"b", {}, none}}},
      {"other types are passed over in both directions",
       "uint8 A=1\nint32 I=7\nuint8 f\nint32 J=8\nuint8 B=2\n", {{"f", {"", "A", "B"}, none}}},
      {"int32 constants do not label a uint8 field", "int32 A=1\nint32 B=2\nuint8 f\n",
       {{"f", {}, none}}},
      {"int32 constants label an int32[] field (bases compared)",
       "int32 A=1\nint32 B=2\nint32[] f\nint32[<=4] g\n",
       {{"f", {"", "A", "B"}, none}, {"g", {}, none}}},
      {"the longest matching field name wins",
       "uint8 mode\nuint8 mode_ext\nuint8 MODE_EXT_ON=1\nuint8 MODE_OFF=0\n",
       {{"mode", {"MODE_OFF"}, none}, {"mode_ext", {"", "MODE_EXT_ON"}, none}}},
      {"equal name lengths keep section order", "uint8 ab\nuint8 Ab\nint32 AB_X=1\n",
       {{"ab", {"", "AB_X"}, none}, {"Ab", {}, none}}},
      {"name matches need the underscore", "int32 MODEX=1\nuint8 mode\n", {{"mode", {}, none}}},
      {"name matches ignore types and distance",
       "int64 LEVEL_HIGH=3\n\nstring other\n\nuint8 level\n",
       {{"other", {}, none}, {"level", {"", "", "", "LEVEL_HIGH"}, none}}},
      {"full Unicode upper-casing", "string stra\xc3\x9f" "e\nuint8 STRASSE_A=1\nint8 \xc3\xa9t\xc3\xa9\nint16 \xc3\x89T\xc3\x89_X=0\n",
       {{"stra\xc3\x9f" "e", {"", "STRASSE_A"}, none}, {"\xc3\xa9t\xc3\xa9", {"\xc3\x89T\xc3\x89_X"}, none}}},
      {"a non-numeric value makes a name list", "string NAME_DEFAULT=abc\nstring name\n",
       {{"name", {"NAME_DEFAULT"}, none}}},
      {"one non-numeric value turns the whole table into names",
       "uint8 MODE_A=0\nuint8 MODE_B=x\nuint8 MODE_C=4\nuint8 mode\n",
       {{"mode", {"MODE_A", "MODE_B", "MODE_C"}, none}}},
      {"negative", "int8 A=-1\nint8 B=0\nint8 f\n", {{"f", {"A", "B"}, none}}},
      {"hexadecimal", "uint8 A=0x10\nuint8 f\n", {{"f", {"A"}, none}}},
      {"float", "float32 A=1.5\nfloat32 f\n", {{"f", {"A"}, none}}},
      {"empty value", "uint8 A=\nuint8 f\n", {{"f", {"A"}, none}}},
      {"a plus sign and spaces around the value read", "uint8 A =  +3 \nuint8 f\n",
       {{"f", {"", "", "", "A"}, none}}},
      {"a later constant with the same value overwrites", "uint8 A=1\nuint8 B=1\nuint8 f\n",
       {{"f", {"", "B"}, none}}},
      {"a constant attaches to one field only", "uint8 X=0\nuint8 a\nuint8 b\n",
       {{"a", {"X"}, none}, {"b", {}, none}}},
  };
  // SCOPED_TRACE tags any failure raised inside expect_fields with the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_fields(c.text, c.fields);
  }
}

// Comment lines directly above a declaration are joined with single spaces, and the end-of-line
// comment is appended after them. Documentation of the field's constants follows, joined with ".
// ". For example, "Field comment..." followed by D1 and D2 gives "Field comment. D1. D2".
TEST(ParseSection, Descriptions) {
  const Case cases[] = {
      {"comment lines above a field", "# The mode\n# of operation.\nuint8 mode\n",
       {{"mode", {}, "The mode of operation."}}},
      {"lines above and the end-of-line comment", "# above\nuint8 mode # eol\n",
       {{"mode", {}, "above eol"}}},
      {"an indented comment below a field extends it",
       "uint8 mode # first\n  # second\n\t# third\nuint8 next\n",
       {{"mode", {}, "first second third"}, {"next", {}, none}}},
      {"... also when the field had none", "uint8 mode\n   # later\n",
       {{"mode", {}, "later"}}},
      {"a comment at the line start belongs to the next declaration",
       "uint8 mode # first\n# second\nuint8 next\n",
       {{"mode", {}, "first"}, {"next", {}, "second"}}},
      {"a block followed by a blank line is discarded", "# lost\n\nuint8 f\n", {{"f", {}, none}}},
      {"a line of only # characters is a blank line", "# lost\n####   \nuint8 f\n",
       {{"f", {}, none}}},
      {"only the leading run of # characters is removed", "# ## x #\nuint8 f\n",
       {{"f", {}, "## x #"}}},
      {"leading # characters and spaces are removed", "###   spaced out  \nuint8 f\n",
       {{"f", {}, "spaced out"}}},
      {"an indented comment after a blank line is ordinary", "uint8 a\n\n  # for b\nuint8 b\n",
       {{"a", {}, none}, {"b", {}, "for b"}}},
      {"constant documentation joins the field's comment, final periods trimmed",
       "# Field comment...\nuint8 mode\n# D1\nuint8 MODE_A=0\n# D2\nuint8 MODE_B=1\n",
       {{"mode", {"MODE_A", "MODE_B"}, "Field comment. D1. D2"}}},
      {"without a field comment the documentation stands alone",
       "uint8 mode\n# D1\nuint8 MODE_A=0\n# D2\nuint8 MODE_B=1\n",
       {{"mode", {"MODE_A", "MODE_B"}, "D1. D2"}}},
      {"empty and repeated documentation is left out",
       "# D1\nuint8 MODE_A=0\nuint8 MODE_B=1\n# D1\nuint8 MODE_C=2\n# D2\nuint8 MODE_D=3\n"
       "uint8 mode # m\n",
       {{"mode", {"MODE_A", "MODE_B", "MODE_C", "MODE_D"}, "m. D1. D2"}}},
      {"a constant's own comments feed nothing",
       "uint8 A=1 # about A\n  # more about A\nuint8 f\n", {{"f", {"", "A"}, none}}},
      {"constant documentation reaches only its field", "uint8 x\n\n# D\nuint8 OTHER=1\n",
       {{"x", {}, none}}},
      {"a declaration consumes the pending comment even without an item",
       "# gone\nnonsense\nuint8 f\n", {{"f", {}, none}}},
      {"a line with = but not two tokens before it is a field line", "uint8 a b=3\nx=3\n",
       {{"a", {}, none}}},
      {"carriage returns are dropped", "# doc\r\nuint8 f # eol\r\n", {{"f", {}, "doc eol"}}},
      {"no fields", "# only\nuint8 A=1\n\n", {}},
      {"two fields with the same name", "int8 a # one\nint8 a # two\n",
       {{"a", {}, "one"}, {"a", {}, "two"}}},
  };
  // Same driver as the label cases: every case is a single section given straight to
  // parse_section.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_fields(c.text, c.fields);
  }
}

// Value-indexed tables stop at a largest value of 65536; beyond it, and once
// the shared budget is spent, the names come as a plain list.
TEST(ParseSection, LabelTableIsBounded) {
  {
    // 65536 is the largest value a table may hold, so this gives 65537 entries: index 0 is empty
    // and the last entry is EDGE.
    const std::vector<ParsedField> got = parse_section("uint32 EDGE=65536\nuint32 f\n");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].labels.size(), 65537u);
    EXPECT_EQ(got[0].labels.front(), "");
    EXPECT_EQ(got[0].labels.back(), "EDGE");
  }
  // Each text has a value above 65536, so the names fall back to a list of at most two entries,
  // and the first entry is a name rather than an empty gap.
  for (const char* text : {"uint32 BIG=4000000000\nuint32 LOW=1\nuint32 f\n",
                           "uint32 LOW=1\nuint32 OVER=65537\nuint32 f\n",
                           "uint64 MAX=18446744073709551615\nuint64 f\n"}) {
    const std::vector<ParsedField> got = parse_section(text);
    ASSERT_EQ(got.size(), 1u) << text;
    EXPECT_LE(got[0].labels.size(), 2u) << text;
    EXPECT_NE(got[0].labels.front(), "") << text;
  }
  // The budget is passed by reference and reduced by the table size. The three-entry table for A=2
  // takes it from 4 to 1. B=1 would need two entries, more than the remaining 1, so g gets a plain
  // list and the budget stays at 1.
  std::uint64_t budget = 4;
  EXPECT_EQ(parse_section("uint8 A=2\nuint8 f\n", budget)[0].labels, (Labels{"", "", "A"}));
  EXPECT_EQ(budget, 1u);
  EXPECT_EQ(parse_section("uint8 B=1\nuint8 g\n", budget)[0].labels, (Labels{"B"}));
  EXPECT_EQ(budget, 1u);
}

// Many fields sharing one name all take the last one's documentation; a big
// label table is not copied into every one of them without limit.
TEST(ParseSection, SharedNamesDoNotMultiplyLargeTables) {
  // 3000 fields share the name f, and a single constant BIG=65536 follows the last of them. Its
  // table alone has 65537 entries.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "uint8 f\n";
  text += "uint8 BIG=65536\n";
  // false selects ROS 1 parsing; an empty type name is enough here.
  Result<Schema> schema = RosMsgParser(false).parse(as_bytes(text), "");
  ASSERT_TRUE(schema);
  const auto& fields = schema->structs[0].fields;
  // BIG sits below the last f, yet the first f also carries the table, because every field of that
  // name takes the last one's documentation.
  ASSERT_TRUE(fields.front().labels.has_value());
  EXPECT_EQ(fields.front().labels->back(), "BIG");
  std::size_t entries = 0;
  for (const FieldLayout& f : fields) entries += f.labels ? f.labels->size() : 0;
  // Copying the full table into all 3000 fields would reach 3000 * 65537 entries; the total must
  // stay under a tenth of that.
  EXPECT_LT(entries, std::size_t{3000} * 65537 / 10);
}

// trim removes white space from both ends, including multi-byte white space and a trailing
// carriage return, but keeps non-white characters. split_lines removes a \r only when it comes
// before a \n, and does not yield an empty last line after a final newline. to_upper uses full
// Unicode case mapping, so the output can be longer than the input, and the last byte passes
// through unchanged.
TEST(RosText, Helpers) {
  EXPECT_EQ(ros_text::trim("\xe3\x80\x80 \t a b \xc2\x85\r"), "a b");
  EXPECT_EQ(ros_text::trim("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // zero width space is not white
  EXPECT_EQ(ros_text::split_whitespace(" a\xe2\x80\x89" "b  c "),
            (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(ros_text::split_lines("a\r\nb\n\nc\r"),
            (std::vector<std::string_view>{"a", "b", "", "c\r"}));
  EXPECT_EQ(ros_text::split_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(ros_text::split_lines("\n"), (std::vector<std::string_view>{""}));
  EXPECT_TRUE(ros_text::split_lines("").empty());
  EXPECT_EQ(ros_text::to_upper("mode_\xc3\x9f\xc3\xa9\xc5\x89\xef\xac\x81x\xce\xbc\xff"),
            "MODE_SS\xc3\x89\xca\xbcN" "FIX\xce\x9c\xff");
}

}  // namespace
}  // namespace brindle
