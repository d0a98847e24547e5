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
// The check from byte `from` on; every byte before it is ASCII.
bool is_valid_utf8_from(std::string_view bytes, std::size_t from);
}  // namespace detail

// True when `bytes` is well-formed UTF-8.
// PERF NOTE: inline for the ASCII run that most text in recordings is (frame
// ids, names, keys), passed 8 bytes at a time; the tail is one more 8-byte
// word overlapping the last one (or two 4-byte ones, or single bytes below
// 4) rather than a byte loop. The rest is out of line.
inline bool is_valid_utf8(std::string_view bytes) {
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  if (n >= 8) {
    std::size_t i = 0;
    std::uint64_t word;
    for (; n - i > 8; i += 8) {
      std::memcpy(&word, p + i, 8);
      if ((word & kHigh) != 0) return detail::is_valid_utf8_from(bytes, i);
    }
    std::memcpy(&word, p + n - 8, 8);
    return (word & kHigh) == 0 || detail::is_valid_utf8_from(bytes, i);
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080u) == 0 || detail::is_valid_utf8_from(bytes, 0);
  }
  for (std::size_t i = 0; i < n; ++i) {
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
