/*
 * Turns IDL unions into plain structs the grammar can read, then turns their case labels into arm
 * tables. rewrite_unions runs over the raw text: for each union it records a UnionSpec (switch
 * type plus the arms from read_arms) and emits a struct whose first member is the discriminator,
 * followed by the body with its labels stripped. Later, once fields are laid out,
 * build_union_layout finds the registry's spec by the key's last scope component. It values each
 * label through EnumeratorSource, or the constant evaluator as a fallback, and returns an indexed
 * UnionLayout. eval_case_label values one label the same way.
 */
#include "brindle/decode/schema/idl/unions.hpp"

#include "brindle/decode/schema/idl/constants.hpp"
#include "brindle/decode/schema/idl/grammar.hpp"
#include "brindle/decode/schema/idl/registry.hpp"
#include "brindle/decode/schema/idl/scan.hpp"
#include "brindle/text.hpp"

namespace brindle::idl {

// Returns the text from start up to the first lone colon and the position just after it, stepping
// over "::" so a label such as "Mod::RED" stays whole. Without a lone colon it returns the rest of
// the text and text.size().
std::pair<std::string_view, std::size_t> read_to_single_colon(std::string_view text,
                                                              std::size_t start) {
  std::size_t i = start;
  while (i < text.size()) {
    if (text[i] == ':') {
      if (i + 1 < text.size() && text[i + 1] == ':') {
        i += 2;
        continue;
      }
      return {text.substr(start, i - start), i + 1};
    }
    ++i;
  }
  // std::min keeps substr from throwing when start lies past the end; the result is then empty.
  return {text.substr(std::min(start, text.size())), text.size()};
}

// Labels accumulate until the next declaration, which ends at ';' and takes all of them. For
// example, "case 1: case 2: long a; default: string s;" gives {a, [1, 2], false} and {s, [],
// true}. Labels before a declaration that yields no name are dropped along with it.
std::vector<ArmSpec> read_arms(std::string_view body) {
  std::vector<ArmSpec> arms;
  std::vector<std::string> pending_labels;
  bool pending_default = false;
  std::size_t pos = 0;
  while (true) {
    pos = skip_blanks(body, pos);
    if (pos >= body.size()) break;
    if (keyword_at(body, pos, "case")) {
      const auto [label, next] = read_to_single_colon(body, pos + 4);
      const std::string_view t = trim(label);
      if (!t.empty()) pending_labels.emplace_back(t);
      pos = next;
    } else if (keyword_at(body, pos, "default")) {
      pos = read_to_single_colon(body, pos + 7).second;
      pending_default = true;
    } else {
      const std::size_t semi = body.find(';', pos);
      const std::size_t end = semi == std::string_view::npos ? body.size() : semi;
      std::string_view decl = body.substr(pos, end - pos);
      // Cutting at '[' and '=' leaves the declarator name as the last identifier, so "long a[4]"
      // names a, not 4.
      decl = decl.substr(0, decl.find('['));
      decl = decl.substr(0, decl.find('='));
      const std::string_view name = last_ident_run(trim(decl));
      if (!name.empty()) {
        arms.push_back(ArmSpec{std::string(name), std::move(pending_labels), pending_default});
      }
      // pending_labels may have been moved from just above; clear() gives it a defined empty state
      // before reuse.
      pending_labels.clear();
      pending_default = false;
      pos = semi == std::string_view::npos ? body.size() : semi + 1;
    }
  }
  return arms;
}

namespace {

// The body with every case and default label removed.
std::string strip_labels(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t keyword = 0;
    if (keyword_at(body, i, "case")) {
      keyword = 4;
    } else if (keyword_at(body, i, "default")) {
      keyword = 7;
    }
    if (keyword != 0) {
      i = read_to_single_colon(body, i + keyword).second;
    } else {
      out.push_back(body[i++]);
    }
  }
  return out;
}

}  // namespace

