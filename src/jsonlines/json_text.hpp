// JSON text pieces, written as Python's json module writes the same values
// (compact separators, ensure_ascii off, floats by repr), so that a message
// rendered here is byte for byte the line the Python renderer makes.
//
// Two layers: `TextOut`, a cursor over the caller's std::string that the
// sink writes through with plain pointer stores, and free functions that
// write one value at a raw position after the caller made room for it (the
// k*Max bounds below). The std::string overloads at the end are for callers
// outside the hot path (envelopes, tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "brindle/decode/schema/model.hpp"

namespace jsonlines {

// The most characters one formatted number takes: a float (sign, 17 digits,
// point, "e-308"; or a quoted "-Infinity") and a 64-bit integer.
inline constexpr std::size_t kMaxFloat = 32;
inline constexpr std::size_t kMaxInt = 24;

// Appends to a std::string through a raw pointer. The string is lengthened
// past what was written in steps as large as the text so far, so that a
// value costs one room check and plain stores; `finish` trims it to what
// was written.
//
// PERF NOTE: std::string::append checks capacity and writes the terminator
// on every call; here one check covers a whole value (its key, the value and
// the comma after it).
class TextOut {
 public:
  explicit TextOut(std::string& s) : s_(s), start_(s.size()) {
    p_ = s_.data() + s_.size();
    end_ = p_;
  }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  // A position with at least `n` writable bytes after it.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]] grow(n);
    return p_;
  }
  // Everything before `p` (inside the last room) is written.
  void commit(char* p) { p_ = p; }

  void put(char c) {
    char* p = room(1);
    *p = c;
    p_ = p + 1;
  }
  void put(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    p_ = p + s.size();
  }
  // The last byte written (the caller knows there is one).
  char& back() { return p_[-1]; }
  std::size_t size() const { return static_cast<std::size_t>(p_ - s_.data()); }

  // Trims the string to what was written.
  void finish() { s_.resize(size()); }

 private:
  void grow(std::size_t n);

  std::string& s_;
  const std::size_t start_;  // where this writer's text begins
  char* p_;
  char* end_;
};

// Writers at a raw position: each returns the position after what it wrote.

// A float as Python's repr writes it (shortest round-trip digits; exponent
// form below 1e-4 and from 1e16 on: "1e-05", "1e+16"; "100.0", "-0.0"), and
// the non-finite values as the strings "NaN", "Infinity", "-Infinity",
// quotes included. At most kMaxFloat characters.
char* write_float(char* p, double value);
char* write_int(char* p, std::int64_t value);
char* write_uint(char* p, std::uint64_t value);
// A scalar as its Python value prints: int, float, true/false.
char* write_scalar(char* p, brindle::ScalarValue value);

// Characters a JSON string of `n` UTF-8 bytes may take, quotes included.
constexpr std::size_t max_string_size(std::size_t n) { return 6 * n + 2; }
// `utf8` as a quoted JSON string: '"' and '\\' escaped, \b \f \n \r \t in
// their short forms, the other controls below 0x20 as \u00XX (lower-case
// hex); everything else, DEL and non-ASCII included, as it is. Bytes are
// copied, never checked: the text must be UTF-8 for the line to be.
char* write_string(char* p, std::string_view utf8);
// The same into `out`, in steps, for text of any length.
void put_string(TextOut& out, std::string_view utf8);

// Whether `name` needs no escaping inside quotes.
bool is_plain(std::string_view name);

// Standard base64 with padding (Python's base64.b64encode), quoted.
constexpr std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4 + 2; }
char* write_base64(char* p, brindle::ByteView data);
// Lower-case hex, two digits a byte (bytes.hex()), quoted.
constexpr std::size_t hex_size(std::size_t n) { return 2 * n + 2; }
char* write_hex(char* p, brindle::ByteView data);

// Appending forms, for callers that build a line piece by piece.
void append_json_string(std::string& out, std::string_view utf8);
void append_json_float(std::string& out, double value);
void append_json_int(std::string& out, std::int64_t value);
void append_json_uint(std::string& out, std::uint64_t value);

}  // namespace jsonlines
