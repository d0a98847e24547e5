// The syntax tree the IDL grammar produces. It keeps what resolution uses
// (modules, structures, enumerations, typedefs, their members, declarators,
// annotations and the few kinds of constant expression that matter) and
// marks everything else as accepted but ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::idl {

// A name as written, its identifiers in order (a leading "::" is dropped).
struct ScopedName {
  std::vector<std::string> parts;

  std::string joined() const;  // the identifiers joined by "::"
  std::string_view last() const { return parts.empty() ? std::string_view() : parts.back(); }
};

// A constant expression, as far as resolution cares: an integer literal (its
// value as decimal text, whatever radix it was written in), a scoped name,
// or anything else (operators, parentheses, other literals).
struct ConstExpr {
  enum class Kind : std::uint8_t { Integer, Name, Other };

  Kind kind = Kind::Other;
  std::string integer;  // Integer: decimal digits
  ScopedName name;      // Name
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

// A type specification. Template types keep their element types in `params`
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

struct Definition {
  enum class Kind : std::uint8_t {
    Module,
    Struct,         // a structure definition
    StructForward,  // "struct Name;"
    Enum,
    Typedef,
    Other,  // accepted and ignored: constants, interfaces, bitsets, ...
  };

  Kind kind = Kind::Other;
  std::vector<Annotation> annotations;
  std::string name;                      // Module, Struct, StructForward, Enum
  std::vector<Definition> definitions;   // Module
  std::vector<Member> members;           // Struct
  std::vector<std::string> enumerators;  // Enum
  TypeSpec type;                         // Typedef: the target
  std::vector<Declarator> declarators;   // Typedef
};

}  // namespace brindle::idl
