/*
 * Files the definitions of a parsed IDL schema under their scoped names and answers name lookups.
 * collect walks modules recursively, keeping the current scope and its joined length. Each struct,
 * union, enum, bitmask, bitset, typedef declarator and constant gets a key from key_for, which
 * charges it against kRegistryKeyBudget, and is then filed through file_type or into const_defs.
 * find_type tries a reference in each enclosing scope from the innermost out, then by the
 * unique-suffix rule through the SuffixIndex that ScopedMap rebuilds after inserts. Lookups and
 * line numbers write mutable scratch state, so even const calls modify the registry.
 */
#include "brindle/decode/schema/idl/registry.hpp"

#include <algorithm>

#include "brindle/decode/schema/idl/scan.hpp"
#include "brindle/log.hpp"
#include "brindle/text.hpp"

namespace brindle::idl {

std::string join_scope(const std::vector<std::string>& scope, std::string_view name) {
  std::string out;
  for (const std::string& part : scope) {
    out.append(part);
    out.append("::");
  }
  out.append(name);
  return out;
}

std::string normalize_name(std::string_view name) {
  const std::string_view t = trim(name);
  std::string out;
  out.reserve(t.size());
  for (const char c : t) {
    if (c == '/') {
      out.append("::");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ------------------------------------------------------------ suffix index

namespace {

// Polynomial hash modulo the Mersenne prime 2^61 - 1, fed from the right so
// that every suffix's hash falls out of one pass over the key.
constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kHashBase = 1000003;

std::uint64_t hash_step(std::uint64_t h, char c) {
  // The 128-bit product keeps h * base exact before the reduction, since h is below 2^61 and the
  // base below 2^20.
  const unsigned __int128 v =
      static_cast<unsigned __int128>(h) * kHashBase + static_cast<unsigned char>(c) + 1;
  return static_cast<std::uint64_t>(v % kHashModulus);
}

std::uint64_t hash_from_right(std::string_view s) {
  std::uint64_t h = 0;
  // Same byte order as SuffixIndex::add, so a name hashes like the equal suffix of a filed key.
  for (std::size_t i = s.size(); i-- > 0;) h = hash_step(h, s[i]);
  return h;
}

bool ends_with_component(std::string_view key, std::string_view name) {
  if (key == name) return true;
  // Only a whole trailing component matches: "a::Point" ends with "Point", but "a::MyPoint" does
  // not, because the two bytes before the name must be "::".
  return key.size() >= name.size() + 2 && key.ends_with(name) &&
         key.substr(key.size() - name.size() - 2, 2) == "::";
}

}  // namespace

void SuffixIndex::add(const std::string& key) {
  std::uint64_t h = 0;
  // Hashes the key from its last byte leftward; wherever a component starts (the key's start, or
  // right after "::"), h is the hash of key[i..]. So "a::b::C" counts the suffixes "C", "b::C" and
  // "a::b::C".
  for (std::size_t i = key.size(); i-- > 0;) {
    h = hash_step(h, key[i]);
    if (i == 0 || (i >= 2 && key[i - 1] == ':' && key[i - 2] == ':')) {
      // Slots are keyed only by hash, so distinct suffixes whose hashes collide share one count.
      Slot& slot = slots_[h];
      if (slot.count == 0) {
        slot.key = &key;
      } else if (slot.count == 1) {
        slot.second = &key;
      }
      ++slot.count;
    }
  }
}

SuffixIndex::Match SuffixIndex::find(std::string_view name) const {
  const auto it = slots_.find(hash_from_right(name));
  if (it == slots_.end()) return {};
  const Slot& slot = it->second;
  // With a single key, a collision yields no match rather than a wrong one.
  if (slot.count == 1) {
    return ends_with_component(*slot.key, name) ? Match{slot.key, nullptr} : Match{};
  }
  // Several keys share the suffix's hash; a collision may hide among them,
  // so the two named are checked for real.
  const bool first = ends_with_component(*slot.key, name);
  const bool second = ends_with_component(*slot.second, name);
  if (first && second) return Match{slot.key, slot.second};
  if (first || second) {
    // At least one more key matched once the collision is set aside.
    return Match{first ? slot.key : slot.second, first ? slot.second : slot.key};
  }
  return {};
}

// ------------------------------------------------------------ definitions

const Annotation* find_annotation(const std::vector<Annotation>& annotations,
                                  std::string_view name) {
  for (const Annotation& a : annotations) {
    // Only the last identifier is compared, so a scoped annotation name counts as its bare one;
    // the first match wins.
    if (a.name.last() == name) return &a;
  }
  return nullptr;
}

Extensibility extensibility_of(const std::vector<Annotation>& annotations) {
  // Annotations are read in order and the first one that settles the question wins: with @final
  // before @mutable the result is Final. An @extensibility with any other argument is passed over.
  for (const Annotation& a : annotations) {
    const std::string_view last = a.name.last();
    if (last == "final") return Extensibility::Final;
    if (last == "appendable") return Extensibility::Appendable;
    if (last == "mutable") return Extensibility::Mutable;
    if (last == "extensibility" && a.params == Annotation::Params::Single &&
        a.single.kind == ConstExpr::Kind::Name) {
      const std::string_view kind = a.single.name.last();
      if (kind == "FINAL") return Extensibility::Final;
      if (kind == "APPENDABLE") return Extensibility::Appendable;
      if (kind == "MUTABLE") return Extensibility::Mutable;
    }
  }
  return Extensibility::Appendable;
}

// @autoid with no argument, @autoid(HASH) or @autoid(value = HASH) asks for hashing; with any
// other argument the scan continues to later annotations.
bool asks_for_hashed_ids(const std::vector<Annotation>& annotations) {
  const auto names_hash = [](const ConstExpr& e) {
    return e.kind == ConstExpr::Kind::Name && e.name.last() == "HASH";
  };
  for (const Annotation& a : annotations) {
    if (a.name.last() != "autoid") continue;
    switch (a.params) {
      case Annotation::Params::None: return true;
      case Annotation::Params::Single:
        if (names_hash(a.single)) return true;
        break;
      case Annotation::Params::Named:
        for (const AnnotationParam& p : a.named) {
          if (p.name == "value" && names_hash(p.value)) return true;
        }
        break;
    }
  }
  return false;
}

std::optional<std::string> Registry::key_for(const std::vector<std::string>& scope,
                                             std::string_view name) {
  // The length is known before the key is built. Example: scope {"geometry_msgs","msg"} has
  // scope_bytes_ 18, so "Point" costs 18+2+5 = 25. The subtraction cannot wrap, because key_bytes_
  // only grows while it stays within the budget.
  const std::size_t length = scope_bytes_ + (scope.empty() ? 0 : 2) + name.size();
  if (length > kRegistryKeyBudget - key_bytes_) return std::nullopt;
  key_bytes_ += length;
  return join_scope(scope, name);
}

std::size_t Registry::line_of(std::size_t offset) const {
  // The table of line starts is built on first use. upper_bound counts the starts at or before
  // `offset`, which is its 1-based line: offset 0 gives 1, and the byte after the first '\n' gives
  // 2.
  if (line_starts_.empty()) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '\n') line_starts_.push_back(i + 1);
    }
  }
  return static_cast<std::size_t>(
      std::upper_bound(line_starts_.begin(), line_starts_.end(), offset) - line_starts_.begin());
}

namespace {

std::string_view kind_word(TypeEntry::Kind kind) {
  switch (kind) {
    case TypeEntry::Kind::Struct: return "struct";
    case TypeEntry::Kind::Union: return "union";
    case TypeEntry::Kind::Enum: return "enum";
    case TypeEntry::Kind::Bitmask: return "bitmask";
    case TypeEntry::Kind::Bitset: return "bitset";
    case TypeEntry::Kind::Typedef: return "typedef";
  }
  return "type";
}

}  // namespace

void Registry::file_type(std::optional<std::string> key, TypeEntry entry) {
  if (!key) return;
  if (const TypeEntry* earlier = types.find(*key)) {
    const Definition& a = *earlier->definition;
    const Definition& b = *entry.definition;
    // The same text twice (a file included by two others, concatenated
    // twice) is one definition; anything else is a conflict the reader
    // should hear of, since only the later one is used.
    const bool same = &a == &b || (a.end <= text_.size() && b.end <= text_.size() &&
                                   text_.substr(a.begin, a.end - a.begin) ==
                                       text_.substr(b.begin, b.end - b.begin));
    // The message, and with it the line table, is built only when Warn records are wanted.
    if (!same && log::log_enabled(kIdlLogTarget, log::Level::Warn)) {
      log::emit(kIdlLogTarget, log::Level::Warn,
                cat("IDL: '", *key, "' is defined twice, differently: ", kind_word(earlier->kind),
                    " at line ", line_of(a.begin), " and ", kind_word(entry.kind), " at line ",
                    line_of(b.begin), "; the later one is used"));
    }
  }
  // The later entry replaces the earlier one whether or not the two texts matched.
  types.insert(std::move(*key), entry);
}

void Registry::collect(const std::vector<Definition>& definitions, std::vector<std::string>& scope) {
  for (const Definition& d : definitions) {
    switch (d.kind) {
      case Definition::Kind::Module: {
        // The scope grows by the name plus "::", except for the outermost module, as key_for
        // counts it; it is restored after the body so that siblings see the outer scope.
        const std::size_t added = d.name.size() + (scope.empty() ? 0 : 2);
        scope.push_back(d.name);
        scope_bytes_ += added;
        collect(d.definitions, scope);
        scope_bytes_ -= added;
        scope.pop_back();
        break;
      }
      case Definition::Kind::Struct:
      case Definition::Kind::Union:
        file_type(key_for(scope, d.name),
                  TypeEntry{d.kind == Definition::Kind::Struct ? TypeEntry::Kind::Struct
                                                               : TypeEntry::Kind::Union,
                            &d, 0, extensibility_of(d.annotations),
                            asks_for_hashed_ids(d.annotations)});
        break;
      case Definition::Kind::Enum:
        file_type(key_for(scope, d.name), TypeEntry{TypeEntry::Kind::Enum, &d});
        break;
      case Definition::Kind::Bitmask:
        file_type(key_for(scope, d.name), TypeEntry{TypeEntry::Kind::Bitmask, &d});
        break;
      case Definition::Kind::Bitset:
        file_type(key_for(scope, d.name), TypeEntry{TypeEntry::Kind::Bitset, &d});
        break;
      case Definition::Kind::Typedef:
        // A type declared inside the typedef is a definition of this scope.
        collect(d.definitions, scope);
        for (std::size_t i = 0; i < d.declarators.size(); ++i) {
          std::optional<std::string> key = key_for(scope, d.declarators[i].name);
          // Once the budget refuses a key, the remaining declarators of this typedef are skipped.
          if (!key) break;
          // A second declarator of the same name in the same typedef keeps
          // the first one's dimensions.
          if (const TypeEntry* earlier = types.find(*key);
              earlier != nullptr && earlier->definition == &d) {
            continue;
          }
          file_type(std::move(key), TypeEntry{TypeEntry::Kind::Typedef, &d, i});
        }
        break;
      case Definition::Kind::Const: {
        std::optional<std::string> key = key_for(scope, d.name);
        // Only a pointer to the value expression is kept, so `definitions` must stay alive.
        if (key) const_defs.insert(std::move(*key), &d.value);
        break;
      }
      case Definition::Kind::StructForward:
      // These file nothing.
      case Definition::Kind::Other: break;
    }
  }
}

Lookup Registry::find_type(const ScopedName& name, std::string_view scope) const {
  return find_type(name.joined(), name.absolute, scope);
}

Lookup Registry::find_type(std::string_view reference, bool absolute, std::string_view scope) const {
  Lookup out;
  const auto take = [&](std::optional<std::pair<std::string_view, const TypeEntry*>> hit) {
    if (!hit) return false;
    out.key = hit->first;
    out.entry = hit->second;
    return true;
  };
  // IDL scoping: the innermost enclosing scope that declares the name.
  for (std::string_view s = absolute ? std::string_view() : scope;; s = scope_of(s)) {
    if (s.empty()) {
      if (take(types.find_entry(reference))) return out;
      break;
    }
    // lookup_bytes_ only grows over the registry's life. Past the budget, s is emptied and the
    // loop step keeps it empty, so this and every later lookup goes straight to the bare name.
    lookup_bytes_ += s.size() + 2 + reference.size();
    if (lookup_bytes_ > kScopedLookupBudget) {
      s = {};
      continue;
    }
    // The reused buffer is only searched with; `out.key` is the map's stored key, so it stays
    // valid after the buffer changes.
    candidate_.assign(s);
    candidate_.append("::");
    candidate_.append(reference);
    if (take(types.find_entry(candidate_))) return out;
  }
  // An absolute name not found as written is not found at all; the suffix rule is skipped.
  if (absolute) return out;
  // Names a recorder wrote without their scope: the one key ending in them.
  const SuffixIndex::Match match = types.find_by_suffix(reference);
  // No suffix match leaves the Lookup empty.
  if (!take(types.entry_of(match.key))) return out;
  // A second candidate marks the lookup ambiguous, while the first still fills key and entry.
  if (match.other != nullptr) out.other = *match.other;
  return out;
}

std::string_view scope_of(std::string_view key) {
  // Cut at the last "::": "a::b::C" gives "a::b", and a bare name gives the empty scope.
  const std::size_t at = key.rfind("::");
  return at == std::string_view::npos ? std::string_view() : key.substr(0, at);
}

}  // namespace brindle::idl
