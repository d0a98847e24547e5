/*
 * Turns the IDL syntax tree held by the registry into the flat table of structure layouts the CDR
 * walkers read, starting from one named root structure or union. resolve_struct reserves the
 * root's slot in structs_, and run then resolves one member declarator at a time from an explicit
 * stack of frames. A structure or union that a member names is only reserved (its index fixed at
 * once, its members later), while bitsets, maps, enumerations and typedefs are resolved on the
 * spot into primitive kinds, holders, array dimensions and label tables. Lookup ambiguities land
 * in failure_, which fails the whole resolution; a member whose type cannot be read becomes a
 * marked unreadable field instead. Caches and the budgets for dimensions, labels and inherited
 * members are shared by every structure one Builder resolves.
 */
#include "brindle/decode/schema/idl/builder.hpp"

#include <algorithm>
#include <array>

#include "brindle/decode/schema/idl/scan.hpp"
#include "brindle/decode/schema/idl/unions.hpp"
#include "brindle/log.hpp"
#include "brindle/text.hpp"

namespace brindle::idl {

// Reads only an Integer expression: an optional '+' and then decimal digits. It fails on no
// digits, any other character, or a value past 2^64 - 1. The test runs before each multiply: with
// value 1844674407370955161 and digit 6, (UINT64_MAX - 6) / 10 is 1844674407370955160, so
// "18446744073709551616" fails, while the same digits ending in 5 pass.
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

// The product of `lengths` and whether it fits in 64 bits.
std::uint64_t product_of(const std::vector<std::uint64_t>& lengths, bool& fits) {
  std::uint64_t product = 1;
  fits = true;
  for (const std::uint64_t v : lengths) {
    // A zero length gives 0 with fits true, even after an earlier overflow: {2^40, 2^40, 0} yields
    // 0.
    if (v == 0) {
      fits = true;
      return 0;
    }
    // Once the product would pass 2^64 - 1, it is pinned at UINT64_MAX and not multiplied again.
    // For example, {3, 4} gives 12, and {2^32, 2^32} gives UINT64_MAX with fits false.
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

// Char and octet read as one unsigned byte, wchar as uint16 and long double as float128. Any,
// Object and ValueBase give nullopt, which base_type turns into an error.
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
    case BaseType::LongDouble: return Primitive{PrimKind::Float128, "float128"};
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
  // A scoped name counts as a base type only if it has one part, is not absolute and is one of
  // these words. resolve_type tests this before any lookup, so a relative "int32" is always the
  // base type, never a declared type of that name.
  static constexpr std::array<Entry, 17> kNames{{
      {"short", BaseType::Short},   {"long", BaseType::Long},       {"char", BaseType::Char},
      {"wchar", BaseType::WChar},   {"octet", BaseType::Octet},     {"float", BaseType::Float},
      {"double", BaseType::Double}, {"boolean", BaseType::Boolean}, {"any", BaseType::Any},
      {"int8", BaseType::Int8},     {"uint8", BaseType::UInt8},     {"int16", BaseType::Int16},
      {"uint16", BaseType::UInt16}, {"int32", BaseType::Int32},     {"uint32", BaseType::UInt32},
      {"int64", BaseType::Int64},   {"uint64", BaseType::UInt64},
  }};
  if (name.parts.size() != 1 || name.absolute) return std::nullopt;
  for (const Entry& e : kNames) {
    if (e.word == name.parts[0]) return e.type;
  }
  return std::nullopt;
}

// The resolved form of one primitive value: scalar shape, primitive element, and `type_name` as
// layouts show it.
ResolvedType primitive_type(PrimKind kind, std::string_view type_name) {
  ResolvedType r;
  r.shape = FieldShape::scalar();
  r.type_name = std::string(type_name);
  r.elem = ElemType::primitive(kind);
  return r;
}

Resolution base_type(BaseType base, std::string_view written) {
  const std::optional<Primitive> p = primitive_of(base);
  // `written` quotes the type as the IDL spells it, e.g. "its type 'any' has no CDR reading".
  if (!p) return std::unexpected(cat("its type '", written, "' has no CDR reading"));
  return primitive_type(p->kind, p->type_name);
}

// Rewrites each "::" to "/", so "geo::msg::Point" becomes "geo/msg/Point"; a lone ':' is copied as
// it is.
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
  // Each resolve_type call counts itself for as long as it runs, so depth_ is the number of active
  // resolve_type frames. That covers chains through typedefs, sequences and map keys and values.
  // Copying is deleted so that each increment has exactly one decrement.
  explicit DepthScope(unsigned& depth) : depth_(depth) { ++depth_; }
  ~DepthScope() { --depth_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
  bool too_deep() const { return depth_ > kMaxResolveDepth; }

 private:
  unsigned& depth_;
};

// The unsigned kind of `bits` bits rounded up to a holder.
PrimKind unsigned_holder(std::uint64_t bits) {
  // For example, 1 to 8 bits give UInt8, 12 give UInt16, and 33 to 64 give UInt64.
  return bits <= 8 ? PrimKind::UInt8 : bits <= 16 ? PrimKind::UInt16 : bits <= 32 ? PrimKind::UInt32 : PrimKind::UInt64;
}

// Kinds not listed here, Int32 among them, take the default name "int32".
std::string_view holder_type_name(PrimKind kind) {
  switch (kind) {
    case PrimKind::Int8: return "int8";
    case PrimKind::UInt8: return "uint8";
    case PrimKind::Int16: return "int16";
    case PrimKind::UInt16: return "uint16";
    case PrimKind::UInt32: return "uint32";
    case PrimKind::UInt64: return "uint64";
    default: return "int32";
  }
}

}  // namespace

// A literal is read directly. An Integer literal that eval_usize rejects (beyond 64 bits) fails at
// once instead of going to constants_. Names and operator expressions are evaluated by constants_,
// with `scope` as their lookup scope.
std::optional<std::uint64_t> Builder::unsigned_value(const ConstExpr& e, std::string_view scope) {
  if (const std::optional<std::uint64_t> v = eval_usize(e)) return v;
  if (e.kind == ConstExpr::Kind::Integer) return std::nullopt;  // a literal beyond 64 bits
  return constants_.evaluate_unsigned(e, scope);
}

std::string_view Builder::written(const TypeSpec& type) const {
  const std::string_view text = registry_.text();
  // A type span that is empty (the default 0..0) or outside the text gives "?". Quoted text is cut
  // to its first 80 bytes.
  if (type.end <= type.begin || type.end > text.size()) return "?";
  std::string_view w = text.substr(type.begin, type.end - type.begin);
  if (w.size() > 80) w = w.substr(0, 80);
  return w;
}

// ------------------------------------------------------------ names

Lookup Builder::find(const ScopedName& name, std::string_view scope) {
  Lookup found = registry_.find_type(name, scope);
  // Only the first ambiguity is kept, and it fails resolve_struct after run. Ordering the two keys
  // with min and max keeps the message the same whichever one the registry reports as `key`.
  if (found.ambiguous() && !failure_) {
    failure_ = cat("IDL name '", name.joined(), "' is ambiguous: it may be '",
                   std::min(found.key, found.other), "' or '", std::max(found.key, found.other), "'");
  }
  return found;
}

const EnumInfo& Builder::enum_info(std::string_view key, const TypeEntry& entry) {
  const Definition& d = *entry.definition;
  // Cached per Definition, so every use of one enumeration shares one EnumInfo. resolve_name keeps
  // a pointer to it in ResolvedType::enumeration, so entries of enums_ must stay in place once
  // added.
  if (const auto it = enums_.find(&d); it != enums_.end()) return it->second;
  EnumInfo info;
  info.bitmask = entry.kind == TypeEntry::Kind::Bitmask;
  const std::string_view scope = scope_of(key);
  // Values count on from the previous one, starting at 0, and an @value (for a bitmask, @position)
  // resets the count. For example, A, B @value(5), C gives 0, 5, 6.
  std::int64_t next = 0;
  bool negative = false;
  for (const Enumerator& e : d.enumerators) {
    std::int64_t value = next;
    if (const Annotation* a = find_annotation(e.annotations, info.bitmask ? "position" : "value");
        a != nullptr && a->params == Annotation::Params::Single) {
      const std::optional<__int128> v = constants_.evaluate(a->single, scope);
      // An explicit value must evaluate and fit in 32 signed bits. The first bad enumerator
      // records the problem and ends the loop, so the names after it are not recorded.
      if (!v || *v < INT32_MIN || *v > INT32_MAX) {
        info.problem = cat("the value of ", key, "::", e.name, " is not a 32-bit integer");
        break;
      }
      value = static_cast<std::int64_t>(*v);
    } else if (value > INT32_MAX) {
      info.problem = cat("the value of ", key, "::", e.name, " is not a 32-bit integer");
      break;
    }
    negative = negative || value < 0;
    info.names.push_back(e.name);
    info.values.push_back(value);
    // try_emplace keeps the first of two enumerators that share a name for lookup by name, while
    // `names` and `values` keep both.
    info.by_name.try_emplace(e.name, value);
    next = value + 1;
  }
  // The holder: the bit bound rounded up to a whole integer (XTypes);
  // values that need a sign get a signed one.
  std::uint64_t bits = 32;
  if (const Annotation* a = find_annotation(d.annotations, "bit_bound");
      a != nullptr && a->params == Annotation::Params::Single) {
    const std::optional<std::uint64_t> v = unsigned_value(a->single, scope);
    // A bit_bound must be 1 to 32 for an enumeration and 1 to 64 for a bitmask. A bad one is
    // reported only if no enumerator problem came first, and the holder then keeps the default 32
    // bits.
    if (!v || *v == 0 || *v > (info.bitmask ? 64u : 32u)) {
      if (info.problem.empty()) info.problem = cat("the bit bound of '", key, "' is out of range");
    } else {
      bits = *v;
    }
  }
  // A bitmask with bit_bound 12 gets UInt16. An enumeration with bit_bound 8 gets Int8 if any
  // value is negative, else UInt8. An enumeration over 16 bits, or one without a bit_bound, always
  // gets Int32.
  if (info.bitmask) {
    info.holder = unsigned_holder(bits);
  } else if (bits <= 8) {
    info.holder = negative ? PrimKind::Int8 : PrimKind::UInt8;
  } else if (bits <= 16) {
    info.holder = negative ? PrimKind::Int16 : PrimKind::UInt16;
  } else {
    info.holder = PrimKind::Int32;
  }
  return enums_.emplace(&d, std::move(info)).first->second;
}

// ------------------------------------------------------------ types

Resolution Builder::resolve_type(const TypeSpec& type, std::string_view scope) {
  DepthScope depth(depth_);
  if (depth.too_deep()) return std::unexpected(std::string("its type nests too deep"));
  switch (type.kind) {
    case TypeSpec::Kind::Base: return base_type(type.base, written(type));
    case TypeSpec::Kind::Scoped:
      if (const std::optional<BaseType> base = base_type_named(type.name)) {
        return base_type(*base, written(type));
      }
      return resolve_name(type.name, scope);
    case TypeSpec::Kind::Constructed:
      // A structure, union, enumeration or bitset declared in place as the type fails here, so a
      // member of such a type cannot be read.
      return std::unexpected(std::string("its type is declared in place"));
    default: return resolve_template(type, scope);
  }
}

Resolution Builder::resolve_name(const ScopedName& name, std::string_view scope) {
  const Lookup found = find(name, scope);
  if (found.ambiguous()) {
    return std::unexpected(cat("its type '", name.joined(), "' is ambiguous"));
  }
  if (!found.found()) {
    // The bare word "string" means the string primitive only when lookup finds no declaration of
    // that name.
    if (!name.absolute && name.parts.size() == 1 && name.parts[0] == "string") {
      return primitive_type(PrimKind::String, "string");
    }
    return std::unexpected(cat("its type '", name.joined(), "' is not declared"));
  }
  const TypeEntry& entry = *found.entry;
  switch (entry.kind) {
    // A structure or union is only reserved: its index is fixed now and its members wait for run.
    // A structure that names itself, directly or through others, therefore resolves to its own
    // index instead of recursing. `type_name` is the name as written, in slash form, not the
    // registry key.
    case TypeEntry::Kind::Struct:
    case TypeEntry::Kind::Union: {
      ResolvedType r;
      r.shape = FieldShape::scalar();
      r.type_name = slash_name(name.joined());
      r.elem = ElemType::structure(reserve(found.key, entry));
      return r;
    }
    case TypeEntry::Kind::Bitset: {
      // A bitset is laid out in full right away, since its fields are integers and name no
      // structures.
      const std::expected<std::size_t, std::string> index = bitset(found.key, entry);
      if (!index) return std::unexpected(index.error());
      ResolvedType r;
      r.shape = FieldShape::scalar();
      r.type_name = slash_name(name.joined());
      r.elem = ElemType::structure(*index);
      return r;
    }
    case TypeEntry::Kind::Enum:
    case TypeEntry::Kind::Bitmask: {
      const EnumInfo& info = enum_info(found.key, entry);
      if (!info.problem.empty()) return std::unexpected(info.problem);
      ResolvedType r = primitive_type(info.holder, holder_type_name(info.holder));
      // The holder sets the wire width. Only enumerations carry their EnumInfo onward, for
      // make_field's label table and for union case labels.
      r.elem = info.bitmask ? ElemType::bitmask(info.holder) : ElemType::enumeration(info.holder);
      if (!info.bitmask) r.enumeration = &info;
      return r;
    }
    case TypeEntry::Kind::Typedef: return resolve_typedef(found.key, entry);
  }
  return std::unexpected(std::string("its type is unknown"));
}

Resolution Builder::resolve_typedef(std::string_view key, const TypeEntry& entry) {
  // Only successes are cached, one per typedef entry, so a failing typedef is resolved again each
  // time it is used. The target is resolved in the scope of the typedef's own key.
  if (const auto it = typedef_types_.find(&entry); it != typedef_types_.end()) return it->second;
  const Definition& def = *entry.definition;
  const std::string_view scope = scope_of(key);
  Resolution r = resolve_type(def.type, scope);
  if (!r) return r;
  // `entry.declarator` picks which declarator this entry stands for, as in "typedef long A,
  // B[3];".
  const Declarator& declarator = def.declarators[entry.declarator];
  if (!declarator.dims.empty()) {
    std::vector<std::uint64_t> lengths;
    for (const ConstExpr& e : declarator.dims) {
      const std::optional<std::uint64_t> v = unsigned_value(e, scope);
      if (!v) return std::unexpected(cat("an array size of typedef '", key, "' has no known value"));
      lengths.push_back(*v);
    }
    if (lengths.size() + r->dims.size() > kMaxArrayLevels) {
      return std::unexpected(std::string("its type has too many array levels"));
    }
    std::vector<ArrayDim> dims;
    dims.reserve(lengths.size() + r->dims.size());
    // Dimensions are listed outermost first: typedef sequence<long> S[2] gives fixed(2) and then
    // the sequence dimension.
    for (const std::uint64_t len : lengths) dims.push_back(ArrayDim::fixed(len));
    dims.insert(dims.end(), r->dims.begin(), r->dims.end());
    r->dims = std::move(dims);
    // Only a scalar target takes the product as its shape: typedef long M[2][3] is fixed(6). A
    // sequence target keeps its sequence shape under the added fixed dimensions.
    if (r->shape.is_scalar()) {
      bool fits = true;
      const std::uint64_t count = product_of(lengths, fits);
      if (!fits) return std::unexpected(cat("the array of typedef '", key, "' is too large"));
      r->shape = FieldShape::fixed(count);
    }
  }
  typedef_types_.emplace(&entry, *r);
  return r;
}

Resolution Builder::resolve_template(const TypeSpec& type, std::string_view scope) {
  switch (type.kind) {
    // Bounds are not kept in the tree, so bounded and unbounded strings resolve alike.
    case TypeSpec::Kind::String: return primitive_type(PrimKind::String, "string");
    case TypeSpec::Kind::WString: return primitive_type(PrimKind::WString, "wstring");
    // The sequence dimension goes outside the element's own. With T a typedef of long[3],
    // sequence<T> has the dims sequence and then fixed(3), and its shape is sequence whatever T's
    // shape is.
    case TypeSpec::Kind::Sequence: {
      Resolution r = resolve_type(type.params[0], scope);
      if (!r) return r;
      if (r->dims.size() + 1 > kMaxArrayLevels) {
        return std::unexpected(std::string("its type has too many array levels"));
      }
      r->shape = FieldShape::sequence();
      r->dims.insert(r->dims.begin(), ArrayDim::sequence());
      return r;
    }
    case TypeSpec::Kind::Map: return resolve_map(type, scope);
    case TypeSpec::Kind::Fixed:
      return std::unexpected(cat("its type '", written(type), "' has no CDR reading"));
    default: return std::unexpected(std::string("its type is unknown"));
  }
}

// A map is a sequence of key/value pairs, each a structure of two fields.
// Keys that make a mapping (one number, boolean or string each) give a map
// dimension; any other key gives a plain sequence of the pairs.
Resolution Builder::resolve_map(const TypeSpec& type, std::string_view scope) {
  Resolution key = resolve_type(type.params[0], scope);
  if (!key) return std::unexpected(cat("the key of its map: ", key.error()));
  Resolution value = resolve_type(type.params[1], scope);
  if (!value) return std::unexpected(cat("the value of its map: ", value.error()));
  Declarator key_name{"key", {}};
  Declarator value_name{"value", {}};
  // Key and value become fields named "key" and "value" through make_field, with no member. They
  // therefore carry no @id or @optional, and they draw on the same dimension budget as members do.
  std::expected<FieldLayout, std::string> key_field = make_field(nullptr, key_name, scope, *key);
  if (!key_field) return std::unexpected(key_field.error());
  std::expected<FieldLayout, std::string> value_field =
      make_field(nullptr, value_name, scope, *value);
  if (!value_field) return std::unexpected(value_field.error());
  const ElemType k = key_field->elem;
  // Only a key that is a single primitive, other than a wide string, makes a mapping. For example,
  // map<string, long> is a mapping, while map<sequence<long>, long> is a plain sequence of pairs.
  const bool mapping = key_field->dims.empty() && k.is_primitive() && k.prim != PrimKind::WString;

  // Each map type written gets a fresh pair structure appended to structs_, even if an identical
  // map came before. The pair is complete at once and never goes through run.
  StructLayout pair;
  pair.map_entry = mapping;
  pair.extensibility = Extensibility::Final;
  pair.fields.push_back(std::move(*key_field));
  pair.fields.push_back(std::move(*value_field));
  const std::size_t index = structs_.size();
  structs_.push_back(std::move(pair));

  ResolvedType r;
  r.shape = FieldShape::sequence();
  // For example, map<string, long> shows as "map<string,int32>".
  r.type_name = cat("map<", key->type_name, ",", value->type_name, ">");
  r.dims.push_back(mapping ? ArrayDim::mapping() : ArrayDim::sequence());
  r.elem = ElemType::structure(index);
  return r;
}

// ------------------------------------------------------------ structures

std::size_t Builder::reserve(std::string_view key, const TypeEntry& entry) {
  // A key reserved before returns its index without a second frame, which ends the recursion for
  // self-referencing structures.
  if (const auto it = index_by_name_.find(key); it != index_by_name_.end()) return it->second;
  const Definition& d = *entry.definition;
  StructLayout layout;
  layout.is_union = entry.kind == TypeEntry::Kind::Union;
  layout.extensibility = entry.extensibility;
  const std::size_t index = structs_.size();
  // The slot is pushed and named before any member resolves, so a member that names this structure
  // finds its index. The fields stay empty until finish.
  structs_.push_back(std::move(layout));
  index_by_name_.emplace(key, index);
  Frame frame{index, key, &entry, {}};
  // A union's first entry carries the switch type instead of a member and becomes discriminator
  // field 0. Unions do not go through members_of, so they take no base members.
  if (entry.kind == TypeEntry::Kind::Union) {
    frame.members.push_back(ScopedMember{nullptr, scope_of(key), &d.type});
    for (const Member& m : d.members) frame.members.push_back(ScopedMember{&m, scope_of(key)});
  } else {
    frame.members = members_of(key, entry);
  }
  // A member declares one field, mostly: the fields' vector grows no more
  // (a FieldLayout is large to move).
  frame.fields.reserve(frame.members.size());
  // Frames wait in pending_ and not on stack_, because run holds a reference to the top of stack_
  // while resolve_next may reserve more.
  pending_.push_back(std::move(frame));
  return index;
}

std::expected<std::size_t, std::string> Builder::bitset(std::string_view key,
                                                        const TypeEntry& entry) {
  // The index is registered only once the layout is built. A base chain that loops therefore ends
  // in the too-many-bases error once it passes 16 entries.
  if (const auto it = index_by_name_.find(key); it != index_by_name_.end()) return it->second;
  // The chain of bases, outermost first: their bitfields come first.
  std::vector<std::pair<std::string_view, const Definition*>> chain{{key, entry.definition}};
  while (chain.back().second->base) {
    if (chain.size() > 16) return std::unexpected(cat("bitset '", key, "' has too many bases"));
    // A base named directly or through typedefs of it.
    ScopedName reference = *chain.back().second->base;
    std::string_view scope = scope_of(chain.back().first);
    Lookup base;
    // At most 16 typedef hops are followed, each looked up in the scope of the typedef before it.
    // A typedef of a type that is not a scoped name stops the walk.
    for (unsigned hops = 0; hops < 16; ++hops) {
      base = find(reference, scope);
      if (!base.found() || base.entry->kind != TypeEntry::Kind::Typedef ||
          base.entry->definition->type.kind != TypeSpec::Kind::Scoped) {
        break;
      }
      reference = base.entry->definition->type.name;
      scope = scope_of(base.key);
    }
    if (!base.found() || base.entry->kind != TypeEntry::Kind::Bitset) {
      return std::unexpected(cat("the base of bitset '", key, "' is not a bitset"));
    }
    chain.emplace_back(base.key, base.entry->definition);
  }
  StructLayout layout;
  layout.extensibility = Extensibility::Final;
  BitsetLayout bits;
  std::uint64_t offset = 0;
  // Bits go from the outermost base inward. A base with bitfield<4> x and a derived bitset with
  // bitfield<10> y put x at bit 0 and y at bit 4: 14 bits, held in a uint16.
  for (std::size_t c = chain.size(); c-- > 0;) {
    const auto [k, d] = chain[c];
    for (std::size_t i = 0; i < d->members.size(); ++i) {
      const Member& m = d->members[i];
      const std::optional<std::uint64_t> width = unsigned_value(d->widths[i], scope_of(k));
      if (!width || *width == 0 || *width > 64) {
        return std::unexpected(cat("a bitfield of bitset '", k, "' has no width of 1 to 64 bits"));
      }
      // A bitfield whose type is recorded as Constructed takes the unsigned holder of its width.
      // Any other type must resolve to a scalar primitive that is not enumerated, not floating
      // point, and has a nonzero prim_size.
      PrimKind kind = unsigned_holder(*width);
      if (m.type.kind != TypeSpec::Kind::Constructed) {
        const Resolution r = resolve_type(m.type, scope_of(k));
        if (!r || !r->dims.empty() || !r->elem.is_primitive() || r->elem.enumerated ||
            prim_size(r->elem.prim) == 0 || r->elem.prim == PrimKind::Float32 ||
            r->elem.prim == PrimKind::Float64 || r->elem.prim == PrimKind::Float128) {
          return std::unexpected(cat("a bitfield of bitset '", k, "' is not of an integer type"));
        }
        kind = r->elem.prim;
      }
      // Each name is a bitfield of its own, as in C; one without a name
      // only takes its bits.
      const std::size_t count = std::max<std::size_t>(m.declarators.size(), 1);
      // Checking count first keeps count * width at most 64 * 64, so it cannot overflow. For
      // example, "bitfield<3> a, b;" takes bits 0 to 2 and 3 to 5.
      if (count > 64 || offset + count * *width > 64) {
        return std::unexpected(cat("bitset '", key, "' holds more than 64 bits"));
      }
      for (const Declarator& name : m.declarators) {
        FieldLayout f;
        f.name = name.name;
        f.shape = FieldShape::scalar();
        f.elem = ElemType::primitive(kind);
        f.type_name = std::string(holder_type_name(kind));
        layout.fields.push_back(std::move(f));
        bits.bitfields.push_back(
            Bitfield{static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(*width)});
        offset += *width;
      }
      if (m.declarators.empty()) offset += *width;
    }
  }
  // An empty bitset still gets a one-byte holder.
  bits.holder = unsigned_holder(offset == 0 ? 1 : offset);
  layout.bitset = std::move(bits);
  const std::size_t index = structs_.size();
  structs_.push_back(std::move(layout));
  index_by_name_.emplace(key, index);
  return index;
}

std::vector<Builder::ScopedMember> Builder::members_of(std::string_view key,
                                                       const TypeEntry& entry) {
  // The chain of bases, the structure itself first. A base is named like a
  // member's type, from the scope of the structure that names it: a
  // structure, or a typedef of one. A base that is not found, or one
  // already in the chain (a cycle), ends it.
  std::vector<std::pair<std::string_view, const Definition*>> chain{{key, entry.definition}};
  // The chain holds at most kMaxResolveDepth + 1 structures; any bases beyond that are left out
  // without an error.
  while (chain.size() <= kMaxResolveDepth && chain.back().second->base) {
    ScopedName reference = *chain.back().second->base;
    std::string_view scope = scope_of(chain.back().first);
    Lookup base;
    for (unsigned hops = 0; hops < kMaxResolveDepth; ++hops) {
      base = find(reference, scope);
      if (!base.found() || base.entry->kind != TypeEntry::Kind::Typedef) break;
      const Definition& alias = *base.entry->definition;
      if (alias.type.kind != TypeSpec::Kind::Scoped) break;
      reference = alias.type.name;
      scope = scope_of(base.key);
    }
    // A base that resolves to anything other than a structure, a union included, ends the chain
    // without an error.
    if (!base.found() || base.entry->kind != TypeEntry::Kind::Struct) break;
    bool cycle = false;
    for (const auto& [k, _] : chain) cycle = cycle || k == base.key;
    if (cycle) break;
    chain.emplace_back(base.key, base.entry->definition);
  }

  std::vector<ScopedMember> members;
  // Members are listed outermost base first, so a derived structure's fields follow those of its
  // bases.
  for (std::size_t i = chain.size(); i-- > 0;) {
    const auto [k, definition] = chain[i];
    for (const Member& m : definition->members) {
      // Inherited declarators draw on one budget shared by every structure this Builder resolves.
      // A member that does not fit is dropped whole; the structure's own members are never
      // counted.
      if (i != 0) {
        // Counted by declarator: each becomes a field.
        if (m.declarators.size() > kInheritedMemberBudget - inherited_members_used_) {
          if (log::log_enabled(kLogTarget, log::Level::Warn)) {
            for (const Declarator& d : m.declarators) {
              log::emit(kLogTarget, log::Level::Warn,
                        cat("IDL: skipping inherited member '", d.name, "' in '", key,
                            "': too many inherited members"));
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
  // The root is looked up with an empty scope. A result that is not a structure or union returns
  // nullopt without setting failure_.
  const Lookup found = registry_.find_type(name, false, {});
  if (found.ambiguous()) {
    failure_ = cat("IDL root type '", name, "' is ambiguous: it may be '",
                   std::min(found.key, found.other), "' or '", std::max(found.key, found.other), "'");
    return std::nullopt;
  }
  if (!found.found() || (found.entry->kind != TypeEntry::Kind::Struct &&
                         found.entry->kind != TypeEntry::Kind::Union)) {
    return std::nullopt;
  }
  const std::size_t index = reserve(found.key, *found.entry);
  run();
  // Any failure_ recorded while run resolves the graph, such as an ambiguous member type, fails
  // the whole call. Nothing here clears failure_ once it is set.
  if (failure_) return std::nullopt;
  return index;
}

// Resolves the members of every reserved structure. An explicit stack rather
// than recursion: a long chain of structures nesting one another cannot
// exhaust the call stack. A structure reserved while a member is resolved is
// finished before the next member, which gives `structs` the order a
// depth-first recursion would.
void Builder::run() {
  while (true) {
    // Pending frames are pushed in reverse, so the first one reserved ends on top and is resolved
    // first. Each pass handles one declarator of the top frame, or finishes the frame once its
    // members are used up.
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
  const ScopedMember& sm = frame.members[frame.member];
  // For the union discriminator, the switch type's enumeration is kept in the frame, if the type
  // is a scalar enumeration, so union_layout can read enumerator case labels.
  if (sm.discriminator != nullptr) {
    ++frame.member;
    Declarator name{std::string(kDiscriminatorField), {}};
    Resolution r = resolve_type(*sm.discriminator, sm.scope);
    if (r && r->dims.empty()) frame.switch_enum = r->enumeration;
    std::expected<FieldLayout, std::string> field =
        r ? make_field(nullptr, name, sm.scope, std::move(*r))
          : std::expected<FieldLayout, std::string>(std::unexpected(r.error()));
    frame.fields.push_back(field ? std::move(*field)
                                 : unreadable_field(frame, kDiscriminatorField, "discriminator",
                                                    *sm.discriminator, field.error()));
    return;
  }
  const Member& member = *sm.member;
  // A member with no declarators gives no field.
  if (member.declarators.empty()) {
    ++frame.member;
    return;
  }
  // `frame.declarator` walks one member's declarators: "long a, b[2];" is visited twice, and the
  // member counter moves on only after b. Both counters move before the type resolves.
  const Declarator& declarator = member.declarators[frame.declarator];
  if (++frame.declarator == member.declarators.size()) {
    frame.declarator = 0;
    ++frame.member;
  }
  // The type is resolved once per declarator, in the scope of the structure that declared the
  // member; for an inherited member, that is its base's scope.
  Resolution r = resolve_type(member.type, sm.scope);
  std::expected<FieldLayout, std::string> field =
      r ? make_field(&member, declarator, sm.scope, std::move(*r))
        : std::expected<FieldLayout, std::string>(std::unexpected(r.error()));
  if (field) {
    frame.fields.push_back(std::move(*field));
  } else {
    // An unreadable member keeps its @id and @optional, so a mutable structure can still place it
    // and pass over it.
    FieldLayout f =
        unreadable_field(frame, declarator.name, declarator.name, member.type, field.error());
    if (const Annotation* a = find_annotation(member.annotations, "id");
        a != nullptr && a->params == Annotation::Params::Single) {
      if (const std::optional<std::uint64_t> id = unsigned_value(a->single, sm.scope)) {
        f.member_id = static_cast<std::uint32_t>(*id);
      }
    }
    f.optional = find_annotation(member.annotations, "optional") != nullptr;
    frame.fields.push_back(std::move(f));
  }
}

// A member that cannot be read stays in its structure, marked, so that the
// walk fails there (or, in a member list, passes over it) instead of reading
// every later member from the wrong bytes.
FieldLayout Builder::unreadable_field(const Frame& frame, std::string_view field_name,
                                      std::string_view name, const TypeSpec& type,
                                      const std::string& reason) {
  FieldLayout f;
  f.name = std::string(field_name);
  f.shape = FieldShape::scalar();
  f.elem = ElemType::unreadable();
  f.type_name = std::string(written(type));
  std::string why = cat("of '", frame.key, "' cannot be read: ", reason);
  // Consecutive unreadable fields with the same reason share one string. Only the last reason is
  // compared, so reasons that alternate each get a fresh copy.
  if (last_unreadable_ == nullptr || *last_unreadable_ != why) {
    last_unreadable_ = std::make_shared<const std::string>(std::move(why));
  }
  f.unreadable = last_unreadable_;
  if (log::log_enabled(kLogTarget, log::Level::Warn)) {
    const bool list = frame.entry->extensibility == Extensibility::Mutable;
    log::emit(kLogTarget, log::Level::Warn,
              cat("IDL: member '", name, "' ", *f.unreadable,
                  list ? "; its structure is mutable and passes over it"
                       : "; decoding a value of that type fails"));
  }
  return f;
}

std::expected<FieldLayout, std::string> Builder::make_field(const Member* member,
                                                            const Declarator& declarator,
                                                            std::string_view scope,
                                                            ResolvedType r) {
  FieldLayout f;
  f.shape = r.shape;
  // Declarator dimensions go outside the type's own and set the shape to their product. For
  // example, long a[2][3] is fixed(6) with dims 2 and 3, and sequence<long> b[4] is fixed(4) over
  // a sequence dimension.
  if (!declarator.dims.empty()) {
    if (declarator.dims.size() > kMaxArrayLevels) {
      return std::unexpected(std::string("it has too many array levels"));
    }
    std::vector<std::uint64_t> lengths;
    lengths.reserve(declarator.dims.size());
    for (const ConstExpr& e : declarator.dims) {
      const std::optional<std::uint64_t> v = unsigned_value(e, scope);
      if (!v) return std::unexpected(std::string("an array size has no known value"));
      lengths.push_back(*v);
    }
    bool fits = true;
    const std::uint64_t product = product_of(lengths, fits);
    if (!fits) return std::unexpected(std::string("its array is too large"));
    if (lengths.size() + r.dims.size() > kMaxArrayLevels) {
      return std::unexpected(std::string("its type has too many array levels"));
    }
    f.shape = FieldShape::fixed(product);
    f.dims.reserve(lengths.size() + r.dims.size());
    for (const std::uint64_t len : lengths) f.dims.push_back(ArrayDim::fixed(len));
    f.dims.insert(f.dims.end(), r.dims.begin(), r.dims.end());
  } else {
    f.dims = std::move(r.dims);
  }
  // Every field's dimensions draw on one budget shared across the schema. The check is written as
  // a subtraction so it cannot overflow while dims_used_ stays within kDimsBudget.
  if (f.dims.size() > kDimsBudget - dims_used_) {
    return std::unexpected(std::string("the schema has too many array dimensions"));
  }
  dims_used_ += f.dims.size();

  f.name = declarator.name;
  f.type_name = std::move(r.type_name);
  // For example, long a[2][3] shows as "int32[6]" and sequence<long> as "int32[]". A lone mapping
  // dimension adds nothing, so map<string,long> stays "map<string,int32>".
  if (f.shape.is_fixed()) {
    f.type_name += cat("[", f.shape.count, "]");
  } else if (f.shape.is_sequence() && !(f.dims.size() == 1 && f.dims[0].map)) {
    f.type_name += "[]";
  }
  f.elem = r.elem;

  if (const EnumInfo* e = r.enumeration) {
    // Labels by value, when the values make a small table of them.
    std::int64_t largest = -1;
    // A table is built only when every value lies in 0 to kMaxLabelTableValue. It has largest + 1
    // slots, so A = 0 and B = 2 give {"A", "", "B"}.
    bool table = !e->values.empty();
    for (const std::int64_t v : e->values) {
      table = table && v >= 0 && v <= kMaxLabelTableValue;
      largest = std::max(largest, v);
    }
    if (table) {
      // Each enumerated field pays for its own table: the slots times sizeof(std::string), plus
      // the name bytes. A field that would pass the shared budget gets no labels.
      std::size_t cost = static_cast<std::size_t>(largest + 1) * sizeof(std::string);
      for (const std::string_view name : e->names) cost += name.size();
      if (cost <= kLabelBudget - label_bytes_used_) {
        label_bytes_used_ += cost;
        std::vector<std::string> labels(static_cast<std::size_t>(largest + 1));
        // Filling from the back lets the first of two enumerators with the same value keep the
        // label.
        for (std::size_t i = e->values.size(); i-- > 0;) {
          labels[static_cast<std::size_t>(e->values[i])] = std::string(e->names[i]);
        }
        f.labels = std::move(labels);
      }
    }
  }

  if (member != nullptr) {
    if (const Annotation* a = find_annotation(member->annotations, "id");
        a != nullptr && a->params == Annotation::Params::Single) {
      // An @id that does not evaluate leaves member_id unset, as for a member without one.
      if (const std::optional<std::uint64_t> id = unsigned_value(a->single, scope)) {
        f.member_id = static_cast<std::uint32_t>(*id);
      }
    }
    f.optional = find_annotation(member->annotations, "optional") != nullptr;
  }
  return f;
}

// ------------------------------------------------------------ unions

std::optional<UnionLayout> Builder::union_layout(const Frame& frame,
                                                 const std::vector<FieldLayout>& fields) {
  // There is no layout when the fields are not one per arm plus the discriminator, for example
  // when an arm member had no declarator. There is also none when the discriminator is not
  // primitive.
  const Definition& d = *frame.entry->definition;
  // Field 0 is the discriminator; arm i is field i + 1.
  if (fields.size() != d.members.size() + 1 || !fields[0].elem.is_primitive()) return std::nullopt;
  const std::string_view scope = scope_of(frame.key);
  // Enumerator labels are the switch type's own, with their exact values.
  const EnumInfo* switch_enum = frame.switch_enum;
  UnionLayout layout;
  // `d.cases[i]` holds the labels of arm i, which is field i + 1.
  for (std::size_t i = 0; i < d.cases.size(); ++i) {
    const UnionCase& c = d.cases[i];
    const std::size_t field = i + 1;
    if (c.is_default) layout.default_arm = field;
    for (const ConstExpr& label : c.labels) {
      std::optional<std::int64_t> value;
      // A name label is tried by its last identifier against the switch enumeration, then as true
      // or false. Anything unmatched goes to the constant evaluator.
      if (label.kind == ConstExpr::Kind::Name) {
        const std::string_view last = label.name.last();
        if (switch_enum != nullptr) {
          if (const auto it = switch_enum->by_name.find(last); it != switch_enum->by_name.end()) {
            value = it->second;
          }
        }
        if (!value && label.name.parts.size() == 1 && (last == "true" || last == "false")) {
          value = last == "true" ? 1 : 0;
        }
      }
      if (!value) {
        // A value of 2^63 or more is an unsigned discriminator's: its bits
        // as a signed label, as the walkers compare them.
        if (const std::optional<__int128> v = constants_.evaluate(label, scope)) {
          // For example, a label of 18446744073709551615 on a uint64 switch becomes -1.
          value = static_cast<std::int64_t>(static_cast<std::uint64_t>(*v));
        }
      }
      // A label that does not evaluate is dropped without an error.
      if (value) layout.arms.push_back(UnionArm{*value, field});
    }
  }
  // A union with no usable label and no default gets no layout.
  if (layout.arms.empty() && !layout.default_arm) return std::nullopt;
  layout.index_arms();
  return layout;
}

void Builder::finish(Frame& frame) {
  // The union layout reads frame.fields, so it must be built before the fields move into the
  // structure below.
  if (structs_[frame.index].is_union) {
    structs_[frame.index].union_layout = union_layout(frame, frame.fields);
  }
  StructLayout& done = structs_[frame.index];
  done.fields = std::move(frame.fields);
  // autoid_hash is set only when the definition asks for it and at least one field lacks an
  // explicit member id.
  if (frame.entry->autoid_hash) {
    for (const FieldLayout& f : done.fields) {
      if (!f.member_id) {
        done.autoid_hash = true;
        break;
      }
    }
  }
}

}  // namespace brindle::idl
