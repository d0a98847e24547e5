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

// "type nesting exceeds the limit of 256 levels"
DecodeError depth_error();
// "element count {count} exceeds what the remaining {remaining} bytes can hold"
DecodeError count_error(std::uint64_t count, std::uint64_t remaining);

}  // namespace brindle
