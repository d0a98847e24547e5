// Bounds every wire walker keeps, and the errors that report them, so that
// both walkers refuse the same inputs in the same words.
#pragma once

#include <cstdint>

#include "brindle/error.hpp"

namespace brindle {

// Nesting deeper than this (structures within structures, array levels) is
// refused: a type that contains itself without an intervening sequence would
// otherwise recurse until the stack overflows.
inline constexpr unsigned kMaxDepth = 256;

// Elements that occupy no bytes (a structure without members, or any element
// once a tolerant walk has run out of payload) would let a large count drive
// billions of events and Python objects from a tiny payload. A count may
// exceed the bytes left by at most this much when its elements turn out to
// take none; real messages never come near it (it would take more than 4096
// such elements beyond the payload's length in one array).
inline constexpr std::uint64_t kEmptyElementMargin = 4096;

// The work one walk may do without consuming payload, across all levels.
// Each array level checks its own count against the bytes left, but a
// structure holding a fixed array of structures holding another, or a tree
// of single nested structures, multiplies across levels: a few hundred bytes
// of schema would build millions of values from an empty payload. So the
// structures (charged one unit plus one per member) and array elements a
// walk produces without moving past a single byte are counted over the
// whole walk and may not exceed the payload's length plus
// kEmptyElementMargin. Real messages, whose values take bytes, never come
// near it.
class FreeWork {
 public:
  explicit FreeWork(std::uint64_t payload_size) : left_(payload_size + kEmptyElementMargin) {}

  // Charges `units`; false once the walk has done more than it may.
  [[nodiscard]] bool spend(std::uint64_t units) {
    spent_ += units;
    if (units > left_) {
      left_ = 0;
      return false;
    }
    left_ -= units;
    return true;
  }
  std::uint64_t spent() const { return spent_; }

 private:
  std::uint64_t left_;
  std::uint64_t spent_ = 0;
};

// "type nesting exceeds the limit of 256 levels"
DecodeError depth_error();
// "element count {count} exceeds what the remaining {remaining} bytes can hold"
DecodeError count_error(std::uint64_t count, std::uint64_t remaining);

}  // namespace brindle
