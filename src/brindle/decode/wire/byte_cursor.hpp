// The one place the byte-level reading rules live: how a value is loaded in
// a byte order, how a position is aligned, how far a read may go, and how a
// length-prefixed block (a string, a DHEADER and its body) is read. Both
// runtimes read through it: decode plans (plan/cursor.hpp) with the wire
// rules fixed at compile time, the CDR event walker (cdr/cdr_cursor.hpp)
// with them known at run time, and the ROS 1 walker for its loads.
//
// PERF NOTE: everything here is inlined into its callers. With a byte order
// or an alignment that is a constant at the call (a plan's rules, a 4-byte
// length word), the swap and the rounding fold away, so a plan's read of a
// string is one rounding, two comparisons and one load. A read that fails
// leaves the position where it was and says nothing more: the event walker
// works out what was missing on its cold path, a plan hands the payload to
// the walker.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "brindle/decode/schema/model.hpp"  // ByteView

namespace brindle {

// The unsigned integer of `size` bytes (2, 4 or 8).
template <std::size_t Size>
using WireWord = std::conditional_t<Size == 2, std::uint16_t,
                                    std::conditional_t<Size == 4, std::uint32_t, std::uint64_t>>;

// The value of type `T` (2, 4 or 8 bytes, any trivially copyable type) at `p`,
// written in little-endian order when `little`, else big-endian.
template <class T>
[[gnu::always_inline]] inline T load_wire(const std::uint8_t* p, bool little) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  using U = WireWord<sizeof(T)>;
  U raw;
  std::memcpy(&raw, p, sizeof raw);
  if (little != (std::endian::native == std::endian::little)) raw = std::byteswap(raw);
  T out;
  std::memcpy(&out, &raw, sizeof out);
  return out;
}

// `pos` rounded up to a multiple of `a` (a power of two), counted from the
// cursor's origin.
[[gnu::always_inline]] constexpr std::size_t align_up(std::size_t pos, std::size_t a) {
  return (pos + a - 1) & ~(a - 1);
}

// A borrowed byte slice and a position in it; position 0 is the origin that
// alignment counts from, so a body read through a cursor of its own (a
// DHEADER body) aligns from its first byte and cannot read past its end.
// The position never passes `size`.
struct ByteCursor {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;

  std::size_t left() const { return size - pos; }
  // Whether `n` items of at least `least` bytes each can lie in what is left
  // (a multiplication checked for overflow rather than a division).
  bool holds(std::uint64_t n, std::uint64_t least) const {
    std::uint64_t bytes;
    return !__builtin_mul_overflow(n, least, &bytes) && bytes <= left();
  }

  // Advances to the next multiple of `a`; the padding must be there, its
  // bytes are never inspected.
  [[gnu::always_inline]] bool align(std::size_t a) {
    const std::size_t p = align_up(pos, a);
    if (p > size) [[unlikely]] return false;
    pos = p;
    return true;
  }

  [[gnu::always_inline]] bool skip(std::uint64_t n) {
    if (n > left()) [[unlikely]] return false;
    pos += n;
    return true;
  }

  [[gnu::always_inline]] bool take(std::uint64_t n, ByteView& out) {
    if (n > left()) [[unlikely]] return false;
    out = ByteView(data + pos, n);
    pos += n;
    return true;
  }

  // A value of type `T` aligned to `a`, in byte order `little`.
  template <class T>
  [[gnu::always_inline]] bool read(T& out, std::size_t a, bool little) {
    const std::size_t at = align_up(pos, a);
    // The padding (below `a`) and the value against what is left: one
    // comparison, and with nothing to align (a == 1) the plain bound.
    if ((at - pos) + sizeof(T) > left()) [[unlikely]] return false;
    out = load_wire<T>(data + at, little);
    pos = at + sizeof(T);
    return true;
  }

  // A 4-byte length (aligned to `a`, 4 or 1) and the bytes it counts, which
  // become `body`; the position ends after them. Strings and DHEADERs are
  // written so.
  [[gnu::always_inline]] bool counted(ByteView& body, std::size_t a, bool little) {
    const std::size_t at = align_up(pos, a);
    if ((at - pos) + 4 > left()) [[unlikely]] return false;
    const std::uint32_t len = load_wire<std::uint32_t>(data + at, little);
    // at + 4 <= size: what is left after the length cannot underflow.
    if (len > size - at - 4) [[unlikely]] return false;
    body = ByteView(data + at + 4, len);
    pos = at + 4 + len;
    return true;
  }
};

}  // namespace brindle
