// The one text pass that runs before the IDL grammar: dropping the lines of
// a recorded schema that are not IDL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindle/decode/schema/idl/prepare.hpp"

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

}  // namespace
}  // namespace brindle::idl
