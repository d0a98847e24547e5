// The syntax tree the IDL grammar produces. It keeps what resolution uses
// (modules, structures, enumerations, typedefs, their members, declarators,
// annotations and the few kinds of constant expression that matter) and
// marks everything else as accepted but ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::idl {

// A name as written, its identifiers in order; `absolute` when it starts
// with "::" (which `joined` leaves out).
struct ScopedName {
  std::vector<std::string> parts;
  bool absolute = false;

  std::string joined() const;  // the identifiers joined by "::"
  std::string_view last() const { return parts.empty() ? std::string_view() : parts.back(); }
};

// One step of a constant expression in postfix order: operands push a
// value, operators take theirs from the top.
struct ExprStep {
  enum class Kind : std::uint8_t {
    Integer,    // `text`: decimal digits
    Character,  // `value`: the character's code
    Name,       // `name`
    Other,      // a literal without an integer value (real, string, boolean)
    Unary,      // `op`: '-', '+' or '~'
    Binary,     // `op`: '|', '^', '&', '<' (<<), '>' (>>), '+', '-', '*', '/', '%'
  };

  Kind kind = Kind::Other;
  char op = 0;
  std::uint32_t value = 0;
  std::string text;
  ScopedName name;
};

// A constant expression. `kind` tells an integer literal (its value as
// decimal text, whatever radix it was written in) and a scoped name from
// anything else (operators, parentheses, other literals); `steps` hold the
// whole expression, for evaluating one that names constants.
struct ConstExpr {
  enum class Kind : std::uint8_t { Integer, Name, Other };

  Kind kind = Kind::Other;
  std::string integer;  // Integer: decimal digits
  ScopedName name;      // Name
  std::vector<ExprStep> steps;
};

struct AnnotationParam {
  std::string name;
  ConstExpr value;
};

// An annotation application: "@name", "@name(expr)" or "@name(a = x, ...)".
struct Annotation {
  enum class Params : std::uint8_t { None, Single, Named };

  ScopedName name;
  Params params = Params::None;
  ConstExpr single;                    // Params::Single
  std::vector<AnnotationParam> named;  // Params::Named
};

enum class BaseType : std::uint8_t {
  Short,
  Long,
  LongLong,
  UnsignedShort,
  UnsignedLong,
  UnsignedLongLong,
  Float,
  Double,
  LongDouble,
  Char,
  WChar,
  Boolean,
  Octet,
  Any,
  Object,
  ValueBase,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
};

// A type as written. Template types keep their element types in `params`
// (sequence: the element; map: key and value); bounds are not kept.
struct TypeSpec {
  enum class Kind : std::uint8_t {
    Base,
    Scoped,
    Sequence,
    String,
    WString,
    Fixed,
    Map,
    Constructed,  // a structure, union, enumeration or bitset declared in place
  };

  Kind kind = Kind::Base;
  BaseType base = BaseType::Long;  // Base
  ScopedName name;                 // Scoped
  std::vector<TypeSpec> params;    // Sequence, Map
  // Where the type is written, for messages that quote it.
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A member or typedef name, with its array dimensions if any.
struct Declarator {
  std::string name;
  std::vector<ConstExpr> dims;  // empty for a simple declarator
};

struct Member {
  std::vector<Annotation> annotations;
  TypeSpec type;
  std::vector<Declarator> declarators;
};

// The case labels written before one union arm.
struct UnionCase {
  std::vector<ConstExpr> labels;
  bool is_default = false;
};

// An enumerator or a bitmask flag with its annotations (@value, @position).
struct Enumerator {
  std::string name;
  std::vector<Annotation> annotations;
};

struct Definition {
  enum class Kind : std::uint8_t {
    Module,
    Struct,         // a structure definition
    StructForward,  // "struct Name;" (also "union Name;")
    Union,
    Enum,
    Bitmask,
    Bitset,
    Typedef,
    Const,  // `name`, its value in `value`
    Other,  // accepted and ignored: interfaces, exceptions, natives, ...
  };

  Kind kind = Kind::Other;
  std::vector<Annotation> annotations;
  std::string name;  // Module, Struct, StructForward, Union, Enum, Bitmask, Bitset, Const
  // Module: its definitions. Typedef: a type it declares in place
  // ("typedef struct X_ {...} X;"), which `type` then names.
  std::vector<Definition> definitions;
  // Struct: members. Union: one arm per member, one declarator each.
  // Bitset: one bitfield per member (no declarator for an unnamed one).
  std::vector<Member> members;
  std::vector<UnionCase> cases;          // Union: the labels of each arm
  std::vector<ConstExpr> widths;         // Bitset: the width of each bitfield
  std::optional<ScopedName> base;        // Struct, Bitset: the type it extends
  std::vector<Enumerator> enumerators;   // Enum, Bitmask
  TypeSpec type;                         // Typedef: the target; Union: the switch type
  std::vector<Declarator> declarators;   // Typedef
  ConstExpr value;                       // Const
  // The definition's text, from its first annotation to its end: two
  // definitions of one name are the same when their texts are.
  std::size_t begin = 0;
  std::size_t end = 0;
};

}  // namespace brindle::idl
