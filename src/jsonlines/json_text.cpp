#include "jsonlines/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace jsonlines {

namespace {

template <std::size_t N>
char* copy(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// What follows the backslash when a byte is escaped: 0 for bytes written as
// they are, 'u' for the \u00XX form.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Whether any of the 8 bytes of `w` needs escaping: one below 0x20, a quote
// or a backslash. Exact as a whole (the per-byte bits may be off past the
// first hit, so a hit is resolved byte by byte).
constexpr bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t quote = (q - kOnes) & ~q & kHigh;
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t backslash = (b - kOnes) & ~b & kHigh;
  return (control | quote | backslash) != 0;
}

char* write_byte(char* p, unsigned char c) {
  const char e = kEscape[c];
  if (e == 0) [[likely]] {
    *p = static_cast<char>(c);
    return p + 1;
  }
  p[0] = '\\';
  if (e != 'u') {
    p[1] = e;
    return p + 2;
  }
  p[1] = 'u';
  p[2] = '0';
  p[3] = '0';
  p[4] = kHexDigits[c >> 4];
  p[5] = kHexDigits[c & 15];
  return p + 6;
}

// The escaped text without quotes.
// PERF NOTE: text is mostly free of escapes (frame ids, names, log lines);
// it is checked and copied 8 bytes at a time.
char* write_body(char* p, const char* s, std::size_t n) {
  std::size_t i = 0;
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (!word_needs_escape(w)) {
      std::memcpy(p, s + i, 8);
      p += 8;
      i += 8;
      continue;
    }
    for (const std::size_t stop = i + 8; i < stop; ++i) {
      p = write_byte(p, static_cast<unsigned char>(s[i]));
    }
  }
  for (; i < n; ++i) p = write_byte(p, static_cast<unsigned char>(s[i]));
  return p;
}

// Text longer than this is escaped in steps of this many bytes, so that the
// room asked for stays bounded whatever the text's length.
constexpr std::size_t kStringStep = 4096;

}  // namespace

void TextOut::grow(std::size_t n) {
  // PERF NOTE: the string is lengthened without writing anything into the
  // new part (resize would zero-fill it: a tenth of the time of a message
  // made of one large byte block), in steps at least as large as the text
  // written so far.
  constexpr std::size_t kFirstStep = 4096;
  const std::size_t used = size();
  const std::size_t want = used + std::max(n, std::max(kFirstStep, used - start_));
  // Only the written part is kept (and copied when the string moves).
  s_.resize(used);
  s_.resize_and_overwrite(std::max(want, s_.capacity()),
                          [](char*, std::size_t size) { return size; });
  p_ = s_.data() + used;
  end_ = s_.data() + s_.size();
}

char* write_float(char* p, double value) {
  if (!std::isfinite(value)) [[unlikely]] {
    if (std::isnan(value)) return copy(p, "\"NaN\"");
    return value > 0 ? copy(p, "\"Infinity\"") : copy(p, "\"-Infinity\"");
  }
  // Integral values below 2^53 are exact, and their shortest digits are
  // their integer digits: repr writes them with ".0" (1e16 and up never get
  // here, so fixed notation is right).
  constexpr double kExactLimit = 9007199254740992.0;
  if (value == std::trunc(value) && std::fabs(value) < kExactLimit) {
    if (value == 0) return std::signbit(value) ? copy(p, "-0.0") : copy(p, "0.0");
    p = write_int(p, static_cast<std::int64_t>(value));
    return copy(p, ".0");
  }
  // The shortest round-trip digits, as "d.ddde±XX", laid out again by
  // repr's rules: exponent form when the decimal point would sit more than
  // 16 places right of the first digit or 4 or more left of it.
  char buf[32];
  const auto made = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* q = buf;
  const char* const end = made.ptr;
  if (*q == '-') {
    *p++ = '-';
    ++q;
  }
  char digits[20];
  int nd = 0;
  for (; q < end && *q != 'e'; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  ++q;  // 'e'
  const bool negative_exponent = q < end && *q == '-';
  ++q;  // the exponent's sign
  int exponent = 0;
  for (; q < end; ++q) exponent = exponent * 10 + (*q - '0');
  if (negative_exponent) exponent = -exponent;
  const int point = exponent + 1;  // digits before the decimal point

  if (point <= -4 || point > 16) {
    *p++ = digits[0];
    if (nd > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(nd - 1));
      p += nd - 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    const int e = exponent < 0 ? -exponent : exponent;
    if (e < 10) *p++ = '0';  // at least two exponent digits
    return std::to_chars(p, p + 4, e).ptr;
  }
  if (point <= 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-point));
    p += -point;
    std::memcpy(p, digits, static_cast<std::size_t>(nd));
    return p + nd;
  }
  if (point >= nd) {
    std::memcpy(p, digits, static_cast<std::size_t>(nd));
    p += nd;
    std::memset(p, '0', static_cast<std::size_t>(point - nd));
    p += point - nd;
    return copy(p, ".0");
  }
  std::memcpy(p, digits, static_cast<std::size_t>(point));
  p += point;
  *p++ = '.';
  std::memcpy(p, digits + point, static_cast<std::size_t>(nd - point));
  return p + (nd - point);
}

