// Resolution: from the root structure's name to the flat list of
// StructLayouts it reaches, every member's type turned into shape, array
// dimensions and element type.
#pragma once

#include <cstddef>
#include <cstdint>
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

inline constexpr std::string_view kLogTarget = "brindle::decode::schema::idl";

// Where a resolved enumeration member's labels come from; they are copied
// out only when the member's field is made.
struct LabelSource {
  const std::vector<std::string>* names = nullptr;  // enumerator names by ordinal
  const EnumValueTable* table = nullptr;            // or names by value
};

// What one written type resolves to (unresolved is an empty optional).
struct ResolvedType {
  FieldShape shape;
  std::string type_name;
  std::vector<ArrayDim> dims;
  LabelSource labels;
  ElemType elem;
};

// Only an integer literal is evaluated: its decimal text read as an unsigned
// 64-bit number. Names, operators, negative and oversized values give nothing.
std::optional<std::uint64_t> eval_usize(const ConstExpr& expression);

// The dimensions of the first declarator called `name`, when it is an array
// declarator whose dimensions all evaluate; otherwise none.
std::vector<std::uint64_t> typedef_decl_dims(const std::vector<Declarator>& declarators,
                                             std::string_view name);

// Typedefs and template types nest at most this deep while one member's type
// is resolved; deeper (a chain of typedefs naming each other in a cycle
// included) the type counts as unresolved.
inline constexpr unsigned kMaxResolveDepth = 256;

// A member with more array levels than this could never be read (the walkers
// refuse to nest deeper), so its type counts as unresolved.
inline constexpr std::size_t kMaxArrayLevels = 256;

// Array dimensions copied into fields for one schema (8 MiB of them). A
// typedef's dimensions are copied into every member that uses it, so a short
// text can ask for many; members beyond the budget count as unresolved. Real
// schemas use a few thousand.
inline constexpr std::size_t kDimsBudget = std::size_t{1} << 19;

// Bytes of enumerator labels copied into fields for one schema (labels are
// informational; beyond it members get none). An enumeration with a value of
// 65536 has a table of 65537 entries, copied into every member of its type.
inline constexpr std::size_t kLabelBudget = std::size_t{8} << 20;

// Members (declarators) copied from base structures into the structures
// that extend them, for one schema. Every structure of a chain of bases repeats all the
// members above it, so a short text can ask for many; beyond the budget a
// base's members are left out, each with the unresolved-member warning.
inline constexpr std::size_t kInheritedMemberBudget = std::size_t{1} << 16;

class Builder {
 public:
  explicit Builder(const Registry& registry) : registry_(registry), constants_(registry) {}

  // The index of the structure `name` refers to, resolving it and every type
  // it reaches first; nothing if no structure has that name. Each structure
  // is resolved once; its slot is reserved before its members, so a type
  // that contains itself refers to its own index.
  std::optional<std::size_t> resolve_struct(std::string_view name);

  // One written type. A structure it names gets its slot now; its
  // members are resolved by resolve_struct's loop.
  std::optional<ResolvedType> resolve_type(const TypeSpec& type);
  std::optional<ResolvedType> resolve_template(const TypeSpec& type);
  std::optional<ResolvedType> resolve_typedef(const TypeSpec& target);

  std::vector<StructLayout> take_structs() { return std::move(structs_); }
  const std::vector<StructLayout>& structs() const { return structs_; }

 private:
  // A member with the scope it is written in (a base structure's members
  // keep theirs).
  struct ScopedMember {
    const Member* member;
    std::string_view scope;
  };

  // A structure whose members are being resolved.
  struct Frame {
    std::size_t index;
    std::string name;  // as the reference was written, for warnings
    std::string_view key;
    const StructEntry* entry;
    std::vector<ScopedMember> members;  // the base structures' first
    std::size_t member = 0;
    std::size_t declarator = 0;
    std::vector<FieldLayout> fields;
  };

  // The members of the structure `key`, after those of the structures it
  // extends, outermost base first.
  std::vector<ScopedMember> members_of(std::string_view key, const StructEntry& entry,
                                       std::string_view name);

  // Looks `name` up and reserves a slot for it if it has none yet.
  std::optional<std::size_t> reserve(std::string_view name);
  void run();
  void resolve_next(Frame& frame);
  void finish(Frame& frame);
  std::optional<FieldLayout> make_field(const Member& member, const Declarator& declarator,
                                        std::string_view scope, ResolvedType resolved);
  std::optional<ResolvedType> resolve_scoped(const ScopedName& name);
  // A declarator's dimensions, when every one is an integer literal or a
  // constant expression with a value, with their product (the count of a
  // fixed array) and whether that product fits in 64 bits.
  std::optional<std::vector<std::uint64_t>> dimensions(const Declarator& d, std::string_view scope,
                                                       std::uint64_t& product, bool& fits);
  // A literal as eval_usize reads it, else a constant expression's value.
  std::optional<std::uint64_t> unsigned_value(const ConstExpr& e, std::string_view scope);

  const Registry& registry_;
  ConstantEvaluator constants_;
  std::vector<StructLayout> structs_;
  std::unordered_map<std::string_view, std::size_t> index_by_name_;  // keys owned by the registry
  std::vector<Frame> stack_;
  std::vector<Frame> pending_;  // reserved while resolving one member
  // What each typedef declarator resolved to. Resolution depends on nothing
  // but the typedef (names are looked up the same way from anywhere), so a
  // typedef used by many members, or at the bottom of a long chain, is
  // resolved once. Only resolved types are kept: an unresolved one may have
  // been cut by the depth bound of the chain that reached it.
  std::unordered_map<const TypedefEntry*, ResolvedType> typedef_types_;
  unsigned depth_ = 0;
  std::size_t dims_used_ = 0;
  std::size_t label_bytes_used_ = 0;
  std::size_t inherited_members_used_ = 0;
};

}  // namespace brindle::idl
