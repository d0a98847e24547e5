// The definitions of one IDL schema by scoped name: structures (with their
// extensibility and id-hashing annotations), enumerations and typedefs, plus
// the tables text preparation gathered. Built once per parse, then read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindle/decode/schema/idl/ast.hpp"
#include "brindle/decode/schema/idl/prepare.hpp"
#include "brindle/decode/schema/idl/unions.hpp"
#include "brindle/decode/schema/model.hpp"

namespace brindle::idl {

// "{scope}::{name}" with the scope's names joined by "::"; the bare name for
// an empty scope.
std::string join_scope(const std::vector<std::string>& scope, std::string_view name);

// A schema name as a scoped name: trimmed, every "/" written "::"
// (geometry_msgs/msg/Point becomes geometry_msgs::msg::Point).
std::string normalize_name(std::string_view name);

// Counts, for every "::"-aligned suffix of a set of keys, how many keys end
// with it, so that the unique-suffix rule costs one hash per lookup instead
// of a scan of every key. Suffixes are identified by a hash computed from the
// right, which gives all suffixes of one key in a single pass; a lookup that
// finds one key checks it for real, so a hash collision can at worst make a
// name look ambiguous.
class SuffixIndex {
 public:
  void clear() { slots_.clear(); }
  void add(const std::string& key);
  // The one key that equals `name` or ends with "::" + `name`; nothing when
  // none or several do.
  const std::string* unique(std::string_view name) const;

 private:
  struct Slot {
    std::uint32_t count = 0;
    const std::string* key = nullptr;
  };
  std::unordered_map<std::uint64_t, Slot> slots_;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A map keyed by scoped names; a later insert with the same key replaces the
// value.
template <class V>
class ScopedMap {
 public:
  void insert(std::string key, V value) {
    map_.insert_or_assign(std::move(key), std::move(value));
    index_stale_ = true;
  }
  V* find(std::string_view key) {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  const V* find(std::string_view key) const {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  // The entry under exactly `key`, with the key as stored.
  std::optional<std::pair<std::string_view, const V*>> find_entry(std::string_view key) const {
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return std::pair<std::string_view, const V*>(it->first, &it->second);
  }
  // The entry whose key is `name` or is the one key ending in "::" + `name`.
  std::optional<std::pair<std::string_view, const V*>> find_by_suffix(std::string_view name) const {
    if (index_stale_) {
      index_.clear();
      for (const auto& [key, _] : map_) index_.add(key);
      index_stale_ = false;
    }
    const std::string* key = index_.unique(name);
    if (key == nullptr) return std::nullopt;
    return std::pair<std::string_view, const V*>(*key, &map_.find(*key)->second);
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, V, StringHash, std::equal_to<>> map_;
  mutable SuffixIndex index_;
  mutable bool index_stale_ = true;
};

// The unique-suffix rule over `map`; callers try the exact key first.
template <class V>
std::optional<std::pair<std::string_view, const V*>> suffix_lookup(const ScopedMap<V>& map,
                                                                   std::string_view name) {
  return map.find_by_suffix(name);
}

// An enumeration's enumerator names in declaration order.
struct EnumDef {
  std::vector<std::string> names;

  // The position of the first enumerator called `name`.
  std::optional<std::size_t> ordinal_of(std::string_view name) const;

 private:
  mutable std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> ordinals_;
};

// A structure definition with what its annotations ask for.
struct StructEntry {
  const Definition* definition = nullptr;
  Extensibility extensibility = Extensibility::Appendable;
  bool autoid_hash = false;  // member ids are hashed
};

// One typedef declarator's entry: the whole typedef and the index of the
// first of its declarators with that name.
struct TypedefEntry {
  const Definition* definition = nullptr;
  std::size_t declarator = 0;
};

// Scoped names cost their scope's length each; a schema whose definitions'
// names add up to more than this many bytes (deep modules with long names
// around many definitions) has the rest left out rather than a memory use
// that grows with the square of its size. Real schemas use a few kilobytes.
inline constexpr std::size_t kRegistryKeyBudget = std::size_t{8} << 20;

class Registry {
 public:
  Registry() = default;
  Registry(EnumValueTables tables, UnionSpecs specs)
      : enum_value_tables(std::move(tables)), union_specs(std::move(specs)) {}

  // Files `definitions`, found inside the modules named by `scope`. The
  // definitions must outlive the registry: structures and typedefs are kept
  // by reference.
  void collect(const std::vector<Definition>& definitions, std::vector<std::string>& scope);

  // The exact key, else the unique-suffix rule: the registered key with the
  // structure's entry.
  std::optional<std::pair<std::string_view, const StructEntry*>> lookup_struct(
      std::string_view name) const;
  // An enumeration or typedef by exact key, else by unique suffix.
  const EnumDef* find_enum(std::string_view name) const;
  // The typedef declarator `name` refers to, with its registered key.
  std::optional<std::pair<std::string_view, const TypedefEntry*>> find_typedef(
      std::string_view name) const;

  // Structures with their extensibility and id hashing: one map, so that
  // each scoped name is kept once.
  ScopedMap<StructEntry> struct_defs;
  ScopedMap<EnumDef> enum_defs;
  ScopedMap<TypedefEntry> typedef_defs;
  // Constants by scoped name: their value expressions.
  ScopedMap<const ConstExpr*> const_defs;
  EnumValueTables enum_value_tables;
  UnionSpecs union_specs;

 private:
  // The key for `name` in `scope`, or nothing once the budget is spent.
  std::optional<std::string> key_for(const std::vector<std::string>& scope, std::string_view name);

  std::size_t scope_bytes_ = 0;  // length of the current scope joined by "::"
  std::size_t key_bytes_ = 0;
};

// The scope part of a registered key (everything before its last "::").
std::string_view scope_of(std::string_view key);

// The extensibility a structure's annotations ask for: the first of final,
// appendable or mutable (by last identifier); appendable without one.
Extensibility extensibility_of(const std::vector<Annotation>& annotations);

// Whether the annotations ask for hashed member ids (autoid without
// parameter or with HASH).
bool asks_for_hashed_ids(const std::vector<Annotation>& annotations);

}  // namespace brindle::idl
