// The compiled schema: one flat, index-linked description of a message type
// and every type it reaches. Parsers build it once per codec; walkers only
// read it. Types refer to each other by index into `Schema::structs`, so
// recursive types need no pointers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/error.hpp"

namespace brindle {

// A lent view of payload or schema bytes.
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

enum class Extensibility : std::uint8_t { Final = 0, Appendable = 1, Mutable = 2 };

enum class PrimKind : std::uint8_t {
  Bool = 0,
  Int8 = 1,
  Int16 = 2,
  Int32 = 3,
  Int64 = 4,
  UInt8 = 5,
  UInt16 = 6,
  UInt32 = 7,
  UInt64 = 8,
  Float32 = 9,
  Float64 = 10,
  String = 11,
  WString = 12,
  // IDL long double: 16 bytes of IEEE 754 binary128, aligned like an 8-byte
  // value, delivered as a Float (a double: only precision is lost).
  Float128 = 13,
};

// Element type of a packed numeric block. The codes follow the Python array
// typecodes "bhHiIqQfd", which is why UInt16 (2) precedes Int32 (3).
enum class NumericKind : std::uint8_t {
  Int8 = 0,
  Int16 = 1,
  UInt16 = 2,
  Int32 = 3,
  UInt32 = 4,
  Int64 = 5,
  UInt64 = 6,
  Float32 = 7,
  Float64 = 8,
};

// Size of one value on the wire; 0 for the length-prefixed string kinds.
constexpr std::size_t prim_size(PrimKind kind) {
  switch (kind) {
    case PrimKind::Bool:
    case PrimKind::Int8:
    case PrimKind::UInt8: return 1;
    case PrimKind::Int16:
    case PrimKind::UInt16: return 2;
    case PrimKind::Int32:
    case PrimKind::UInt32:
    case PrimKind::Float32: return 4;
    case PrimKind::Int64:
    case PrimKind::UInt64:
    case PrimKind::Float64: return 8;
    case PrimKind::Float128: return 16;
    case PrimKind::String:
    case PrimKind::WString: return 0;
  }
  return 0;
}

// The packed-array kind of a primitive, if its arrays travel as one block.
// Bool goes element by element; UInt8 rows are delivered as bytes instead.
constexpr std::optional<NumericKind> numeric_kind(PrimKind kind) {
  switch (kind) {
    case PrimKind::Int8: return NumericKind::Int8;
    case PrimKind::Int16: return NumericKind::Int16;
    case PrimKind::Int32: return NumericKind::Int32;
    case PrimKind::Int64: return NumericKind::Int64;
    case PrimKind::UInt16: return NumericKind::UInt16;
    case PrimKind::UInt32: return NumericKind::UInt32;
    case PrimKind::UInt64: return NumericKind::UInt64;
    case PrimKind::Float32: return NumericKind::Float32;
    case PrimKind::Float64: return NumericKind::Float64;
    default: return std::nullopt;
  }
}

constexpr std::size_t numeric_size(NumericKind kind) {
  switch (kind) {
    case NumericKind::Int8: return 1;
    case NumericKind::Int16:
    case NumericKind::UInt16: return 2;
    case NumericKind::Int32:
    case NumericKind::UInt32:
    case NumericKind::Float32: return 4;
    case NumericKind::Int64:
    case NumericKind::UInt64:
    case NumericKind::Float64: return 8;
  }
  return 1;
}

// What a primitive reader produces; a small value type.
struct ScalarValue {
  enum class Kind : std::uint8_t { Float = 0, Int = 1, UInt = 2, Bool = 3 };

  Kind kind = Kind::Int;
  union {
    double f;
    std::int64_t i;
    std::uint64_t u;
    bool b;
  };

  ScalarValue() : i(0) {}
  static ScalarValue from_float(double v) {
    ScalarValue s;
    s.kind = Kind::Float;
    s.f = v;
    return s;
  }
  static ScalarValue from_int(std::int64_t v) {
    ScalarValue s;
    s.kind = Kind::Int;
    s.i = v;
    return s;
  }
  static ScalarValue from_uint(std::uint64_t v) {
    ScalarValue s;
    s.kind = Kind::UInt;
    s.u = v;
    return s;
  }
  static ScalarValue from_bool(bool v) {
    ScalarValue s;
    s.kind = Kind::Bool;
    s.u = 0;
    s.b = v;
    return s;
  }