// Copies text outside unions unchanged and replaces each union, through its closing brace and an
// optional ';', with the rewritten struct. Specs are stored only for named unions.
UnionRewrite rewrite_unions(std::string_view text) {
  UnionRewrite result;
  std::string& out = result.text;
  out.reserve(text.size() + 64);
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find("union", pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    // The substring search also hits "union" inside longer words; those hits are copied through
    // and the search resumes after them.
    if (!keyword_at(text, at, "union")) {
      out.append(text.substr(pos, at + 5 - pos));
      pos = at + 5;
      continue;
    }
    out.append(text.substr(pos, at - pos));
    const std::size_t name_at = skip_blanks(text, at + 5);
    const std::string_view name = ident_run_at(text, name_at);
    const std::size_t after_name = name_at + name.size();

    // A forward declaration ("union Name;") has no switch clause or body of
    // its own; reading on to the next union's would swallow everything
    // between the two. It stays as written, and the grammar passes it over.
    if (const std::size_t next = skip_blanks(text, after_name);
        !name.empty() && next < text.size() && text[next] == ';') {
      out.append(text.substr(at, next + 1 - at));
      pos = next + 1;
      continue;
    }

    // The switch type is the first parenthesised text after the name. The brace search starts
    // after its closing parenthesis, and an unmatched bracket runs to the end of the text.
    std::string_view switch_type;
    std::size_t body_search = text.size();
    if (const std::size_t open = text.find('(', after_name); open != std::string_view::npos) {
      const std::size_t close = match_bracket(text, open, '(', ')');
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      switch_type = trim(text.substr(open + 1, end - open - 1));
      body_search = close == std::string_view::npos ? text.size() : close + 1;
    }
    std::string_view body;
    std::size_t after = text.size();
    if (const std::size_t open = text.find('{', body_search); open != std::string_view::npos) {
      const std::size_t close = match_bracket(text, open, '{', '}');
      const std::size_t end = close == std::string_view::npos ? text.size() : close;
      body = text.substr(open + 1, end - open - 1);
      after = close == std::string_view::npos ? text.size() : close + 1;
    }
    if (!name.empty()) {
      result.specs[std::string(name)] = UnionSpec{std::string(switch_type), read_arms(body)};
    }
    const std::string members = strip_labels(body);
    if (!switch_type.empty()) {
      // For example, "union U switch (long) { case 1: short a; }" becomes a struct U holding a
      // long member named kDiscriminatorMember, then " short a;".
      out.append(cat("struct ", name, " { ", switch_type, " ", kDiscriminatorMember, "; ", members,
                     " };"));
    } else {
      out.append(cat("struct ", name, " { ", members, " };"));
    }
    pos = skip_blanks(text, after);
    // The emitted struct already ends in ';', so one that follows the union's brace is consumed
    // rather than copied.
    if (pos < text.size() && text[pos] == ';') ++pos;
  }
  return result;
}

