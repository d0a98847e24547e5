// The reads a plan run makes: a cursor over the payload (or over a DHEADER
// body, with its own origin) and the wire rules it is read under.
//
// Reads return false where the bytes are not there; a run then stops and the
// walker decodes the payload (see plan.hpp), so nothing here words an error.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "brindle/decode/plan/plan.hpp"
#include "brindle/text.hpp"

namespace brindle::plan {

struct Cursor {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;  // from `data`, the origin alignment counts from

  std::size_t left() const { return size - pos; }
  // Whether `n` items of at least `least` bytes each can lie in what is left
  // (a multiplication checked for overflow rather than a division).
  bool holds(std::uint64_t n, std::uint64_t least) const {
    std::uint64_t bytes;
    return !__builtin_mul_overflow(n, least, &bytes) && bytes <= left();
  }
};

// The wire rules a runner is instantiated for.
template <bool Little, bool Cdr>
struct WireRules {
  static constexpr bool little = Little;
  // CDR: aligned reads, bool bytes other than 0 and 1 refused, a string's
  // final NUL dropped. ROS 1: none of these.
  static constexpr bool cdr = Cdr;
};
using Ros1Rules = WireRules<true, false>;
using CdrLittle = WireRules<true, true>;
using CdrBig = WireRules<false, true>;

template <class W>
struct Wire {
  template <class T>
  [[gnu::always_inline]] static T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (W::little != (std::endian::native == std::endian::little)) {
      v = std::byteswap(v);
    }
    return v;
  }

  // Aligns to `a` (a power of two); the padding must be there.
  [[gnu::always_inline]] static bool align(Cursor& cur, std::size_t a) {
    if constexpr (!W::cdr) return true;
    const std::size_t p = (cur.pos + a - 1) & ~(a - 1);
    if (p > cur.size) return false;
    cur.pos = p;
    return true;
  }

  [[gnu::always_inline]] static bool read_u32(Cursor& cur, std::uint32_t& out) {
    if (!align(cur, 4) || cur.left() < 4) return false;
    out = load<std::uint32_t>(cur.data + cur.pos);
    cur.pos += 4;
    return true;
  }

  // The element count of an array op: fixed, or read from the wire.
  [[gnu::always_inline]] static bool count_of(const Op& op, Cursor& cur, std::uint64_t& n) {
    if (!(op.flags & kSequence)) {
      n = op.count;
      return true;
    }
    std::uint32_t c;
    if (!read_u32(cur, c)) return false;
    n = c;
    return true;
  }

  // A DHEADER and the body it announces as a cursor of its own; `cur` moves
  // past the body.
  static bool dheader_body(Cursor& cur, Cursor& body) {
    std::uint32_t len;
    if (!read_u32(cur, len) || len > cur.left()) return false;
    body = Cursor{cur.data + cur.pos, len, 0};
    cur.pos += len;
    return true;
  }

  // A length-prefixed block (a string, a DHEADER body) passed over.
  [[gnu::always_inline]] static bool skip_counted(Cursor& cur) {
    std::uint32_t len;
    if (!read_u32(cur, len) || len > cur.left()) return false;
    cur.pos += len;
    return true;
  }

  // `n` length-prefixed blocks in a row (strings passed over), with the
  // position kept in a register.
  static bool skip_counted_row(Cursor& cur, std::uint64_t n) {
    const std::uint8_t* const data = cur.data;
    const std::size_t size = cur.size;
    std::size_t pos = cur.pos;
    for (; n != 0; --n) {
      if constexpr (W::cdr) pos = (pos + 3) & ~std::size_t{3};
      // pos stays below size + 4 + 2^32: nothing here overflows.
      if (pos + 4 > size) return false;
      pos += 4 + std::size_t{load<std::uint32_t>(data + pos)};
      if (pos > size) return false;
    }
    cur.pos = pos;
    return true;
  }

  // A string's bytes as the walkers deliver them: CDR drops one final NUL.
  [[gnu::always_inline]] static bool read_raw_text(Cursor& cur, std::string_view& out) {
    std::uint32_t len;
    if (!read_u32(cur, len) || len > cur.left()) return false;
    std::size_t n = len;
    const auto* p = reinterpret_cast<const char*>(cur.data + cur.pos);
    cur.pos += len;
    if constexpr (W::cdr) {
      if (n > 0 && p[n - 1] == 0) --n;
    }
    out = std::string_view(p, n);
    return true;
  }

  // Where run `r` starts on `cur` (`base`) and which of its variants lies
  // there; false when the run does not fit.
  [[gnu::always_inline]] static bool place_run(const Plan& plan, const Run& r, const Cursor& cur,
                                               std::size_t& base, std::uint32_t& variant) {
    std::size_t v = 0;
    base = cur.pos;
    if constexpr (W::cdr) {
      base = (base + r.first_align - 1) & ~std::size_t{r.first_align - 1u};
      v = (base & (r.max_align - 1u)) >> r.first_shift;
    }
    variant = r.first_variant + static_cast<std::uint32_t>(v);
    return base <= cur.size && plan.variants[variant].size <= cur.size - base;
  }

  // The offsets of run `r`'s leaves for `variant`.
  static const std::uint32_t* run_offsets(const Plan& plan, const Run& r, std::uint32_t variant) {
    return plan.offsets.data() + r.first_offset + (variant - r.first_variant) * r.leaf_count;
  }
};

}  // namespace brindle::plan
