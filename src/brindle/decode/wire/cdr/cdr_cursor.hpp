// The cursor every CDR read of the event walker goes through: the byte
// cursor the decode plans read with too (wire/byte_cursor.hpp), a byte order
// and the alignment rules of the encoding, and what stopped it. Position 0 is the
// cursor's origin; alignment and error offsets count from it, so a body read
// through a cursor of its own (a DHEADER body, a member body) aligns from its
// first byte and cannot read past its end.
//
// PERF NOTE: reads return a bool and keep the details of a failure inside the
// cursor. The walk turns them into a DecodeError only on the way out, so the
// success path carries no error object.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brindle/decode/schema/model.hpp"
#include "brindle/decode/wire/byte_cursor.hpp"
#include "brindle/error.hpp"

namespace brindle::cdr {

// Why a cursor stopped; turned into text only when reported.
struct CursorFault {
  enum class Kind : std::uint8_t { None, Eof, InvalidBool };
  Kind kind = Kind::None;
  std::uint8_t byte = 0;       // InvalidBool: the offending byte
  std::uint64_t needed = 0;    // Eof: bytes missing
  std::uint64_t offset = 0;    // from the cursor's origin
};

// "unexpected EOF: needed {} more bytes at offset {}" or
// "invalid bool byte 0x{} at offset {}", as a Decode error.
DecodeError cursor_error(const CursorFault& fault);

class CdrCursor {
 public:
  CdrCursor() = default;
  // `xcdr2` caps the alignment of 8-byte values at 4, as XCDR2 writers do;
  // XCDR1 aligns them to 8.
  CdrCursor(ByteView data, bool little_endian, bool xcdr2)
      : at_{data.data(), data.size(), 0}, little_endian_(little_endian), align8_(xcdr2 ? 4 : 8) {}

  // A cursor over `body` (a view inside this cursor's bytes or a rebuilt
  // buffer) with the same byte order and rules and its own origin.
  CdrCursor sub(ByteView body) const {
    CdrCursor c;
    c.at_ = ByteCursor{body.data(), body.size(), 0};
    c.little_endian_ = little_endian_;
    c.align8_ = align8_;
    return c;
  }

  std::size_t position() const { return at_.pos; }
  std::size_t size() const { return at_.size; }
  std::size_t remaining() const { return at_.left(); }
  bool little_endian() const { return little_endian_; }
  bool xcdr2() const { return align8_ == 4; }
  // Alignment of a value of `size` bytes (1, 2, 4, 8 or 16) under this
  // encoding: 16-byte values (long double) align like 8-byte ones.
  std::size_t alignment_of(std::size_t size) const { return size >= 8 ? align8_ : size; }
  const CursorFault& fault() const { return fault_; }
  // The bytes from `start` (an earlier position) up to the current one.
  ByteView consumed_since(std::size_t start) const {
    return ByteView(at_.data + start, at_.pos - start);
  }
  DecodeError error() const { return cursor_error(fault_); }

  // Advances to the next multiple of `n` from the origin; padding bytes are
  // never inspected.
  [[nodiscard]] bool align(std::size_t n) {
    if (at_.align(n)) [[likely]] return true;
    return eof(align_up(at_.pos, n) - at_.pos, at_.pos);
  }

  [[nodiscard]] bool take(std::size_t n, ByteView& out) {
    if (at_.take(n, out)) [[likely]] return true;
    return eof(n, at_.pos);
  }

  [[nodiscard]] bool skip(std::size_t n) {
    if (at_.skip(n)) [[likely]] return true;
    return eof(n, at_.pos);
  }

  [[nodiscard]] bool read_u8(std::uint8_t& out) {
    if (at_.pos >= at_.size) [[unlikely]] return eof(1, at_.pos);
    out = at_.data[at_.pos++];
    return true;
  }

  [[nodiscard]] bool read_bool(bool& out) {
    if (at_.pos >= at_.size) [[unlikely]] return eof(1, at_.pos);
    const std::uint8_t b = at_.data[at_.pos];
    if (b > 1) [[unlikely]] {
      fault_ = {CursorFault::Kind::InvalidBool, b, 0, at_.pos};
      return false;
    }
    out = b == 1;
    ++at_.pos;
    return true;
  }

  // An aligned 2-, 4- or 8-byte value in the cursor's byte order. `T` is any
  // trivially copyable type of that size (integers, float, double).
  template <class T>
  [[nodiscard]] bool read(T& out) {
    const std::size_t a = sizeof(T) == 8 ? align8_ : sizeof(T);
    if (at_.read(out, a, little_endian_)) [[likely]] return true;
    read_fault(a, sizeof(T));
    return false;
  }

  [[nodiscard]] bool read_u32(std::uint32_t& out) { return read(out); }

  // A 4-byte length and the bytes it counts (a DHEADER and its body, a
  // string's bytes); the cursor ends just after them. ByteCursor::counted
  // reads the same; here the two reads stay apart so that a failure names
  // the one that ran out, and the length-then-bytes order costs no more
  // than the reads themselves.
  [[nodiscard]] bool read_counted(ByteView& body) {
    std::uint32_t len;
    return read_u32(len) && take(len, body);
  }

 private:
  bool eof(std::uint64_t needed, std::uint64_t offset) {
    fault_ = {CursorFault::Kind::Eof, 0, needed, offset};
    return false;
  }

  // What a failed read of `size` bytes aligned to `a` ran out of: the
  // padding, or the value after it.
  [[gnu::cold, gnu::noinline]] void read_fault(std::size_t a, std::size_t size) {
    const std::size_t at = align_up(at_.pos, a);
    if (at > at_.size) {
      eof(at - at_.pos, at_.pos);
    } else {
      eof(size, at);
    }
  }

  ByteCursor at_;
  bool little_endian_ = true;
  std::uint8_t align8_ = 8;
  CursorFault fault_;
};

}  // namespace brindle::cdr
