// Field documentation of a ROS message definition: what its comments say
// about each field, and which constants name the field's values. The result
// is informational; no walker reads it, so nothing here may fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// One field line's documentation, in the section's field order.
struct ParsedField {
  std::string name;
  // Names of the constants attached to the field. When every attached value
  // is a small unsigned number this is a table indexed by value (unnamed
  // values are empty texts); otherwise the names in declaration order.
  std::vector<std::string> labels;
  std::optional<std::string> description;
};

// Largest constant value that still gets a value-indexed `labels` table; the
// same bound enumerations use. Beyond it the table would be mostly empty
// entries (a status constant of 4000000000 would ask for gigabytes), so the
// field gets the plain list of names instead.
inline constexpr std::uint64_t kMaxLabelValue = 65536;

// Upper limit on value-indexed table entries built for one whole schema.
// Every constant line may ask for a table of kMaxLabelValue + 1 entries (two
// megabytes of empty strings), so a few thousand such lines would otherwise
// cost gigabytes; once the budget is spent, fields fall back to name lists.
inline constexpr std::uint64_t kLabelTableBudget = std::uint64_t{1} << 20;

// Reads the documentation of one definition section (its lines joined with
// line feeds): one result per field line, in line order. Never fails.
std::vector<ParsedField> parse_section(std::string_view text);

// The same, drawing value-indexed tables from `table_budget` (entries), which
// a caller parsing many sections of one schema shares between them.
std::vector<ParsedField> parse_section(std::string_view text, std::uint64_t& table_budget);

// Text helpers shared with the definition parser. ROS definition text is
// split and trimmed at Unicode white space, not only ASCII blanks.
namespace ros_text {

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);

// The runs of non-white-space text, in order.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Splits at line feeds, dropping a carriage return just before one; a final
// line feed does not start another, empty, line.
std::vector<std::string_view> split_lines(std::string_view text);

// An unsigned decimal number: an optional "+", then only digits, at least
// one, fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// Full Unicode upper-case mapping (one character may become several, as
// "ß" becomes "SS"); bytes that are not UTF-8 are kept as they are.
std::string to_upper(std::string_view text);

}  // namespace ros_text

}  // namespace brindle
