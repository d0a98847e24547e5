/*
 * Builds the errors that walkers return when nesting passes kMaxDepth or when an element count
 * cannot fit in the remaining payload.
 */
#include "brindle/decode/wire/walk_limits.hpp"

#include "brindle/text.hpp"

namespace brindle {

DecodeError depth_error() {
  return DecodeError::decode(cat("type nesting exceeds the limit of ", kMaxDepth, " levels"));
}

DecodeError count_error(std::uint64_t count, std::uint64_t remaining) {
  return DecodeError::decode(
      cat("element count ", count, " exceeds what the remaining ", remaining, " bytes can hold"));
}

}  // namespace brindle
