// Values of integer constant expressions: literals, the constants a schema
// declares (found by IDL's scoping rule from where the expression is
// written), and the arithmetic between them. Used where a literal is
// expected but a constant is written (array dimensions, member ids, case
// labels): leaving such a dimension out would read one value where the
// payload holds many, and misread every member after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "brindle/decode/schema/idl/ast.hpp"
#include "brindle/decode/schema/idl/registry.hpp"

namespace brindle::idl {

// Constants naming constants are followed this deep at most (a cycle among
// them included); deeper, the value is unknown.
inline constexpr unsigned kMaxConstantDepth = 64;

// Bytes of scoped names built while looking constants up, for one schema: a
// name is tried in every enclosing scope, so deep scopes with long names and
// many references would otherwise cost their product. Real schemas use a
// few kilobytes; beyond the budget, constants are unknown.
inline constexpr std::size_t kConstantLookupBudget = std::size_t{64} << 20;

class ConstantEvaluator {
 public:
  explicit ConstantEvaluator(const Registry& registry) : registry_(registry) {}

  // The value of `expression` written in `scope` (module names joined by
  // "::", empty at the top), when it is an integer that fits in 64 bits,
  // signed or unsigned; nothing for anything else (a real or a string, an
  // unknown name, division by zero, a result out of range).
  std::optional<__int128> evaluate(const ConstExpr& expression, std::string_view scope);

  // The same when the value is not negative.
  std::optional<std::uint64_t> evaluate_unsigned(const ConstExpr& expression,
                                                 std::string_view scope);

 private:
  std::optional<__int128> evaluate_at(const ConstExpr& expression, std::string_view scope,
                                      unsigned depth);
  std::optional<__int128> constant(const ScopedName& name, std::string_view scope, unsigned depth);

  const Registry& registry_;
  // Values of the declared constants already evaluated.
  std::unordered_map<const ConstExpr*, std::optional<__int128>> values_;
  std::size_t lookup_bytes_ = 0;
};

}  // namespace brindle::idl