  friend bool operator==(const ScalarValue& a, const ScalarValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::Float: return a.f == b.f;
      case Kind::Int: return a.i == b.i;
      case Kind::UInt: return a.u == b.u;
      case Kind::Bool: return a.b == b.b;
    }
    return false;
  }
};

// Compact display for tests and diagnostics: "Int 5", "UInt 7", "Float 1.5",
// "Bool true".
std::string to_string(const ScalarValue& value);

// Type of one element: a primitive, a structure or union by index, or one of
// the two ROS time types (two 32-bit words: seconds, then nanoseconds).
// `Unreadable` marks a member whose type has no reading (its field's
// `unreadable` says why): reading or measuring it fails the walk instead of
// misreading every member after it.
struct ElemType {
  enum class Tag : std::uint8_t { Primitive = 0, Struct = 1, Time = 2, Duration = 3, Unreadable = 4 };

  Tag tag = Tag::Primitive;
  PrimKind prim = PrimKind::Bool;  // meaningful for Primitive
  // An IDL enumeration's or bitmask's value, read as the integer `prim` its
  // bit bound gives it; XCDR2 puts a DHEADER in front of an array or
  // sequence of them, as it does for elements that are not primitive (they
  // are not primitive types to XTypes).
  bool enumerated = false;
  // An enumeration whose bit bound gives it a holder of 1 or 2 bytes
  // (`prim`): XCDR2 writes that holder, XCDR1 always 4 bytes (Int32).
  bool xcdr1_wide = false;
  std::uint32_t index = 0;  // meaningful for Struct

  static constexpr ElemType primitive(PrimKind kind) { return {.tag = Tag::Primitive, .prim = kind}; }
  // An enumeration of the usual 32-bit holder: a signed 32-bit value.
  static constexpr ElemType enumeration() {
    return {.tag = Tag::Primitive, .prim = PrimKind::Int32, .enumerated = true};
  }
  static constexpr ElemType enumeration(PrimKind holder) {
    return {.tag = Tag::Primitive,
            .prim = holder,
            .enumerated = true,
            .xcdr1_wide = prim_size(holder) < 4};
  }
  static constexpr ElemType bitmask(PrimKind holder) {
    return {.tag = Tag::Primitive, .prim = holder, .enumerated = true};
  }
  static constexpr ElemType unreadable() { return {.tag = Tag::Unreadable}; }
  static constexpr ElemType structure(std::size_t index) {
    return {.tag = Tag::Struct, .index = static_cast<std::uint32_t>(index)};
  }
  static constexpr ElemType time() { return {.tag = Tag::Time}; }
  static constexpr ElemType duration() { return {.tag = Tag::Duration}; }

  constexpr bool is_primitive() const { return tag == Tag::Primitive; }
  constexpr bool is_primitive(PrimKind kind) const { return tag == Tag::Primitive && prim == kind; }
  constexpr bool is_struct() const { return tag == Tag::Struct; }
  constexpr bool is_time() const { return tag == Tag::Time || tag == Tag::Duration; }
  constexpr bool is_unreadable() const { return tag == Tag::Unreadable; }
  // The primitive on the wire of a payload in XCDR2 (`xcdr2`) or XCDR1.
  constexpr PrimKind wire_prim(bool xcdr2) const {
    return xcdr1_wide && !xcdr2 ? PrimKind::Int32 : prim;
  }

  friend constexpr bool operator==(const ElemType&, const ElemType&) = default;
};

// Whether a member is a single value, a fixed array (with the element count
// its declaration fixes) or a sequence whose length is on the wire.
struct FieldShape {
  enum class Kind : std::uint8_t { Scalar = 0, Fixed = 1, Sequence = 2 };

  Kind kind = Kind::Scalar;
  std::uint64_t count = 0;  // meaningful for Fixed

  static constexpr FieldShape scalar() { return {Kind::Scalar, 0}; }
  static constexpr FieldShape fixed(std::uint64_t count) { return {Kind::Fixed, count}; }
  static constexpr FieldShape sequence() { return {Kind::Sequence, 0}; }

  constexpr bool is_scalar() const { return kind == Kind::Scalar; }
  constexpr bool is_fixed() const { return kind == Kind::Fixed; }
  constexpr bool is_sequence() const { return kind == Kind::Sequence; }

  friend constexpr bool operator==(const FieldShape&, const FieldShape&) = default;
};