namespace {

// A signed 64-bit number in `base`: an optional sign, then at least one digit.
std::optional<std::int64_t> parse_signed(std::string_view text, unsigned base) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (const char c : text) {
    const unsigned digit = digit_value(c);
    if (digit >= base || value > (limit - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  // Negating in unsigned arithmetic maps 2^63 onto INT64_MIN without signed overflow.
  return static_cast<std::int64_t>(negative ? 0 - value : value);
}

// Takes an optional '-' (blanks may follow it), then a 0x, 0o or 0b prefix in either case, then
// parse_signed, which may take a sign of its own. "- 0b101" gives −5 and "07" stays decimal 7. A
// bare "0x" leaves nothing and fails.
std::optional<std::int64_t> parse_integer_label(std::string_view t) {
  bool negate = false;
  if (t.starts_with('-')) {
    negate = true;
    t = trim_start(t.substr(1));
  }
  unsigned base = 10;
  if (t.size() >= 2 && t[0] == '0') {
    switch (t[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) t.remove_prefix(2);
  }
  const std::optional<std::int64_t> v = parse_signed(t, base);
  if (!v) return std::nullopt;
  // Wrapping: "--9223372036854775808" cannot be written otherwise.
  return negate ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(*v)) : *v;
}

// The type a switch type names once the typedefs in between are followed
// (a few deep at most: a chain longer than that, or a cycle, stops where it
// is): labels of a union switching on a typedef of an enumeration are that
// enumeration's enumerators.
std::string through_typedefs(std::string name, const Registry& registry) {
  constexpr int kMaxTypedefHops = 16;
  for (int hop = 0; hop < kMaxTypedefHops; ++hop) {
    const auto found = registry.find_typedef(name);
    if (!found) break;
    const TypedefEntry& entry = *found->second;
    const TypeSpec& target = entry.definition->type;
    // The walk stops at a typedef whose target is not a scoped name or whose declarator has array
    // dimensions, and returns the name reached so far.
    if (target.kind != TypeSpec::Kind::Scoped ||
        !entry.definition->declarators[entry.declarator].dims.empty()) {
      break;
    }
    name = normalize_name(target.name.joined());
  }
  return name;
}

// What an enumerator label of one union is looked up in, found once per
// union: its switch type's value table, else its enumeration.
struct EnumeratorSource {
  const EnumValueTable* table = nullptr;
  const EnumDef* definition = nullptr;

  // The value table, looked up by the resolved type's last scope component, wins. Only when it is
  // absent or null is the enumeration definition looked up by full name. With neither found,
  // enumerator labels get no value.
  EnumeratorSource(std::string_view switch_type, const Registry& registry) {
    const std::string disc = through_typedefs(normalize_name(switch_type), registry);
    const auto it = registry.enum_value_tables.find(std::string(last_scope_component(disc)));
    if (it != registry.enum_value_tables.end() && it->second) {
      table = &*it->second;
    } else {
      definition = registry.find_enum(disc);
    }
  }

  // Tries an integer literal first, then TRUE/FALSE (all caps or all lower case) as 1/0. After
  // that it treats the label's last scope component as an enumerator: its index in the table, else
  // its ordinal in the definition.
  std::optional<std::int64_t> value_of(std::string_view label) const {
    const std::string_view t = trim(label);
    if (const std::optional<std::int64_t> v = parse_integer_label(t)) return v;
    if (t == "FALSE" || t == "false") return 0;
    if (t == "TRUE" || t == "true") return 1;
    const std::string_view name = last_scope_component(t);
    if (table != nullptr) {
      const std::optional<std::uint64_t> v = table->index_of(name);
      return v ? std::optional<std::int64_t>(static_cast<std::int64_t>(*v)) : std::nullopt;
    }
    if (definition == nullptr) return std::nullopt;
    const std::optional<std::size_t> ordinal = definition->ordinal_of(name);
    return ordinal ? std::optional<std::int64_t>(static_cast<std::int64_t>(*ordinal)) : std::nullopt;
  }
};

}  // namespace

std::optional<std::int64_t> eval_case_label(std::string_view label, std::string_view switch_type,
                                            const Registry& registry) {
  // Resolves the switch type afresh on each call; build_union_layout resolves it once per union
  // instead.
  return EnumeratorSource(switch_type, registry).value_of(label);
}

std::optional<UnionLayout> build_union_layout(std::string_view key,
                                              const std::vector<FieldLayout>& fields,
                                              const Registry& registry,
                                              ConstantEvaluator* constants) {
  const auto spec_it = registry.union_specs.find(std::string(last_scope_component(key)));
  if (spec_it == registry.union_specs.end()) return std::nullopt;
  // The walkers read field 0 as the discriminator. When its type did not
  // resolve, field 0 is an arm (or there are no fields): no arm table then,
  // so the union is passed over rather than read from the wrong member.
  if (fields.empty() || fields[0].name != kDiscriminatorField) return std::nullopt;

  // try_emplace keeps the first index of a repeated name, so an arm resolves to the earliest field
  // so named.
  std::unordered_map<std::string_view, std::size_t> first_field;
  for (std::size_t i = 0; i < fields.size(); ++i) first_field.try_emplace(fields[i].name, i);

  const UnionSpec& spec = spec_it->second;
  const EnumeratorSource enumerators(spec.switch_type, registry);
  UnionLayout layout;
  for (const ArmSpec& arm : spec.arm_specs) {
    const auto field = first_field.find(arm.name);
    // An arm whose name matches no field adds neither labels nor a default.
    if (field == first_field.end()) continue;
    if (arm.is_default) layout.default_arm = field->second;
    for (const std::string& label : arm.case_labels) {
      std::optional<std::int64_t> v = enumerators.value_of(label);
      // A label the enumerator source cannot value is parsed as a constant expression and
      // evaluated in the key's scope, when an evaluator is given. A label neither way values is
      // dropped.
      if (!v && constants != nullptr) {
        if (const std::optional<ConstExpr> e = parse_const_expr(label)) {
          // A value of 2^63 or more is an unsigned discriminator's: its bits
          // as a signed label, as the walkers compare them.
          if (const std::optional<__int128> c = constants->evaluate(*e, scope_of(key))) {
            // For instance an evaluated 2^64−1 keeps its low 64 bits and becomes the label −1.
            v = static_cast<std::int64_t>(static_cast<std::uint64_t>(*c));
          }
        }
      }
      if (v) layout.arms.push_back(UnionArm{*v, field->second});
    }
  }
  // A union with no valued label and no default gets no layout.
  if (layout.arms.empty() && !layout.default_arm) return std::nullopt;
  // Indexing after every arm is in lets select binary-search; of equal labels the first arm in
  // declaration order wins.
  layout.index_arms();
  return layout;
}

}  // namespace brindle::idl
