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
#include "brindle/decode/wire/byte_cursor.hpp"
#include "brindle/text.hpp"

namespace brindle::plan {

// The byte cursor every CDR and ROS 1 read goes through (see
// wire/byte_cursor.hpp); a plan's is a copy of a few words, kept in
// registers where it can be.
using Cursor = ByteCursor;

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
    return load_wire<T>(p, W::little);
  }

  // Aligns to `a` (a power of two); the padding must be there.
  [[gnu::always_inline]] static bool align(Cursor& cur, std::size_t a) {
    if constexpr (!W::cdr) return true;
    return cur.align(a);
  }

  // A length word: aligned to 4 under CDR, packed under ROS 1.
  static constexpr std::size_t kCountAlign = W::cdr ? 4 : 1;

  [[gnu::always_inline]] static bool read_u32(Cursor& cur, std::uint32_t& out) {
    return cur.read(out, kCountAlign, W::little);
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
    ByteView bytes;
    if (!cur.counted(bytes, kCountAlign, W::little)) return false;
    body = Cursor{bytes.data(), bytes.size(), 0};
    return true;
  }

  // A length-prefixed block (a string, a DHEADER body) passed over.
  [[gnu::always_inline]] static bool skip_counted(Cursor& cur) {
    ByteView bytes;
    return cur.counted(bytes, kCountAlign, W::little);
  }

  // `n` length-prefixed blocks in a row (strings passed over), with the
  // position kept in a register.
  static bool skip_counted_row(Cursor& cur, std::uint64_t n) {
    const std::uint8_t* const data = cur.data;
    const std::size_t size = cur.size;
    std::size_t pos = cur.pos;
    for (; n != 0; --n) {
      pos = align_up(pos, kCountAlign);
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
    ByteView bytes;
    if (!cur.counted(bytes, kCountAlign, W::little)) return false;
    std::size_t n = bytes.size();
    const auto* p = reinterpret_cast<const char*>(bytes.data());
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
      base = align_up(base, r.first_align);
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
