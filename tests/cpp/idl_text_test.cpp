// The text passes that run before the IDL grammar: line filtering, comment
// and string blanking, enumerator value tables, value annotations, unsigned
// short, wide strings and the union rewrite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindle/decode/schema/idl/prepare.hpp"
#include "brindle/decode/schema/idl/unions.hpp"
#include "brindle/text.hpp"

namespace brindle::idl {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(IdlFilterLines, DropsPreprocessorSeparatorAndHeaderLines) {
  const std::string separator(80, '=');
  const std::vector<TextCase> cases = {
      // a concatenated ros2idl schema becomes one text holding both types
      {"struct A { long x; };\n" + separator + "\nIDL: pkg/msg/B\nstruct B { long y; };\n",
       "struct A { long x; };\nstruct B { long y; };"},
      // "==" is too short to be a separator
      {"a\n==\nb", "a\n==\nb"},
      {"a\n===\nb", "a\nb"},
      // include and pragma lines, also indented, and conditionals
      {"#include \"x.idl\"\n  #pragma once\n\t#ifndef X\nstruct A {};", "struct A {};"},
      // a "#" line inside a block comment goes too: lines are filtered first
      {"/* start\n# not a directive\nend */", "/* start\nend */"},
      // carriage returns before line feeds belong to the line ending
      {"a\r\n#x\r\nb\r\n", "a\nb"},
      // a header line needs the colon and four bytes at least
      {"IDL:\nIDL\nIDL: x", "IDL"},
      // separators are recognised only on their own line
      {"a ===\n= = =", "a ===\n= = ="},
      // an empty last line after the final line feed is no line
      {"a\n\n", "a\n"},
      {"", ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(filter_lines(c.input), c.expected);
  }
}

TEST(IdlBlankCommentsAndStrings, KeepsLineFeedsAndLiteralLengths) {
  const std::vector<TextCase> cases = {
      // a line comment keeps its line feed
      {"long x; // note\nlong y;", "long x; \nlong y;"},
      // a block comment over three lines leaves two line feeds
      {"a /* one\ntwo\nthree */ b", "a \n\n b"},
      // two slashes inside a string are not a comment; the quotes stay and
      // the contents become spaces of the same length
      {"@verbatim(text=\"a // b\") long x;", "@verbatim(text=\"      \") long x;"},
      // escapes take two bytes, a multi-byte character its byte length
      {"\"a\\\"b\" x", "\"    \" x"},
      {"\"\xc3\xa9\"", "\"  \""},
      // a single quote is not special: a character literal holding a double
      // quote starts a string
      {"'\"' long x; \"", "'\"          \""},
      // unterminated comments and strings run to the end
      {"a /* b", "a "},
      {"a \"b\nc", "a \"   "},
      {"a // b", "a "},
      // a backslash as the last byte of a string is one space
      {"\"\\", "\" "},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(blank_comments_and_strings(c.input), c.expected);
  }
}

// The table of `name` rendered as "value=name" entries, "none" without a
// table, "absent" when the enumeration is not recorded at all.
std::string table_text(const EnumValueTables& tables, const std::string& name) {
  const auto it = tables.find(name);
  if (it == tables.end()) return "absent";
  if (!it->second) return "none";
  std::string out = cat("size=", it->second->size());
  for (std::uint64_t v = 0; v < it->second->size(); ++v) {
    if (!it->second->at(v).empty()) out += cat(" ", v, "=", it->second->at(v));
  }
  return out;
}

TEST(IdlEnumValueTables, ReadsValuesInEveryRadix) {
  const std::vector<TextCase> cases = {
      {"enum E { @value(1) RED, @value(4) BLUE };", "size=5 1=RED 4=BLUE"},
      {"enum E { RED, @value(5) GREEN, BLUE };", "size=7 0=RED 5=GREEN 6=BLUE"},
      {"enum E { @value(0x10) A };", "size=17 16=A"},
      {"enum E { @value(0o7) A, @value(0b11) B, @value(+2) C };", "size=8 2=C 3=B 7=A"},
      // a later enumerator with the same value replaces an earlier one
      {"enum E { @value(1) A, @value(1) B };", "size=2 1=B"},
      {"enum E { @value(65536) A };", "size=65537 65536=A"},
      {"enum E { @value(65537) A };", "none"},
      {"enum E { @value(70000) A };", "none"},
      // a constant, a negative value, spaces inside: no table
      {"enum E { @value(N) A };", "none"},
      {"enum E { @value(-3) A, @value(0) B };", "none"},
      {"enum E { @value(1 2) A };", "none"},
      // the largest value leaves no next one
      {"enum E { @value(18446744073709551615) A };", "none"},
      {"enum E { @value(18446744073709551616) A };", "none"},
      // without parentheses the counter's value is taken
      {"enum E { A, @value B };", "size=2 0=A 1=B"},
      // a trailing comma adds nothing; commas in brackets do not split
      {"enum E { @value(2) A, };", "size=3 2=A"},
      {"enum E { @value(2) @x(a, b) A, B };", "size=4 2=A 3=B"},
      // no value annotation at all: not recorded
      {"enum E { A, B };", "absent"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(table_text(collect_enum_value_tables(c.input), "E"), c.expected);
  }
}

TEST(IdlEnumValueTables, KeyedByBareNameLaterWins) {
  const EnumValueTables tables = collect_enum_value_tables(
      "module a { enum E { @value(3) X }; }; module b { enum E { @value(1) Y }; };"
      " enumeration enum_x { }; enum F { @value(2) Z };");
  EXPECT_EQ(table_text(tables, "E"), "size=2 1=Y");
  EXPECT_EQ(table_text(tables, "F"), "size=3 2=Z");
  EXPECT_EQ(tables.size(), 2u);
}

TEST(IdlEnumValueTables, LookupByName) {
  EnumValueTable table;
  table.set(3, "C");
  table.set(0, "A");
  table.set(5, "C");
  EXPECT_EQ(table.index_of("C"), 3u);
  EXPECT_EQ(table.index_of("A"), 0u);
  EXPECT_EQ(table.index_of("B"), std::nullopt);
  EXPECT_EQ(table.index_of(""), 1u);  // the first empty entry
  EXPECT_EQ(table.dense(), (std::vector<std::string>{"A", "", "", "C", "", "C"}));
}

TEST(IdlTextPasses, StripValueAnnotations) {
  const std::vector<TextCase> cases = {
      {"enum E { @value(1) A, @value (0x2) B };", "enum E {  A,  B };"},
      // outside enumerations too, with or without an argument
      {"@value(3) struct S {};", " struct S {};"},
      {"@value A", " A"},
      {"@values x", "s x"},
      // no closing parenthesis: only the six bytes go
      {"@value(3 A", "(3 A"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string out = strip_value_annotations(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(out.find("@value"), std::string::npos);
  }
  const PreparedText prepared =
      prepare_idl_text("enum E { @value(1) A }; @value(2) struct S { long x; };");
  EXPECT_EQ(prepared.text.find("@value"), std::string::npos);
}

TEST(IdlTextPasses, RewriteUnsignedShort) {
  const std::vector<TextCase> cases = {
      {"unsigned short x;", "uint16 x;"},
      {"unsigned  short x;", "uint16 x;"},
      {"unsigned\n\tshort x;", "uint16 x;"},
      {"sequence<unsigned short>", "sequence<uint16>"},
      {"unsigned short", "uint16"},
      {"myunsigned short x;", "myunsigned short x;"},
      {"unsigned shortest x;", "unsigned shortest x;"},
      {"unsignedshort x;", "unsignedshort x;"},
      {"unsigned long x; unsigned long long y;", "unsigned long x; unsigned long long y;"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(rewrite_unsigned_short(c.input), c.expected);
  }
}

TEST(IdlTextPasses, MarkWString) {
  const std::vector<TextCase> cases = {
      {"wstring name;", "__quorix_wstring name;"},
      {"wstring<16> name;", "__quorix_wstring name;"},
      {"wstring <16> name;", "__quorix_wstring name;"},
      {"sequence<wstring> list;", "sequence<__quorix_wstring> list;"},
      {"my_wstring_field x;", "my_wstring_field x;"},
      {"wstrings x;", "wstrings x;"},
      // an unclosed bound runs to the end
      {"wstring<16", "__quorix_wstring"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(mark_wstring(c.input), c.expected);
  }
}

TEST(IdlTextPasses, PassesRunInOrder) {
  // The union pass sees no comments (its keyword inside one is not read) and
  // the value table is read before the annotations go.
  const PreparedText prepared = prepare_idl_text(
      "#include \"x.idl\"\n"
      "// union Fake switch (long) { case 1: long a; };\n"
      "enum K { @value(2) A /* @value(9) */ };\n"
      "union U switch (K) { case A: unsigned short s; };\n");
  EXPECT_EQ(prepared.text,
            "\nenum K {  A  };\nstruct U { K __quorix_union_discriminator;   uint16 s;  };");
  EXPECT_EQ(table_text(prepared.enum_value_tables, "K"), "size=3 2=A");
  ASSERT_EQ(prepared.union_specs.size(), 1u);
  EXPECT_EQ(prepared.union_specs.at("U").switch_type, "K");
}

// ---------------------------------------------------------------- unions

std::string spec_text(const UnionSpec& spec) {
  std::string out = cat("switch(", spec.switch_type, ")");
  for (const ArmSpec& arm : spec.arm_specs) {
    out += cat(" ", arm.name, "[");
    for (std::size_t i = 0; i < arm.case_labels.size(); ++i) {
      out += cat(i == 0 ? "" : ",", arm.case_labels[i]);
    }
    out += arm.is_default ? "]*" : "]";
  }
  return out;
}

TEST(IdlUnionRewrite, ShapeExample) {
  const UnionRewrite r = rewrite_unions(
      "union Shape switch (Kind) { case CIRCLE: double radius; case SQUARE: case RECT: Size size; "
      "default: octet raw; };");
  EXPECT_EQ(r.text,
            "struct Shape { Kind __quorix_union_discriminator;   double radius;   Size size;  "
            "octet raw;  };");
  ASSERT_EQ(r.specs.count("Shape"), 1u);
  EXPECT_EQ(spec_text(r.specs.at("Shape")),
            "switch(Kind) radius[CIRCLE] size[SQUARE,RECT] raw[]*");
}

TEST(IdlUnionRewrite, Cases) {
  struct Case {
    std::string input;
    std::string text;
    std::string spec;  // of union U; "absent" when none is filed
  };
  const std::vector<Case> cases = {
      // annotations before the union stay where they are; modules too
      {"module m { @final union U switch (long) { case 1: long a; }; };",
       "module m { @final struct U { long __quorix_union_discriminator;   long a;  }; };",
       "switch(long) a[1]"},
      // qualified labels: "::" never ends a label
      {"union U switch (pkg::Kind) { case pkg::Kind::A: long a; };",
       "struct U { pkg::Kind __quorix_union_discriminator;   long a;  };",
       "switch(pkg::Kind) a[pkg::Kind::A]"},
      // empty parentheses: a structure without the discriminator
      {"union U switch () { case 1: long a; };", "struct U {   long a;  };", "switch() a[1]"},
      // several declarators record the last name; arrays and defaults cut
      {"union U switch (long) { case 1: long a, b; case 2: long c[3]; default: long d = 4; };",
       "struct U { long __quorix_union_discriminator;   long a, b;  long c[3];  long d = 4;  };",
       "switch(long) b[1] c[2] d[]*"},
      // a default with case labels; labels before a nameless declaration are lost
      {"union U switch (long) { case 1: default: long a; case 2: ; long b; };",
       "struct U { long __quorix_union_discriminator;    long a;  ; long b;  };",
       "switch(long) a[1]* b[]"},
      // a forward declaration stays as written
      {"union U; struct S { long x; };", "union U; struct S { long x; };", "absent"},
      // whole words only
      {"struct reunion { long x; };", "struct reunion { long x; };", "absent"},
      // no switch clause: everything after the name is consumed
      {"union U { long a; };", "struct U {  };", "switch()"},
      // nested parentheses in the switch clause; no ";" after the body
      {"union U switch (@default(0) long) { case 0: long a; } struct S {};",
       "struct U { @default(0) long __quorix_union_discriminator;   long a;  };struct S {};",
       "switch(@default(0) long) a[0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const UnionRewrite r = rewrite_unions(c.input);
    EXPECT_EQ(r.text, c.text);
    const auto it = r.specs.find("U");
    EXPECT_EQ(it == r.specs.end() ? "absent" : spec_text(it->second), c.spec);
  }
}

TEST(IdlUnionRewrite, SameBareNameLaterWins) {
  const UnionRewrite r = rewrite_unions(
      "module a { union U switch (long) { case 1: long x; }; };"
      "module b { union U switch (short) { case 2: long y; }; };");
  ASSERT_EQ(r.specs.size(), 1u);
  EXPECT_EQ(spec_text(r.specs.at("U")), "switch(short) y[2]");
}

TEST(IdlUnionRewrite, ReadToSingleColon) {
  struct Case {
    std::string text;
    std::size_t start;
    std::string label;
    std::size_t next;
  };
  const std::vector<Case> cases = {
      {"case A: x", 4, " A", 7},
      {"case a::b::C: x", 4, " a::b::C", 13},
      {"case A", 4, " A", 6},
      {"x:::y", 0, "x::", 4},  // "::" is passed over, the third ":" ends it
      {"", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [label, next] = read_to_single_colon(c.text, c.start);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(next, c.next);
  }
}

}  // namespace
}  // namespace brindle::idl
