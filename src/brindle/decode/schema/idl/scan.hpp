// Byte-level scanning shared by the IDL text passes (prepare.cpp, unions.cpp)
// and the name helpers: character classes, whole words, bracket matching and
// Unicode white-space trimming. Everything is ASCII-exact and byte-indexed.
#pragma once

#include <cstddef>
#include <string_view>

namespace brindle::idl {

// A–Z, a–z, 0–9 and "_".
constexpr bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The value of `c` as a digit of any radix up to 36 ("a" and "A" are 10), or
// 36 when it is no digit at all, so that `digit_value(c) >= base` refuses both.
constexpr unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

// Tab, line feed, form feed, carriage return and space; a vertical tab is not
// a blank.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Whether `keyword` occurs at `pos` as a whole word: not preceded or followed
// by an identifier character.
bool keyword_at(std::string_view text, std::size_t pos, std::string_view keyword);

// The position of the bracket that closes the one at `open` (`text[open]` is
// `open_char`): depth counts `open_char` up and `close_char` down from there.
// npos when the text ends first (the block then runs to the end).
std::size_t match_bracket(std::string_view text, std::size_t open, char open_char, char close_char);

// The first position at or after `pos` that is not a blank (text.size() if
// none).
std::size_t skip_blanks(std::string_view text, std::size_t pos);

// The run of identifier characters starting at `pos` (possibly empty).
std::string_view ident_run_at(std::string_view text, std::size_t pos);

// The last run of identifier characters in `text` (trailing other characters
// skipped first); empty if there is none.
std::string_view last_ident_run(std::string_view text);

// `text` without Unicode white space at both ends / at its start. Wider than
// the blank class: it also removes vertical tabs, NEL, no-break spaces and
// the other White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// The part after the last "::" (the whole text if there is none).
std::string_view last_scope_component(std::string_view name);

}  // namespace brindle::idl
