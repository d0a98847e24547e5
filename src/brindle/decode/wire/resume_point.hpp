// Where a walk over a message's root may begin other than at its start.
//
// A decode plan that stops partway (a payload it does not expect, a builder
// that failed) has already built the root's earlier members; the walker then
// takes over from the root member the plan was reading, at the offset that
// member began, instead of decoding the whole payload again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brindle {

struct ResumePoint {
  // Index of the root member to begin with, in declaration order.
  std::uint32_t member = 0;
  // Where that member begins: bytes from the start of the root's body (a
  // CDR payload after its encapsulation header and, for a delimited root,
  // its DHEADER; a ROS 1 payload from its first byte).
  std::size_t offset = 0;

  constexpr bool at_start() const { return member == 0 && offset == 0; }
};

}  // namespace brindle