char* write_int(char* p, std::int64_t value) { return std::to_chars(p, p + kMaxInt, value).ptr; }

char* write_uint(char* p, std::uint64_t value) {
  return std::to_chars(p, p + kMaxInt, value).ptr;
}

char* write_scalar(char* p, brindle::ScalarValue value) {
  switch (value.kind) {
    case brindle::ScalarValue::Kind::Float: return write_float(p, value.f);
    case brindle::ScalarValue::Kind::Int: return write_int(p, value.i);
    case brindle::ScalarValue::Kind::UInt: return write_uint(p, value.u);
    case brindle::ScalarValue::Kind::Bool: break;
  }
  return value.b ? copy(p, "true") : copy(p, "false");
}

char* write_string(char* p, std::string_view utf8) {
  *p++ = '"';
  p = write_body(p, utf8.data(), utf8.size());
  *p++ = '"';
  return p;
}

void put_string(TextOut& out, std::string_view utf8) {
  if (utf8.size() <= kStringStep) {
    out.commit(write_string(out.room(max_string_size(utf8.size())), utf8));
    return;
  }
  out.put('"');
  for (std::size_t i = 0; i < utf8.size(); i += kStringStep) {
    const std::size_t n = std::min(kStringStep, utf8.size() - i);
    out.commit(write_body(out.room(6 * n), utf8.data() + i, n));
  }
  out.put('"');
}

bool is_plain(std::string_view name) {
  for (const char c : name) {
    if (kEscape[static_cast<unsigned char>(c)] != 0) return false;
  }
  return true;
}

char* write_base64(char* p, brindle::ByteView data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::uint8_t* d = data.data();
  const std::size_t n = data.size();
  *p++ = '"';
  std::size_t i = 0;
  for (; n - i >= 3; i += 3) {
    const std::uint32_t t = std::uint32_t{d[i]} << 16 | std::uint32_t{d[i + 1]} << 8 | d[i + 2];
    p[0] = kAlphabet[t >> 18];
    p[1] = kAlphabet[(t >> 12) & 63];
    p[2] = kAlphabet[(t >> 6) & 63];
    p[3] = kAlphabet[t & 63];
    p += 4;
  }
  if (n - i == 1) {
    const std::uint32_t t = std::uint32_t{d[i]} << 16;
    p[0] = kAlphabet[t >> 18];
    p[1] = kAlphabet[(t >> 12) & 63];
    p[2] = '=';
    p[3] = '=';
    p += 4;
  } else if (n - i == 2) {
    const std::uint32_t t = std::uint32_t{d[i]} << 16 | std::uint32_t{d[i + 1]} << 8;
    p[0] = kAlphabet[t >> 18];
    p[1] = kAlphabet[(t >> 12) & 63];
    p[2] = kAlphabet[(t >> 6) & 63];
    p[3] = '=';
    p += 4;
  }
  *p++ = '"';
  return p;
}

char* write_hex(char* p, brindle::ByteView data) {
  *p++ = '"';
  for (const std::uint8_t b : data) {
    p[0] = kHexDigits[b >> 4];
    p[1] = kHexDigits[b & 15];
    p += 2;
  }
  *p++ = '"';
  return p;
}

void append_json_string(std::string& out, std::string_view utf8) {
  TextOut text(out);
  put_string(text, utf8);
  text.finish();
}

void append_json_float(std::string& out, double value) {
  char buf[kMaxFloat];
  out.append(buf, write_float(buf, value));
}

void append_json_int(std::string& out, std::int64_t value) {
  char buf[kMaxInt];
  out.append(buf, write_int(buf, value));
}

void append_json_uint(std::string& out, std::uint64_t value) {
  char buf[kMaxInt];
  out.append(buf, write_uint(buf, value));
}

}  // namespace jsonlines
