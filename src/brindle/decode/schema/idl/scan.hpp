// Byte-level helpers of the IDL front end: character classes, digits of any
// radix and Unicode white-space trimming. Everything is ASCII-exact and
// byte-indexed.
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

// `text` without Unicode white space at both ends / at its start. Wider than
// the blank class: it also removes vertical tabs, NEL, no-break spaces and
// the other White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

}  // namespace brindle::idl
