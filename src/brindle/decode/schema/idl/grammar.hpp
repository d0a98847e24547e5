// A recursive-descent parser for OMG IDL 4: text in, the list of top-level
// definitions out, or a report of where and why parsing stopped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/schema/idl/ast.hpp"

namespace brindle::idl {

// Deepest nesting of modules, interfaces, template types, constant
// expressions (parentheses, unary operators) and annotation parameters the
// parser follows; deeper text fails like any other syntax error instead of
// exhausting the stack.
inline constexpr unsigned kMaxNesting = 256;

// Parses `text`. The failure report is one numbered entry per failure
// ("0: line L, column C: expected ..., found ...") followed by the text of
// that line and a caret under the failing column; lines and columns count
// from 1 in `text`.
std::expected<std::vector<Definition>, std::string> parse_idl(std::string_view text);

// One constant expression filling the whole of `text` (a union's case label);
// nothing if it is not one.
std::optional<ConstExpr> parse_const_expr(std::string_view text);

}  // namespace brindle::idl
