#include "brindle/text.hpp"

namespace brindle {

std::string hex_upper(std::uint64_t value, int width) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  while (static_cast<int>(out.size()) < width) out.insert(out.begin(), '0');
  return out;
}

std::string hex_byte(std::uint8_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  return {digits[value >> 4], digits[value & 0xF]};
}

namespace {

// Length of the well-formed UTF-8 sequence starting at `p[0]`, or 0 when it is
// ill-formed; on 0, `*invalid_len` is the length of the maximal invalid subpart
// (at least 1) so the caller replaces it with one U+FFFD, and `*truncated`
// tells whether the data ended inside an otherwise valid sequence.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail, std::size_t* invalid_len,
                          bool* truncated = nullptr) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    *invalid_len = 1;
    if (truncated) *truncated = false;
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    const unsigned char lo_i = i == 1 ? lo : 0x80;
    const unsigned char hi_i = i == 1 ? hi : 0xBF;
    if (i >= avail || p[i] < lo_i || p[i] > hi_i) {
      *invalid_len = i;
      if (truncated) *truncated = i >= avail;
      return 0;
    }
  }
  return need;
}

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy the ASCII run in one go: most text is ASCII.
    std::size_t j = i;
    while (j < n && p[j] < 0x80) ++j;
    out.append(bytes.data() + i, j - i);
    i = j;
    if (i >= n) break;
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(p + i, n - i, &bad);
    if (len != 0) {
      out.append(bytes.data() + i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
}

bool detail::is_valid_utf8_from(std::string_view bytes, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = from;
  while (i < n) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(p + i, n - i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    bool truncated = false;
    const std::size_t len = utf8_sequence(p + i, bytes.size() - i, &bad, &truncated);
    if (len == 0) {
      if (truncated) return cat("incomplete utf-8 byte sequence from index ", i);
      return cat("invalid utf-8 sequence of ", bad, " bytes from index ", i);
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace brindle
