// Small text helpers. g++ 12 has no <format>, so messages are assembled with
// `cat`, which appends each argument's natural display.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

namespace detail {
inline void append_one(std::string& out, std::string_view s) { out.append(s); }
inline void append_one(std::string& out, const char* s) { out.append(s); }
inline void append_one(std::string& out, const std::string& s) { out.append(s); }
inline void append_one(std::string& out, char c) { out.push_back(c); }
template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void append_one(std::string& out, I value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}
}  // namespace detail

// cat("needed ", 4, " more bytes") == "needed 4 more bytes"
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (detail::append_one(out, parts), ...);
  return out;
}

// Upper-case hexadecimal of `value`, left-padded with zeros to `width` digits.
std::string hex_upper(std::uint64_t value, int width);
// Lower-case hexadecimal of a byte, two digits ("0x{:02x}"-style bodies).
std::string hex_byte(std::uint8_t value);

// Appends `bytes` to `out`, replacing every ill-formed UTF-8 sequence with
// U+FFFD (one replacement per maximal invalid subpart).
void append_utf8_lossy(std::string& out, std::string_view bytes);
namespace detail {
// The check from byte `from` on, where the first non-ASCII byte stands.
bool is_valid_utf8_from(std::string_view bytes, std::size_t from);
}  // namespace detail

// True when `bytes` is well-formed UTF-8.
// PERF NOTE: inline for the ASCII run that most text in recordings is (frame
// ids, names, keys), passed 8 bytes at a time; the rest is out of line.
inline bool is_valid_utf8(std::string_view bytes) {
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if ((word & 0x8080808080808080ull) != 0) return detail::is_valid_utf8_from(bytes, i);
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return detail::is_valid_utf8_from(bytes, i);
  }
  return true;
}
// Where `bytes` stops being UTF-8, in the words schema errors use: "invalid
// utf-8 sequence of {n} bytes from index {i}" (n: the length of the maximal
// invalid prefix) or, when the data ends inside a sequence, "incomplete utf-8
// byte sequence from index {i}". Nothing for well-formed text.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace brindle
