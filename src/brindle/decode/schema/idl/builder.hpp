// Resolution: from the root structure's name to the flat list of
// StructLayouts it reaches, every member's type turned into shape, array
// dimensions and element type. Names are looked up as IDL scopes them, from
// where each one is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brindle/decode/schema/idl/ast.hpp"
#include "brindle/decode/schema/idl/constants.hpp"
#include "brindle/decode/schema/idl/registry.hpp"
#include "brindle/decode/schema/model.hpp"

namespace brindle::idl {

inline constexpr std::string_view kLogTarget = kIdlLogTarget;

// An enumeration's or a bitmask's values, worked out once per definition.
struct EnumInfo {
  std::vector<std::string_view> names;  // declaration order
  std::vector<std::int64_t> values;     // exact values, one per name
  PrimKind holder = PrimKind::Int32;    // the integer written on the wire
  bool bitmask = false;
  std::string problem;  // not empty: the type cannot be used, and why
  std::unordered_map<std::string_view, std::int64_t> by_name;  // first of equal names
};

// What one written type resolves to.
struct ResolvedType {
  FieldShape shape;
  std::string type_name;
  std::vector<ArrayDim> dims;
  ElemType elem;
  const EnumInfo* enumeration = nullptr;  // an enumeration (labels, case labels)
};

// A type that has no reading: why, as a sentence's end ("its type 'X' is not
// declared").
using Resolution = std::expected<ResolvedType, std::string>;

// Only an integer literal is evaluated: its decimal text read as an unsigned
// 64-bit number. Names, operators, negative and oversized values give nothing.
std::optional<std::uint64_t> eval_usize(const ConstExpr& expression);

// Typedefs and template types nest at most this deep while one member's type
// is resolved; deeper (a chain of typedefs naming each other in a cycle
// included) the type has no reading.
inline constexpr unsigned kMaxResolveDepth = 256;

// A member with more array levels than this could never be read (the walkers
// refuse to nest deeper), so its type has no reading.
inline constexpr std::size_t kMaxArrayLevels = 256;

// Array dimensions copied into fields for one schema (8 MiB of them). A
// typedef's dimensions are copied into every member that uses it, so a short
// text can ask for many; members beyond the budget have no reading. Real
// schemas use a few thousand.
inline constexpr std::size_t kDimsBudget = std::size_t{1} << 19;

// Bytes of enumerator labels copied into fields for one schema (labels are
// informational; beyond it members get none). An enumeration with a value of
// 65536 has a table of 65537 entries, copied into every member of its type.
inline constexpr std::size_t kLabelBudget = std::size_t{8} << 20;

// Largest enumerator value that still gets a label table indexed by value:
// beyond it such a table would be mostly empty entries.
inline constexpr std::int64_t kMaxLabelTableValue = 65536;

// Members (declarators) copied from base structures into the structures
// that extend them, for one schema. Every structure of a chain of bases
// repeats all the members above it, so a short text can ask for many; beyond
// the budget a base's members are left out, each with a warning.
inline constexpr std::size_t kInheritedMemberBudget = std::size_t{1} << 16;

class Builder {
 public:
  explicit Builder(const Registry& registry) : registry_(registry), constants_(registry) {}

  // The index of the structure or union `name` refers to (a schema name:
  // scoped from the top, or a unique last part), resolving it and every type
  // it reaches first; nothing if no structure has that name, or when the
  // schema cannot be built (see failure()). Each structure is resolved once;
  // its slot is reserved before its members, so a type that contains itself
  // refers to its own index.
  std::optional<std::size_t> resolve_struct(std::string_view name);

  // Why the schema cannot be built (a name that stays ambiguous), if so.
  const std::optional<std::string>& failure() const { return failure_; }

  std::vector<StructLayout> take_structs() { return std::move(structs_); }
  const std::vector<StructLayout>& structs() const { return structs_; }

 private:
  // A member with the scope it is written in (a base structure's members
  // keep theirs). A union's discriminator is a member of its own kind.
  struct ScopedMember {
    const Member* member;
    std::string_view scope;
    const TypeSpec* discriminator = nullptr;
  };

  // A structure or union whose members are being resolved.
  struct Frame {
    std::size_t index;
    std::string_view key;
    const TypeEntry* entry;
    std::vector<ScopedMember> members;  // the base structures' first
    std::size_t member = 0;
    std::size_t declarator = 0;
    std::vector<FieldLayout> fields;
    const EnumInfo* switch_enum = nullptr;  // a union switching on an enumeration
  };

  Resolution resolve_type(const TypeSpec& type, std::string_view scope);
  Resolution resolve_template(const TypeSpec& type, std::string_view scope);
  Resolution resolve_name(const ScopedName& name, std::string_view scope);
  Resolution resolve_typedef(std::string_view key, const TypeEntry& entry);
  Resolution resolve_map(const TypeSpec& type, std::string_view scope);

  // The members of the structure `key`, after those of the structures it
  // extends, outermost base first.
  std::vector<ScopedMember> members_of(std::string_view key, const TypeEntry& entry);

  // Looks `name` up from `scope`; an ambiguous name fails the schema.
  Lookup find(const ScopedName& name, std::string_view scope);
  // Reserves a slot for the structure or union `key` if it has none yet.
  std::size_t reserve(std::string_view key, const TypeEntry& entry);
  // The bitset `key`, built whole (its fields are primitives), or why not.
  std::expected<std::size_t, std::string> bitset(std::string_view key, const TypeEntry& entry);
  const EnumInfo& enum_info(std::string_view key, const TypeEntry& entry);
  void run();
  void resolve_next(Frame& frame);
  void finish(Frame& frame);
  std::expected<FieldLayout, std::string> make_field(const Member* member,
                                                     const Declarator& declarator,
                                                     std::string_view scope, ResolvedType resolved);
  FieldLayout unreadable_field(const Frame& frame, std::string_view field_name,
                               std::string_view name, const TypeSpec& type,
                               const std::string& reason);
  std::optional<UnionLayout> union_layout(const Frame& frame, const std::vector<FieldLayout>& fields);
  // A literal as eval_usize reads it, else a constant expression's value.
  std::optional<std::uint64_t> unsigned_value(const ConstExpr& e, std::string_view scope);
  std::string_view written(const TypeSpec& type) const;

  const Registry& registry_;
  ConstantEvaluator constants_;
  std::vector<StructLayout> structs_;
  std::unordered_map<std::string_view, std::size_t> index_by_name_;  // keys owned by the registry
  std::vector<Frame> stack_;
  std::vector<Frame> pending_;  // reserved while resolving one member
  // What each typedef declarator resolved to. Resolution depends on nothing
  // but the typedef (names are looked up from where it is written), so a
  // typedef used by many members, or at the bottom of a long chain, is
  // resolved once. Only resolved types are kept: an unresolved one may have
  // been cut by the depth bound of the chain that reached it.
  std::unordered_map<const TypeEntry*, ResolvedType> typedef_types_;
  std::unordered_map<const Definition*, EnumInfo> enums_;
  std::optional<std::string> failure_;
  std::shared_ptr<const std::string> last_unreadable_;  // shared by members of one reason
  unsigned depth_ = 0;
  std::size_t dims_used_ = 0;
  std::size_t label_bytes_used_ = 0;
  std::size_t inherited_members_used_ = 0;
};

}  // namespace brindle::idl