// One array dimension. A bounded sequence is dynamic like an unbounded one;
// its bound is not kept. A map is a sequence of key/value pairs (the
// element, a structure marked `map_entry`) delivered as a mapping; its
// pairs are never framed by a DHEADER of their own.
struct ArrayDim {
  bool dynamic = false;
  std::uint64_t len = 0;  // meaningless when dynamic
  bool map = false;       // dynamic: a map of the element's key/value pairs

  static constexpr ArrayDim fixed(std::uint64_t len) { return {false, len, false}; }
  static constexpr ArrayDim sequence() { return {true, 0, false}; }
  static constexpr ArrayDim mapping() { return {true, 0, true}; }

  friend constexpr bool operator==(const ArrayDim&, const ArrayDim&) = default;
};

struct FieldLayout {
  FieldShape shape;
  std::string name;
  std::vector<ArrayDim> dims;  // outermost first; empty for a single value
  std::string type_name;       // informational
  std::optional<std::string> description;          // informational
  std::optional<std::vector<std::string>> labels;  // informational
  std::optional<std::uint32_t> member_id;          // explicit XTypes member id
  ElemType elem;
  bool optional = false;  // XTypes optional member: presence is on the wire
  // Why the member cannot be read, when `elem` is Unreadable: the error of a
  // walk that meets it is "member '{name}' {why}". Shared: a hostile schema
  // may have a great many such members for one reason.
  std::shared_ptr<const std::string> unreadable;
  // Its field id (StructLayout::first_field + index); set by compile_members.
  std::uint32_t field = 0;
};

// The error text of a walk that meets a member whose type has no reading.
inline std::string unreadable_text(const FieldLayout& f) {
  std::string out = "member '" + f.name + "' ";
  out += f.unreadable ? *f.unreadable : std::string("cannot be read");
  return out;
}

// One field of a bitset: `width` bits from bit `offset` (0 is the holder's
// least significant bit), delivered as the field's primitive kind (Bool, a
// signed kind sign-extended, or an unsigned one).
struct Bitfield {
  std::uint8_t offset = 0;
  std::uint8_t width = 0;
};

// A bitset: one unsigned integer of `holder` on the wire, its named
// bitfields (the structure's fields, in order, with these positions)
// unpacked from it.
struct BitsetLayout {
  PrimKind holder = PrimKind::UInt8;
  std::vector<Bitfield> bitfields;  // one per field
};

struct UnionArm {
  std::int64_t label = 0;
  std::size_t field = 0;  // index into the union's fields
};

struct UnionLayout {
  std::optional<std::size_t> default_arm;  // index into the union's fields
  std::vector<UnionArm> arms;              // declaration order
  // The arms by label, the first of equal labels only, filled by
  // `index_arms`: a union of thousands of cases would otherwise cost a scan
  // of its cases per value decoded. Empty: `select` scans `arms`.
  std::vector<UnionArm> by_label;

  // Fills `by_label` from `arms`; call again after changing `arms`.
  void index_arms() {
    by_label = arms;
    std::stable_sort(by_label.begin(), by_label.end(),
                     [](const UnionArm& a, const UnionArm& b) { return a.label < b.label; });
    by_label.erase(std::unique(by_label.begin(), by_label.end(),
                               [](const UnionArm& a, const UnionArm& b) { return a.label == b.label; }),
                   by_label.end());
  }

  // The arm for discriminator value `d`: the first label equal to it, else
  // the default arm, else none.
  std::optional<std::size_t> select(std::int64_t d) const {
    if (!by_label.empty()) {
      const auto it = std::lower_bound(by_label.begin(), by_label.end(), d,
                                       [](const UnionArm& a, std::int64_t v) { return a.label < v; });
      if (it != by_label.end() && it->label == d) return it->field;
      return default_arm;
    }
    for (const UnionArm& arm : arms) {
      if (arm.label == d) return arm.field;
    }
    return default_arm;
  }
};

// The part of a member that decides how the loops run per member of every
// message read (the walkers, the skip walks) handle it, kept in one dense
// table indexed by field id (Schema::members): 16 bytes a member, where a
// FieldLayout, with its names, dims, descriptions and labels, runs to about
// 200. A loop reads the member's FieldLayout only for what a record does
// not hold (its name, when an event or a path needs it; the dims of an
// array). Plain data, so a copied schema's records stay true. Built by
// compile_members.
struct MemberRecord {
  // A single value (no array dimensions), of any type.
  static constexpr std::uint8_t kSingle = 1;
  // A single, non-optional primitive or string, of the same size in every
  // encoding.
  static constexpr std::uint8_t kSinglePrimitive = 2;
  // The same, other than the string kinds: one read, one event.
  static constexpr std::uint8_t kPlainValue = 4;
  // Its path segment is "nsec", not its name (path_segment).
  static constexpr std::uint8_t kNsecSegment = 8;

