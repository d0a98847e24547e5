/*
 * Trims Unicode white space from both ends of UTF-8 text held as a byte view. leading_space
 * decodes one one-, two- or three-byte sequence at the front and tests its code point against the
 * White_Space set. trailing_space steps back over continuation bytes to the start of the last
 * character and reuses leading_space on it. trim_start and trim peel such characters off until
 * none matches, so a malformed or four-byte sequence counts as non-space and stops the trim.
 */
#include "brindle/decode/schema/idl/scan.hpp"

#include <cstdint>

namespace brindle::idl {

namespace {

bool is_space_code_point(std::uint32_t cp) {
  // ASCII white space is the space and the run 0x09–0x0D: tab, line feed, vertical tab, form feed
  // and carriage return.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character that `text` starts with, 0 if none.
// Every non-ASCII white-space character is two or three bytes of UTF-8.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return is_space_code_point(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && text.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if ((b1 & 0xC0) != 0x80) return 0;
    return is_space_code_point(((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu)) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    return is_space_code_point(((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu)) ? 3 : 0;
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const auto b = static_cast<unsigned char>(text[text.size() - len]);
    // For "a\xC2\xA0", len 1 meets the continuation byte 0xA0, len 2 meets the lead 0xC2, and
    // leading_space on those two bytes gives 2, which equals len, so two bytes go.
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return leading_space(text.substr(text.size() - len)) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace brindle::idl
