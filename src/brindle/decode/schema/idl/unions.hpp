// Unions. A union becomes a StructLayout whose first field is the
// discriminator and whose arm table (UnionLayout) maps case labels to the
// other fields.
#pragma once

#include <string_view>

namespace brindle::idl {

// The name of a union's discriminator field (no member can be called so).
inline constexpr std::string_view kDiscriminatorField = "$discriminator";

}  // namespace brindle::idl
