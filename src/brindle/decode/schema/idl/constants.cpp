/*
 * Evaluates IDL constant expressions, stored as postfix steps, on a stack of 128-bit integers.
 * Every intermediate value must lie between the lowest signed and the highest unsigned 64-bit
 * value, so both kinds of result fit. A named constant goes through constant(), which finds its
 * definition by IDL scoping, evaluates it one level deeper from the scope it is declared in, and
 * keeps the value per definition. Any unreadable, out-of-range or malformed step gives nothing
 * rather than a partial value.
 */
#include "brindle/decode/schema/idl/constants.hpp"

#include <vector>

namespace brindle::idl {

namespace {

constexpr __int128 kLowest = -(static_cast<__int128>(1) << 63);
constexpr __int128 kHighest = (static_cast<__int128>(1) << 64) - 1;

bool in_range(__int128 v) { return v >= kLowest && v <= kHighest; }

std::optional<__int128> decimal(std::string_view digits) {
  // Twenty digits stay far inside 128 bits, so the loop cannot overflow; in_range rejects
  // 18446744073709551616 and above. Empty text gives nothing.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  __int128 v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return in_range(v) ? std::optional<__int128>(v) : std::nullopt;
}

std::optional<__int128> apply(char op, __int128 a, __int128 b) {
  __int128 r = 0;
  switch (op) {
    case '+': r = a + b; break;
    case '-': r = a - b; break;
    case '*':
      // Operands of 65 bits may multiply past 128: such a value is out of
      // range anyway.
      if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
      break;
    case '/':
      if (b == 0) return std::nullopt;
      r = a / b;
      break;
    case '%':
      if (b == 0) return std::nullopt;
      r = a % b;
      break;
    case '<':
      // Left shift is done as multiplication by 2^b so overflow is caught: 4 << 63 is 2^65, out of
      // range.
      if (b < 0 || b > 63) return std::nullopt;
      if (__builtin_mul_overflow(a, static_cast<__int128>(1) << static_cast<int>(b), &r)) {
        return std::nullopt;
      }
      break;
    case '>':
      if (b < 0 || b > 63) return std::nullopt;
      // A negative value shifts arithmetically: -8 >> 1 is -4.
      r = a >> static_cast<int>(b);
      break;
    case '&': r = a & b; break;
    case '|': r = a | b; break;
    case '^': r = a ^ b; break;
    default: return std::nullopt;
  }
  return in_range(r) ? std::optional<__int128>(r) : std::nullopt;
}

}  // namespace

std::optional<__int128> ConstantEvaluator::evaluate(const ConstExpr& expression,
                                                    std::string_view scope) {
  return evaluate_at(expression, scope, 0);
}

std::optional<std::uint64_t> ConstantEvaluator::evaluate_unsigned(const ConstExpr& expression,
                                                                  std::string_view scope) {
  const std::optional<__int128> v = evaluate(expression, scope);
  // A negative value gives nothing rather than wrapping: -1 does not become 2^64-1.
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

std::optional<__int128> ConstantEvaluator::evaluate_at(const ConstExpr& expression,
                                                       std::string_view scope, unsigned depth) {
  // Steps "2 3 *" push 2 and 3, then replace them with 6.
  std::vector<__int128> stack;
  for (const ExprStep& step : expression.steps) {
    switch (step.kind) {
      case ExprStep::Kind::Integer: {
        const std::optional<__int128> v = decimal(step.text);
        if (!v) return std::nullopt;
        stack.push_back(*v);
        break;
      }
      case ExprStep::Kind::Character: stack.push_back(step.value); break;
      case ExprStep::Kind::Name: {
        const std::optional<__int128> v = constant(step.name, scope, depth);
        if (!v) return std::nullopt;
        stack.push_back(*v);
        break;
      }
      case ExprStep::Kind::Other: return std::nullopt;
      case ExprStep::Kind::Unary: {
        if (stack.empty()) return std::nullopt;
        __int128& v = stack.back();
        // Any other unary operator leaves the value as it is. Negating 2^64-1 leaves the range, so
        // nothing.
        if (step.op == '-') {
          v = -v;
        } else if (step.op == '~') {
          v = ~v;
        }
        if (!in_range(v)) return std::nullopt;
        break;
      }
      case ExprStep::Kind::Binary: {
        if (stack.size() < 2) return std::nullopt;
        // The top of the stack is the right operand: "10 3 -" gives 7, not -7.
        const __int128 b = stack.back();
        stack.pop_back();
        const std::optional<__int128> r = apply(step.op, stack.back(), b);
        if (!r) return std::nullopt;
        stack.back() = *r;
        break;
      }
    }
  }
  // An empty expression or leftover operands give nothing.
  if (stack.size() != 1) return std::nullopt;
  return stack.back();
}

std::optional<__int128> ConstantEvaluator::constant(const ScopedName& name,
                                                    std::string_view scope, unsigned depth) {
  // Bounds chains of constants, including ones that name each other in a cycle.
  if (depth >= kMaxConstantDepth) return std::nullopt;
  const std::string reference = name.joined();
  // IDL scoping: the innermost enclosing scope that declares the name, then
  // the unique-suffix rule every other lookup uses.
  std::optional<std::pair<std::string_view, const ConstExpr* const*>> found;
  // An absolute name ("::N") is looked up from the top only.
  for (std::string_view s = name.absolute ? std::string_view() : scope;; s = scope_of(s)) {
    lookup_bytes_ += s.size() + 2 + reference.size();
    if (lookup_bytes_ > kConstantLookupBudget) return std::nullopt;
    const std::string key = s.empty() ? reference : std::string(s) + "::" + reference;
    if ((found = registry_.const_defs.find_entry(key))) break;
    if (s.empty()) break;
  }
  if (!found && !name.absolute) {
    const SuffixIndex::Match match = registry_.const_defs.find_by_suffix(reference);
    // A suffix is used only when exactly one constant has it.
    if (match.other == nullptr) found = registry_.const_defs.entry_of(match.key);
  }
  if (!found) return std::nullopt;
  const ConstExpr* definition = *found->second;
  if (const auto it = values_.find(definition); it != values_.end()) return it->second;
  // Names inside the definition resolve from where the constant is declared, not from where it is
  // used.
  const std::optional<__int128> v = evaluate_at(*definition, scope_of(found->first), depth + 1);
  // A value cut short by the depth bound is not kept: from a shallower
  // start the same constant may evaluate.
  if (v || depth == 0) values_.emplace(definition, v);
  return v;
}

}  // namespace brindle::idl
