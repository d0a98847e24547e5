// Unions. The grammar never sees one: a text pass rewrites every union into a
// structure whose first member is a synthetic discriminator, recording each
// arm's case labels on the way; once the structure's fields are built, the
// labels become its arm table (UnionLayout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brindle/decode/schema/model.hpp"

namespace brindle::idl {

class Registry;
class ConstantEvaluator;

// The member name the rewrite gives the discriminator; the builder recognises
// a union by it and names the field kDiscriminatorField.
inline constexpr std::string_view kDiscriminatorMember = "__quorix_union_discriminator";
inline constexpr std::string_view kDiscriminatorField = "$discriminator";

// One member of a union as written.
struct ArmSpec {
  std::string name;
  std::vector<std::string> case_labels;  // trimmed, in order
  bool is_default = false;
};

// One union as written.
struct UnionSpec {
  std::string switch_type;  // the text between the switch parentheses, trimmed
  std::vector<ArmSpec> arm_specs;
};

// Bare union name -> its `UnionSpec`; a later union replaces an earlier
// one of the same bare name.
using UnionSpecs = std::unordered_map<std::string, UnionSpec>;

struct UnionRewrite {
  std::string text;
  UnionSpecs specs;
};

// Rewrites every union definition of `text` into a structure definition
// "struct Name { SwitchType __quorix_union_discriminator; members };" with the
// case labels removed, and records the labels.
UnionRewrite rewrite_unions(std::string_view text);

// Scans from `start` to the first ":" that is not part of "::": the label text
// before it and the position just after it; without one, the rest of the text
// and its end.
std::pair<std::string_view, std::size_t> read_to_single_colon(std::string_view text,
                                                              std::size_t start);

// The arms of one union body, in order.
std::vector<ArmSpec> read_arms(std::string_view body);

// The value of one case label of a union switching on `switch_type`: an
// integer in any radix, TRUE/FALSE, or an enumerator (through its value table,
// else its ordinal). Nothing for labels that cannot be evaluated.
std::optional<std::int64_t> eval_case_label(std::string_view label, std::string_view switch_type,
                                            const Registry& registry);

// The arm table of the union registered under `key` whose fields are built;
// nothing when the union has no `UnionSpec`, when its first field is not
// the discriminator, or when no label and no default arm is usable. A label
// that is none of the above is evaluated as a constant expression (a
// character literal, a declared constant, arithmetic) in the union's scope
// when `constants` is given: dropping it would read the wrong arm.
std::optional<UnionLayout> build_union_layout(std::string_view key,
                                              const std::vector<FieldLayout>& fields,
                                              const Registry& registry,
                                              ConstantEvaluator* constants = nullptr);

}  // namespace brindle::idl
