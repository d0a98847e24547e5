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
#include "brindle/decode/schema/model.hpp"

namespace brindle::idl {

inline constexpr std::string_view kIdlLogTarget = "brindle::decode::schema::idl";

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
  struct Match {
    const std::string* key = nullptr;    // the one key, or the first of several
    const std::string* other = nullptr;  // a second key when several match
  };
  // The keys that equal `name` or end with "::" + `name`: one, two of
  // several (ambiguous), or none.
  Match find(std::string_view name) const;

 private:
  struct Slot {
    std::uint32_t count = 0;
    const std::string* key = nullptr;
    const std::string* second = nullptr;
  };
  std::unordered_map<std::uint64_t, Slot> slots_;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A map keyed by scoped names; a later insert with the same key replaces the
// value. Keys keep their address for the map's life.
template <class V>
class ScopedMap {
 public:
  // Inserts or replaces; the stored key.
  const std::string& insert(std::string key, V value) {
    const auto [it, _] = map_.insert_or_assign(std::move(key), std::move(value));
    index_stale_ = true;
    return it->first;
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
  // The keys that are `name` or end in "::" + `name`.
  SuffixIndex::Match find_by_suffix(std::string_view name) const {
    if (index_stale_) {
      index_.clear();
      for (const auto& [key, _] : map_) index_.add(key);
      index_stale_ = false;
    }
    return index_.find(name);
  }
  std::optional<std::pair<std::string_view, const V*>> entry_of(const std::string* key) const {
    if (key == nullptr) return std::nullopt;
    return std::pair<std::string_view, const V*>(*key, &map_.find(*key)->second);
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, V, StringHash, std::equal_to<>> map_;
  mutable SuffixIndex index_;
  mutable bool index_stale_ = true;
};

// A named type of the schema: what the name was declared as, and where.
struct TypeEntry {
  enum class Kind : std::uint8_t { Struct, Union, Enum, Bitmask, Bitset, Typedef };
  Kind kind = Kind::Struct;
  const Definition* definition = nullptr;
  std::size_t declarator = 0;  // Typedef: the first of its declarators with the name
  Extensibility extensibility = Extensibility::Appendable;  // Struct, Union
  bool autoid_hash = false;                                 // Struct, Union: ids are hashed
};

// What a name refers to. A name the unique-suffix rule finds twice or more
// is ambiguous: `key` and `other` are two of its candidates.
struct Lookup {
  std::string_view key;
  const TypeEntry* entry = nullptr;
  std::string_view other;

  bool found() const { return entry != nullptr; }
  bool ambiguous() const { return !other.empty(); }
};

// Scoped names cost their scope's length each; a schema whose definitions'
// names add up to more than this many bytes (deep modules with long names
// around many definitions) has the rest left out rather than a memory use
// that grows with the square of its size. Real schemas use a few kilobytes.
inline constexpr std::size_t kRegistryKeyBudget = std::size_t{8} << 20;

// Bytes of candidate keys built while names are looked up scope by scope,
// for one schema: a reference is tried in each enclosing scope, so deep
// scopes with long names and many references would otherwise cost their
// product. Real schemas use a few kilobytes; beyond the budget only the
// exact name and the unique-suffix rule are tried.
inline constexpr std::size_t kScopedLookupBudget = std::size_t{64} << 20;

class Registry {
 public:
  // `text` is the text the definitions were parsed from (for the line
  // numbers of messages); it must outlive the registry.
  explicit Registry(std::string_view text = {}) : text_(text) {}

  // Files `definitions`, found inside the modules named by `scope`. The
  // definitions must outlive the registry: they are kept by reference. A
  // second, different definition of a name replaces the first with one Warn
  // record naming both.
  void collect(const std::vector<Definition>& definitions, std::vector<std::string>& scope);

  // The type `name` refers to when written inside `scope` (module names
  // joined by "::"): the innermost enclosing scope that declares it, else
  // the one key ending in "::" + name (for names written without their
  // scope, as recorders do); an absolute name ("::a::B") only as written.
  Lookup find_type(const ScopedName& name, std::string_view scope) const;
  Lookup find_type(std::string_view reference, bool absolute, std::string_view scope) const;

  // The text the definitions were parsed from.
  std::string_view text() const { return text_; }

  ScopedMap<TypeEntry> types;
  // Constants by scoped name: their value expressions.
  ScopedMap<const ConstExpr*> const_defs;

 private:
  // The key for `name` in `scope`, or nothing once the budget is spent.
  std::optional<std::string> key_for(const std::vector<std::string>& scope, std::string_view name);
  void file_type(std::optional<std::string> key, TypeEntry entry);
  std::size_t line_of(std::size_t offset) const;

  std::string_view text_;
  std::size_t scope_bytes_ = 0;  // length of the current scope joined by "::"
  std::size_t key_bytes_ = 0;
  mutable std::size_t lookup_bytes_ = 0;
  mutable std::string candidate_;  // scratch for scoped candidates
  mutable std::vector<std::size_t> line_starts_;
};

// The scope part of a registered key (everything before its last "::").
std::string_view scope_of(std::string_view key);

// The extensibility a structure's annotations ask for: the first of final,
// appendable or mutable (by last identifier), or the long form
// @extensibility(FINAL | APPENDABLE | MUTABLE); appendable without one.
Extensibility extensibility_of(const std::vector<Annotation>& annotations);

// Whether the annotations ask for hashed member ids (autoid without
// parameter or with HASH).
bool asks_for_hashed_ids(const std::vector<Annotation>& annotations);

// The first annotation whose last identifier is `name`.
const Annotation* find_annotation(const std::vector<Annotation>& annotations,
                                  std::string_view name);

}  // namespace brindle::idl