  ElemType elem;
  std::uint32_t field = 0;  // field id (StructLayout::first_field + index)
  std::uint8_t flags = 0;

  bool single() const { return (flags & kSingle) != 0; }
  bool single_primitive() const { return (flags & kSinglePrimitive) != 0; }
  bool plain_value() const { return (flags & kPlainValue) != 0; }
  // What member `name` (this record's) adds to a dotted path.
  std::string_view segment(std::string_view name) const {
    return (flags & kNsecSegment) != 0 ? std::string_view("nsec") : name;
  }
};

// One structure or union type. It has no name of its own: parsers keep their
// own name-to-index maps while building.
struct StructLayout {
  std::optional<UnionLayout> union_layout;  // unions whose arm table could be built
  std::vector<FieldLayout> fields;          // declaration (wire) order
  bool is_union = false;                    // first field is the discriminator
  bool autoid_hash = false;  // hashed member ids on a member without an explicit id
  // No members, yet one byte on the wire wherever the type is nested: how
  // ROS 2 writes a message type that declares no fields (C and C++ structs
  // cannot be empty). The byte belongs to no member and is never reported;
  // after the root it is one more trailing byte.
  bool placeholder_byte = false;
  // The key/value pair of a map (fields "key" and "value"): read as a final
  // structure, delivered as a mapping's entry, not as a structure.
  bool map_entry = false;
  std::optional<BitsetLayout> bitset;  // a bitset, not a structure
  Extensibility extensibility = Extensibility::Final;
  // The field id of fields[0]; fields[i] has id first_field + i. Set by
  // compile_members.
  std::uint32_t first_field = 0;
};

struct Schema {
  std::vector<StructLayout> structs;
  std::size_t root = 0;
  // How many field ids compile_members handed out: every member of every
  // structure has one, in structure order, so ids run from 0 to
  // field_count - 1 and a table indexed by field id has this many entries.
  std::uint32_t field_count = 0;
  // The member records by field id: those of structure s from
  // records(s) on, one per field.
  std::vector<MemberRecord> members;
  // compile_members has run: the walkers read the member records, and
  // refuse a schema without them.
  bool compiled = false;

  const MemberRecord* records(const StructLayout& s) const { return members.data() + s.first_field; }
};

// Numbers every member of `schema` (StructLayout::first_field,
// Schema::field_count) and builds each structure's member records. Plans
// address members by these ids, the hosts' key and column tables are
// indexed by them, and the walkers read the records, so everything that
// hands out a schema to decode compiles it once, after its last structure is
// in: the parsers, the layouts of JSON and protobuf schemas, and a
// decoder's constructor for a schema built by hand. Fields changed
// afterwards need another compile.
void compile_members(Schema& schema);

// The error of a walk handed a schema that compile_members has not run on.
inline constexpr const char* kUncompiledSchema = "the schema's members were not compiled";

// Compiles schema text into a `Schema`, its members compiled
// (compile_members).
class SchemaParser {
 public:
  virtual ~SchemaParser() = default;
  // `schema_data` is the schema record's bytes; `schema_name` its name, which
  // picks the root type where the text does not.
  virtual Result<Schema> parse(ByteView schema_data, std::string_view schema_name) const = 0;
};

// The names decided once, for every walker, builder and writer:
// A union's discriminator is the field "$discriminator" of its structure
// (a name no IDL member can have) and the key "discriminator" of its value.
inline constexpr std::string_view kDiscriminatorField = "$discriminator";
inline constexpr std::string_view kDiscriminatorKey = "discriminator";

// The key the value of member `name` gets in a decoded structure.
constexpr std::string_view value_key(std::string_view name) {
  return name == kDiscriminatorField ? kDiscriminatorKey : name;
}

// The segment member `name` adds to a dotted path: "nanosec" is written
// "nsec" so that ROS 2 time stamps have the same paths as ROS 1 ones.
constexpr std::string_view path_segment(std::string_view name) {
  return name == "nanosec" ? std::string_view("nsec") : name;
}

// The dotted path of member `name` below `prefix`: "{prefix}.{segment}", or
// the bare segment at the top.
std::string join_path(std::string_view prefix, std::string_view name);

}  // namespace brindle
