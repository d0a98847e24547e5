// The cursor every CDR read goes through: a borrowed byte slice, a position,
// a byte order and the alignment rules of the encoding. Position 0 is the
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
      : data_(data.data()),
        size_(data.size()),
        little_endian_(little_endian),
        align8_(xcdr2 ? 4 : 8) {}

  // A cursor over `body` (a view inside this cursor's bytes or a rebuilt
  // buffer) with the same byte order and rules and its own origin.
  CdrCursor sub(ByteView body) const {
    CdrCursor c;
    c.data_ = body.data();
    c.size_ = body.size();
    c.little_endian_ = little_endian_;
    c.align8_ = align8_;
    return c;
  }

  std::size_t position() const { return pos_; }
  std::size_t size() const { return size_; }
  std::size_t remaining() const { return size_ - pos_; }
  bool little_endian() const { return little_endian_; }
  bool xcdr2() const { return align8_ == 4; }
  // Alignment of a value of `size` bytes (1, 2, 4, 8 or 16) under this
  // encoding: 16-byte values (long double) align like 8-byte ones.
  std::size_t alignment_of(std::size_t size) const { return size >= 8 ? align8_ : size; }
  const CursorFault& fault() const { return fault_; }
  // The bytes from `start` (an earlier position) up to the current one.
  ByteView consumed_since(std::size_t start) const { return ByteView(data_ + start, pos_ - start); }
  DecodeError error() const { return cursor_error(fault_); }

  // Advances to the next multiple of `n` from the origin; padding bytes are
  // never inspected.
  [[nodiscard]] bool align(std::size_t n) {
    const std::size_t pad = (n - (pos_ & (n - 1))) & (n - 1);
    if (pad > size_ - pos_) [[unlikely]] return eof(pad, pos_);
    pos_ += pad;
    return true;
  }

  [[nodiscard]] bool take(std::size_t n, ByteView& out) {
    if (n > size_ - pos_) [[unlikely]] return eof(n, pos_);
    out = ByteView(data_ + pos_, n);
    pos_ += n;
    return true;
  }

  [[nodiscard]] bool skip(std::size_t n) {
    if (n > size_ - pos_) [[unlikely]] return eof(n, pos_);
    pos_ += n;
    return true;
  }

  [[nodiscard]] bool read_u8(std::uint8_t& out) {
    if (pos_ >= size_) [[unlikely]] return eof(1, pos_);
    out = data_[pos_++];
    return true;
  }

  [[nodiscard]] bool read_bool(bool& out) {
    if (pos_ >= size_) [[unlikely]] return eof(1, pos_);
    const std::uint8_t b = data_[pos_];
    if (b > 1) [[unlikely]] {
      fault_ = {CursorFault::Kind::InvalidBool, b, 0, pos_};
      return false;
    }
    out = b == 1;
    ++pos_;
    return true;
  }

  // An aligned 2-, 4- or 8-byte value in the cursor's byte order. `T` is any
  // trivially copyable type of that size (integers, float, double).
  template <class T>
  [[nodiscard]] bool read(T& out) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    const std::size_t a = sizeof(T) == 8 ? align8_ : sizeof(T);
    const std::size_t pad = (a - (pos_ & (a - 1))) & (a - 1);
    if (pad > size_ - pos_) [[unlikely]] return eof(pad, pos_);
    const std::size_t at = pos_ + pad;
    if (sizeof(T) > size_ - at) [[unlikely]] return eof(sizeof(T), at);
    using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                 std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
    U raw;
    std::memcpy(&raw, data_ + at, sizeof raw);
    if (little_endian_ != (std::endian::native == std::endian::little)) raw = std::byteswap(raw);
    std::memcpy(&out, &raw, sizeof out);
    pos_ = at + sizeof(T);
    return true;
  }

  [[nodiscard]] bool read_u32(std::uint32_t& out) { return read(out); }

 private:
  bool eof(std::uint64_t needed, std::uint64_t offset) {
    fault_ = {CursorFault::Kind::Eof, 0, needed, offset};
    return false;
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  bool little_endian_ = true;
  std::uint8_t align8_ = 8;
  CursorFault fault_;
};

}  // namespace brindle::cdr
