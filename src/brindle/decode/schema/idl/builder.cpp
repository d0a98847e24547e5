#include "brindle/decode/schema/idl/builder.hpp"

#include <array>

#include "brindle/decode/schema/idl/prepare.hpp"
#include "brindle/decode/schema/idl/scan.hpp"
#include "brindle/decode/schema/idl/unions.hpp"
#include "brindle/log.hpp"
#include "brindle/text.hpp"

namespace brindle::idl {

std::optional<std::uint64_t> eval_usize(const ConstExpr& expression) {
  if (expression.kind != ConstExpr::Kind::Integer) return std::nullopt;
  std::string_view digits = expression.integer;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// The product of `lengths` and whether it fits in 64 bits (when it does
// not, the product is the largest value).
std::uint64_t product_of(const std::vector<std::uint64_t>& lengths, bool& fits) {
  std::uint64_t product = 1;
  fits = true;
  for (const std::uint64_t v : lengths) {
    if (v == 0) {
      fits = true;
      return 0;
    }
    if (product > UINT64_MAX / v) {
      fits = false;
      product = UINT64_MAX;
    } else if (fits) {
      product *= v;
    }
  }
  return product;
}

struct Primitive {
  PrimKind kind;
  std::string_view type_name;
};

std::optional<Primitive> primitive_of(BaseType base) {
  switch (base) {
    case BaseType::Boolean: return Primitive{PrimKind::Bool, "bool"};
    case BaseType::Int8: return Primitive{PrimKind::Int8, "int8"};
    case BaseType::UInt8:
    case BaseType::Octet:
    case BaseType::Char: return Primitive{PrimKind::UInt8, "uint8"};
    case BaseType::Short:
    case BaseType::Int16: return Primitive{PrimKind::Int16, "int16"};
    case BaseType::UnsignedShort:
    case BaseType::UInt16:
    case BaseType::WChar: return Primitive{PrimKind::UInt16, "uint16"};
    case BaseType::Long:
    case BaseType::Int32: return Primitive{PrimKind::Int32, "int32"};
    case BaseType::UnsignedLong:
    case BaseType::UInt32: return Primitive{PrimKind::UInt32, "uint32"};
    case BaseType::LongLong:
    case BaseType::Int64: return Primitive{PrimKind::Int64, "int64"};
    case BaseType::UnsignedLongLong:
    case BaseType::UInt64: return Primitive{PrimKind::UInt64, "uint64"};
    case BaseType::Float: return Primitive{PrimKind::Float32, "float32"};
    case BaseType::Double: return Primitive{PrimKind::Float64, "float64"};
    case BaseType::LongDouble:
    case BaseType::Any:
    case BaseType::Object:
    case BaseType::ValueBase: return std::nullopt;
  }
  return std::nullopt;
}

// A scoped name of one identifier that names a base type.
std::optional<BaseType> base_type_named(const ScopedName& name) {
  struct Entry {
    std::string_view word;
    BaseType type;
  };
  static constexpr std::array<Entry, 17> kNames{{
      {"short", BaseType::Short},   {"long", BaseType::Long},       {"char", BaseType::Char},
      {"wchar", BaseType::WChar},   {"octet", BaseType::Octet},     {"float", BaseType::Float},
      {"double", BaseType::Double}, {"boolean", BaseType::Boolean}, {"any", BaseType::Any},
      {"int8", BaseType::Int8},     {"uint8", BaseType::UInt8},     {"int16", BaseType::Int16},
      {"uint16", BaseType::UInt16}, {"int32", BaseType::Int32},     {"uint32", BaseType::UInt32},
      {"int64", BaseType::Int64},   {"uint64", BaseType::UInt64},
  }};
  if (name.parts.size() != 1) return std::nullopt;
  for (const Entry& e : kNames) {
    if (e.word == name.parts[0]) return e.type;
  }
  return std::nullopt;
}

std::optional<ResolvedType> primitive_type(PrimKind kind, std::string_view type_name) {
  ResolvedType r;
  r.shape = FieldShape::scalar();
  r.type_name = std::string(type_name);
  r.elem = ElemType::primitive(kind);
  return r;
}

std::optional<ResolvedType> base_type(BaseType base) {
  const std::optional<Primitive> p = primitive_of(base);
  if (!p) return std::nullopt;
  return primitive_type(p->kind, p->type_name);
}

std::string slash_name(std::string_view reference) {
  std::string out;
  out.reserve(reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    if (reference.substr(i, 2) == "::") {
      out.push_back('/');
      ++i;
    } else {
      out.push_back(reference[i]);
    }
  }
  return out;
}

// Counts nesting for the type resolvers, which call one another.
class DepthScope {
 public:
  explicit DepthScope(unsigned& depth) : depth_(depth) { ++depth_; }
  ~DepthScope() { --depth_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
  bool too_deep() const { return depth_ > kMaxResolveDepth; }

 private:
  unsigned& depth_;
};

}  // namespace

std::vector<std::uint64_t> typedef_decl_dims(const std::vector<Declarator>& declarators,
                                             std::string_view name) {
  for (const Declarator& d : declarators) {
    if (d.name != name) continue;
    std::vector<std::uint64_t> out;
    for (const ConstExpr& e : d.dims) {
      const std::optional<std::uint64_t> v = eval_usize(e);
      if (!v) return {};
      out.push_back(*v);
    }
    return out;
  }
  return {};
}

std::optional<std::uint64_t> Builder::unsigned_value(const ConstExpr& e, std::string_view scope) {
  if (const std::optional<std::uint64_t> v = eval_usize(e)) return v;
  if (e.kind == ConstExpr::Kind::Integer) return std::nullopt;  // a literal beyond 64 bits
  return constants_.evaluate_unsigned(e, scope);
}

std::optional<std::vector<std::uint64_t>> Builder::dimensions(const Declarator& d,
                                                              std::string_view scope,
                                                              std::uint64_t& product, bool& fits) {
  if (d.dims.size() > kMaxArrayLevels) return std::nullopt;
  std::vector<std::uint64_t> out;
  out.reserve(d.dims.size());
  for (const ConstExpr& e : d.dims) {
    const std::optional<std::uint64_t> v = unsigned_value(e, scope);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  product = product_of(out, fits);
  return out;
}

// ------------------------------------------------------------ types

std::optional<ResolvedType> Builder::resolve_type(const TypeSpec& type) {
  DepthScope depth(depth_);
  if (depth.too_deep()) return std::nullopt;
  switch (type.kind) {
    case TypeSpec::Kind::Base: return base_type(type.base);
    case TypeSpec::Kind::Scoped:
      if (const std::optional<BaseType> base = base_type_named(type.name)) return base_type(*base);
      return resolve_scoped(type.name);
    case TypeSpec::Kind::Constructed: return std::nullopt;
    default: return resolve_template(type);
  }
}

std::optional<ResolvedType> Builder::resolve_scoped(const ScopedName& name) {
  const std::string reference = name.joined();
  if (reference == kWStringMarker) return primitive_type(PrimKind::WString, "wstring");
  if (reference == "string") return primitive_type(PrimKind::String, "string");

  if (const EnumDef* def = registry_.find_enum(reference)) {
    std::optional<ResolvedType> r = primitive_type(PrimKind::UInt32, "uint32");
    r->elem = ElemType::enumeration();
    const auto table = registry_.enum_value_tables.find(std::string(last_scope_component(reference)));
    if (table != registry_.enum_value_tables.end()) {
      if (table->second) r->labels.table = &*table->second;
    } else {
      r->labels.names = &def->names;
    }
    return r;
  }

  if (registry_.lookup_struct(reference)) {
    const std::optional<std::size_t> index = reserve(reference);
    if (!index) return std::nullopt;
    ResolvedType r;
    r.shape = FieldShape::scalar();
    r.type_name = slash_name(reference);
    r.elem = ElemType::structure(*index);
    return r;
  }

  if (const auto found = registry_.find_typedef(reference)) {
    const auto [key, entry] = *found;
    if (const auto it = typedef_types_.find(entry); it != typedef_types_.end()) return it->second;
    const Definition& def = *entry->definition;
    std::optional<ResolvedType> r = resolve_typedef(def.type);
    if (!r) return std::nullopt;
    // A count too large for 64 bits stays at the largest one: the count is
    // informational, the dimensions are what the walkers follow.
    std::uint64_t product = 1;
    bool fits = true;
    const std::optional<std::vector<std::uint64_t>> lengths =
        dimensions(def.declarators[entry->declarator], scope_of(key), product, fits);
    if (lengths && !lengths->empty()) {
      if (lengths->size() + r->dims.size() > kMaxArrayLevels) return std::nullopt;
      std::vector<ArrayDim> dims;
      dims.reserve(lengths->size() + r->dims.size());
      for (const std::uint64_t len : *lengths) dims.push_back(ArrayDim::fixed(len));
      dims.insert(dims.end(), r->dims.begin(), r->dims.end());
      r->dims = std::move(dims);
      if (r->shape.is_scalar()) r->shape = FieldShape::fixed(product);
    }
    typedef_types_.emplace(entry, *r);
    return r;
  }
  return std::nullopt;
}

std::optional<ResolvedType> Builder::resolve_template(const TypeSpec& type) {
  DepthScope depth(depth_);
  if (depth.too_deep()) return std::nullopt;
  switch (type.kind) {
    case TypeSpec::Kind::String:
    case TypeSpec::Kind::WString: return primitive_type(PrimKind::String, "string");
    case TypeSpec::Kind::Sequence: {
      if (type.params.empty()) return std::nullopt;
      std::optional<ResolvedType> r = resolve_type(type.params[0]);
      if (!r) return std::nullopt;
      if (r->dims.size() + 1 > kMaxArrayLevels) return std::nullopt;
      r->shape = FieldShape::sequence();
      r->dims.insert(r->dims.begin(), ArrayDim::sequence());
      return r;
    }
    default: return std::nullopt;  // fixed-point, map
  }
}

std::optional<ResolvedType> Builder::resolve_typedef(const TypeSpec& target) {
  switch (target.kind) {
    case TypeSpec::Kind::Base:
    case TypeSpec::Kind::Scoped: return resolve_type(target);
    case TypeSpec::Kind::Constructed: return std::nullopt;
    default: return resolve_template(target);
  }
}

// ------------------------------------------------------------ structures

std::optional<std::size_t> Builder::reserve(std::string_view name) {
  const auto found = registry_.lookup_struct(name);
  if (!found) return std::nullopt;
  const auto [key, entry] = *found;
  if (const auto it = index_by_name_.find(key); it != index_by_name_.end()) return it->second;

  bool is_union = false;
  for (const Member& m : entry->definition->members) {
    for (const Declarator& d : m.declarators) is_union = is_union || d.name == kDiscriminatorMember;
  }
  std::vector<ScopedMember> members = members_of(key, *entry, name);
  StructLayout layout;
  layout.is_union = is_union;
  layout.extensibility = entry->extensibility;
  const std::size_t index = structs_.size();
  structs_.push_back(std::move(layout));
  index_by_name_.emplace(key, index);
  pending_.push_back(Frame{index, std::string(name), key, entry, std::move(members)});
  return index;
}

std::vector<Builder::ScopedMember> Builder::members_of(std::string_view key,
                                                       const StructEntry& entry,
                                                       std::string_view name) {
  // The chain of bases, the structure itself first. A base is named like a
  // member's type: a structure, or a typedef of one. A base that is not
  // found, or one already in the chain (a cycle), ends it.
  std::vector<std::pair<std::string_view, const Definition*>> chain{{key, entry.definition}};
  while (chain.size() <= kMaxResolveDepth && chain.back().second->base) {
    std::string reference = chain.back().second->base->joined();
    std::optional<std::pair<std::string_view, const StructEntry*>> base;
    for (unsigned hops = 0; hops < kMaxResolveDepth && !base; ++hops) {
      if ((base = registry_.lookup_struct(reference))) break;
      const auto alias = registry_.find_typedef(reference);
      if (!alias || alias->second->definition->type.kind != TypeSpec::Kind::Scoped) break;
      reference = alias->second->definition->type.name.joined();
    }
    if (!base) break;
    bool cycle = false;
    for (const auto& [k, _] : chain) cycle = cycle || k == base->first;
    if (cycle) break;
    chain.emplace_back(base->first, base->second->definition);
  }

  std::vector<ScopedMember> members;
  for (std::size_t i = chain.size(); i-- > 0;) {
    const auto [k, definition] = chain[i];
    for (const Member& m : definition->members) {
      if (i != 0) {
        // Counted by declarator: each becomes a field.
        if (m.declarators.size() > kInheritedMemberBudget - inherited_members_used_) {
          if (log::log_enabled(kLogTarget, log::Level::Warn)) {
            for (const Declarator& d : m.declarators) {
              log::emit(kLogTarget, log::Level::Warn,
                        cat("IDL: skipping unresolved member '", d.name, "' in '", name, "'"));
            }
          }
          continue;
        }
        inherited_members_used_ += m.declarators.size();
      }
      members.push_back(ScopedMember{&m, scope_of(k)});
    }
  }
  return members;
}

std::optional<std::size_t> Builder::resolve_struct(std::string_view name) {
  const std::optional<std::size_t> index = reserve(name);
  run();
  return index;
}

// Resolves the members of every reserved structure. An explicit stack rather
// than recursion: a long chain of structures nesting one another cannot
// exhaust the call stack. A structure reserved while a member is resolved is
// finished before the next member, which gives `structs` the order a
// depth-first recursion would.
void Builder::run() {
  while (true) {
    for (std::size_t i = pending_.size(); i-- > 0;) stack_.push_back(std::move(pending_[i]));
    pending_.clear();
    if (stack_.empty()) return;
    Frame& frame = stack_.back();
    if (frame.member == frame.members.size()) {
      finish(frame);
      stack_.pop_back();
      continue;
    }
    resolve_next(frame);  // may add to pending_, never to stack_
  }
}

void Builder::resolve_next(Frame& frame) {
  const Member& member = *frame.members[frame.member].member;
  const std::string_view scope = frame.members[frame.member].scope;
  if (member.declarators.empty()) {
    ++frame.member;
    return;
  }
  const Declarator& declarator = member.declarators[frame.declarator];
  if (++frame.declarator == member.declarators.size()) {
    frame.declarator = 0;
    ++frame.member;
  }
  std::optional<FieldLayout> field;
  if (std::optional<ResolvedType> resolved = resolve_type(member.type)) {
    field = make_field(member, declarator, scope, std::move(*resolved));
  }
  if (field) {
    frame.fields.push_back(std::move(*field));
  } else if (log::log_enabled(kLogTarget, log::Level::Warn)) {
    log::emit(kLogTarget, log::Level::Warn,
              cat("IDL: skipping unresolved member '", declarator.name, "' in '", frame.name, "'"));
  }
}

std::optional<FieldLayout> Builder::make_field(const Member& member, const Declarator& declarator,
                                               std::string_view scope, ResolvedType r) {
  FieldLayout f;
  f.shape = r.shape;
  std::uint64_t product = 1;
  bool fits = true;
  std::optional<std::vector<std::uint64_t>> lengths;
  if (!declarator.dims.empty()) lengths = dimensions(declarator, scope, product, fits);
  if (lengths && fits) {
    if (lengths->size() + r.dims.size() > kMaxArrayLevels) return std::nullopt;
    f.shape = FieldShape::fixed(product);
    f.dims.reserve(lengths->size() + r.dims.size());
    for (const std::uint64_t len : *lengths) f.dims.push_back(ArrayDim::fixed(len));
    f.dims.insert(f.dims.end(), r.dims.begin(), r.dims.end());
  } else {
    f.dims = std::move(r.dims);
  }
  if (f.dims.size() > kDimsBudget - dims_used_) return std::nullopt;
  dims_used_ += f.dims.size();

  f.name = declarator.name == kDiscriminatorMember ? std::string(kDiscriminatorField)
                                                   : declarator.name;
  f.type_name = std::move(r.type_name);
  if (f.shape.is_fixed()) {
    f.type_name += cat("[", f.shape.count, "]");
  } else if (f.shape.is_sequence()) {
    f.type_name += "[]";
  }
  f.elem = r.elem;

  if (r.labels.names != nullptr || r.labels.table != nullptr) {
    std::size_t cost = 0;
    if (r.labels.names != nullptr) {
      for (const std::string& label : *r.labels.names) cost += sizeof(std::string) + label.size();
    } else {
      cost = r.labels.table->size() * sizeof(std::string);
    }
    if (cost <= kLabelBudget - label_bytes_used_) {
      label_bytes_used_ += cost;
      f.labels = r.labels.names != nullptr ? *r.labels.names : r.labels.table->dense();
    }
  }

  for (const Annotation& a : member.annotations) {
    if (a.name.last() == "id" && a.params == Annotation::Params::Single) {
      if (const std::optional<std::uint64_t> id = unsigned_value(a.single, scope)) {
        f.member_id = static_cast<std::uint32_t>(*id);
      }
      break;
    }
  }
  for (const Annotation& a : member.annotations) {
    if (a.name.last() == "optional") f.optional = true;
  }
  return f;
}

void Builder::finish(Frame& frame) {
  StructLayout& layout = structs_[frame.index];
  layout.fields = std::move(frame.fields);
  if (layout.is_union) {
    layout.union_layout = build_union_layout(frame.key, layout.fields, registry_, &constants_);
  }
  if (frame.entry->autoid_hash) {
    for (const FieldLayout& f : layout.fields) {
      if (!f.member_id) {
        layout.autoid_hash = true;
        break;
      }
    }
  }
}

}  // namespace brindle::idl
