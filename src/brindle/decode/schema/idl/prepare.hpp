// Text preparation: plain text passes that turn an IDL schema as recordings
// store it into text the grammar accepts, gathering on the way what the
// grammar would lose (enumerator values, union case labels).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brindle/decode/schema/idl/unions.hpp"

namespace brindle::idl {

// Largest enumerator value that still gets a value table: beyond it a table
// indexed by value would be mostly empty entries.
inline constexpr std::uint64_t kMaxEnumTableValue = 65536;

// The names of one enumeration's enumerators indexed by value: entry v names
// the enumerator whose value is v, the empty text where none has it. Held
// sparsely (only the named entries), so that a schema full of enumerations
// with large values costs what its text costs; `dense()` writes the table out.
class EnumValueTable {
 public:
  // Records `name` at `value`; a later enumerator with the same value replaces
  // an earlier one. `value` must not exceed kMaxEnumTableValue.
  void set(std::uint64_t value, std::string name);

  // Number of entries: the largest value plus one.
  std::uint64_t size() const { return size_; }
  // The entry at `value` (empty where no enumerator has it).
  std::string_view at(std::uint64_t value) const;
  // The first index whose entry equals `name`.
  std::optional<std::uint64_t> index_of(std::string_view name) const;
  // The whole table, one text per value.
  std::vector<std::string> dense() const;

 private:
  std::map<std::uint64_t, std::string> named_;
  std::uint64_t size_ = 0;
  // First value of each name, filled as the table is built.
  mutable std::unordered_map<std::string, std::uint64_t> first_index_;
  mutable std::uint64_t first_empty_ = 0;
  mutable bool index_built_ = false;
};

// Bare enumeration name -> its table, or no table when its values cannot be
// read. Only enumerations that use value annotations have an entry.
using EnumValueTables = std::unordered_map<std::string, std::optional<EnumValueTable>>;

struct PreparedText {
  std::string text;
  EnumValueTables enum_value_tables;
  UnionSpecs union_specs;
};

// Runs every pass, in order: filter_lines, blank_comments_and_strings,
// rewrite_unions, collect_enum_value_tables, strip_value_annotations,
// rewrite_unsigned_short, mark_wstring.
PreparedText prepare_idl_text(std::string_view text);

// Drops preprocessor lines ("#..."), separator lines (three or more "=" only)
// and "IDL:" header lines; joins the rest with line feeds.
std::string filter_lines(std::string_view text);

// Removes comments (keeping their line feeds) and turns the contents of
// string literals into spaces of the same byte length.
std::string blank_comments_and_strings(std::string_view text);

// Reads the enumerations whose block holds value annotations into tables.
EnumValueTables collect_enum_value_tables(std::string_view text);

// Removes every "@value" with its parenthesised argument.
std::string strip_value_annotations(std::string_view text);

// Writes "unsigned short" (any blanks between) as "uint16".
std::string rewrite_unsigned_short(std::string_view text);

// Replaces every whole-word "wstring" (and its bound) by kWStringMarker.
std::string mark_wstring(std::string_view text);

// The type name that stands for a wide string after preparation.
inline constexpr std::string_view kWStringMarker = "__quorix_wstring";

// An unsigned number in the radix its prefix selects ("0x"/"0X" 16, "0o"/"0O"
// 8, "0b"/"0B" 2, else 10): an optional "+", then at least one digit of the
// base and nothing else, fitting in 64 bits.
std::optional<std::uint64_t> parse_unsigned_radix(std::string_view text);

}  // namespace brindle::idl
