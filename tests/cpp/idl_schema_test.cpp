// IDL schemas compiled into the schema model: root selection, members and
// their shapes, typedefs, enumerations, annotations, unions, the warnings for
// members left out, and the bounds that keep hostile text cheap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/typed_walk.hpp"
#include "brindle/decode/schema/idl/builder.hpp"
#include "brindle/decode/schema/idl/idl_parser.hpp"
#include "brindle/log.hpp"
#include "brindle/text.hpp"

namespace brindle {
namespace {

// ---------------------------------------------------------------- rendering
// One line per structure: its flags, then per field
// "name:type_name shape elem dims", with "?" for optional, "@id", "<labels>".

std::string elem_text(const ElemType& elem) {
  // A structure element renders as # followed by its index into schema->structs, so the root is
  // #0.
  if (elem.is_struct()) return cat("#", elem.index);
  if (elem.is_unreadable()) return "Unreadable";
  // kNames is indexed by the primitive's enumerator value and must follow that enumeration's
  // order.
  static const char* const kNames[] = {"Bool",    "Int8",    "Int16",  "Int32",  "Int64",
                                       "UInt8",   "UInt16",  "UInt32", "UInt64", "Float32",
                                       "Float64", "String",  "WString", "Float128"};
  const char* const prim = kNames[static_cast<int>(elem.prim)];
  // The plain enumeration element renders as Enum. Other enumerated elements render as
  // Enum(holder) when xcdr1_wide is set and as Bitmask(holder) otherwise; the tests show bit-bound
  // enumerations in the first form and bitmasks in the second.
  if (elem == ElemType::enumeration()) return "Enum";
  if (elem.enumerated && elem.xcdr1_wide) return cat("Enum(", prim, ")");
  if (elem.enumerated) return cat("Bitmask(", prim, ")");
  return prim;
}

std::string field_text(const FieldLayout& f) {
  // Shapes render as S for a scalar, F with its element count for a fixed array, and Q for a
  // sequence. The dims list gives each array level, with * for a dynamic one.
  std::string out = cat(f.name, ":", f.type_name, " ");
  switch (f.shape.kind) {
    case FieldShape::Kind::Scalar: out += "S"; break;
    case FieldShape::Kind::Fixed: out += cat("F", f.shape.count); break;
    case FieldShape::Kind::Sequence: out += "Q"; break;
  }
  out += " " + elem_text(f.elem);
  if (!f.dims.empty()) {
    out += " [";
    for (std::size_t i = 0; i < f.dims.size(); ++i) {
      out += i == 0 ? "" : ",";
      out += f.dims[i].dynamic ? std::string("*") : cat(f.dims[i].len);
    }
    out += "]";
  }
  if (f.optional) out += " ?";
  if (f.member_id) out += cat(" @", *f.member_id);
  if (f.labels) {
    out += " <";
    for (std::size_t i = 0; i < f.labels->size(); ++i) out += cat(i == 0 ? "" : ",", (*f.labels)[i]);
    out += ">";
  }
  // No IDL case here carries a description, so each rendered field checks that none was set.
  EXPECT_FALSE(f.description.has_value());
  return out;
}

std::string struct_text(const StructLayout& s) {
  // kExt is indexed by the extensibility's enumerator value, so it must follow that enumeration's
  // order.
  static const char* const kExt[] = {"final", "appendable", "mutable"};
  std::string out = kExt[static_cast<int>(s.extensibility)];
  if (s.is_union) out += " union";
  // hashed shows autoid_hash; the Extensibility test shows which annotations set it.
  if (s.autoid_hash) out += " hashed";
  out += ":";
  for (const FieldLayout& f : s.fields) out += " " + field_text(f) + ";";
  return out;
}

Result<Schema> parse(std::string_view text, std::string_view name) {
  // Runs the IDL parser alone, without the decoder factory.
  return IdlParser().parse(as_bytes(text), name);
}

std::vector<std::string> rendered(std::string_view text, std::string_view name) {
  // Besides rendering, this checks invariants every built schema keeps: the root is structure 0,
  // each structure element indexes an existing structure, and each union arm and default arm names
  // an existing field of its union.
  Result<Schema> schema = parse(text, name);
  if (!schema) return {"error: " + schema.error().display()};
  std::vector<std::string> out;
  EXPECT_EQ(schema->root, 0u);
  for (const StructLayout& s : schema->structs) {
    out.push_back(struct_text(s));
    for (const FieldLayout& f : s.fields) {
      // A structure element must index an existing structure.
      if (f.elem.is_struct()) EXPECT_LT(f.elem.index, schema->structs.size());
    }
    if (s.union_layout) {
      // Arm field indices must name fields of the same union.
      for (const UnionArm& arm : s.union_layout->arms) EXPECT_LT(arm.field, s.fields.size());
      if (s.union_layout->default_arm) EXPECT_LT(*s.union_layout->default_arm, s.fields.size());
    }
  }
  return out;
}

// The first structure's rendering alone.
std::string root_text(std::string_view text, std::string_view name = "T") {
  // An empty result, which only a schema with no structures gives, renders as the empty text.
  const std::vector<std::string> all = rendered(text, name);
  return all.empty() ? "" : all[0];
}

std::string error_text(std::string_view text, std::string_view name) {
  Result<Schema> schema = parse(text, name);
  // Returns parsed when the schema builds, otherwise the display text of its error.
  return schema ? "parsed" : schema.error().display();
}

// Warnings logged while parsing.
std::vector<std::string> warnings(std::string_view text, std::string_view name) {
  // Installs a capturing backend for this parse alone. Every record must come from the IDL schema
  // target at Warn level.
  log::CapturingBackend backend;
  log::ScopedBackend scope(&backend);
  (void)parse(text, name);
  std::vector<std::string> out;
  for (const auto& record : backend.take()) {
    EXPECT_EQ(record.target, "brindle::decode::schema::idl");
    EXPECT_EQ(record.level, log::Level::Warn);
    out.push_back(record.message);
  }
  return out;
}

struct Case {
  std::string idl;
  std::string expected;  // rendering of the root structure T
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idl);
    EXPECT_EQ(root_text(c.idl), c.expected);
  }
}

// ---------------------------------------------------------------- roots

TEST(IdlSchema, RootChosenByEverySpelling) {
  // The root name may use / or :: between scopes, may be surrounded by white space, and may name
  // only a trailing run of whole scopes. So Foo and msg/Foo find pkg::msg::Foo, while oo does not.
  const std::string text = "module pkg { module msg { struct Foo { long x; }; }; };";
  for (const std::string_view name :
       {"pkg/msg/Foo", "pkg::msg::Foo", "  pkg/msg/Foo\n", "Foo", "msg::Foo", "msg/Foo"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(root_text(text, name), "appendable: x:int32 S Int32;");
  }
  const std::string two = "module a { struct Foo { long x; }; }; module b { struct Foo { short y; }; };";
  // A bare name that two scopes end in is refused, and the error names both candidates; a longer
  // name settles it.
  EXPECT_EQ(error_text(two, "Foo"),
            "Decode error: IDL root type 'Foo' is ambiguous: it may be 'a::Foo' or 'b::Foo'");
  EXPECT_EQ(root_text(two, "a/Foo"), "appendable: x:int32 S Int32;");
  EXPECT_EQ(root_text(two, "b::Foo"), "appendable: y:int16 S Int16;");
  // Names in errors are shown with :: between scopes, and a module name is no root.
  EXPECT_EQ(error_text(text, "x/Y"), "Decode error: IDL root type 'x::Y' not found");
  EXPECT_EQ(error_text(text, "pkg/msg"), "Decode error: IDL root type 'pkg::msg' not found");
  EXPECT_EQ(error_text(text, "oo"), "Decode error: IDL root type 'oo' not found");
  // Empty text has no structures, so any root is not found.
  EXPECT_EQ(error_text("", "T"), "Decode error: IDL root type 'T' not found");
  // A forward declaration is no structure.
  EXPECT_EQ(error_text("struct T;", "T"), "Decode error: IDL root type 'T' not found");
}

TEST(IdlSchema, FailuresAndTheirTexts) {
  // The index is the byte where the bad sequence starts: the valid text before it, struct T { long
  // x; };, is 21 bytes long.
  EXPECT_EQ(error_text("struct T { long x; };\xff", "T"),
            "Decode error: IDL schema not UTF-8: invalid utf-8 sequence of 1 bytes from index 21");
  EXPECT_EQ(error_text("struct T { long x; };\xe2\x82", "T"),
            "Decode error: IDL schema not UTF-8: incomplete utf-8 byte sequence from index 21");
  // The report counts lines in the prepared text: the include line is gone.
  EXPECT_EQ(error_text("#include \"a.idl\"\nstruct T { long x }; // why", "T"),
            "Decode error: IDL parse error: 0: line 1, column 19: expected \"[\", \",\" or "
            "\";\", found \"}\"\nstruct T { long x }; // why\n                  ^");
  // Text that parses but has a member without a reading is not an error of
  // its own: decoding it is.
  EXPECT_EQ(root_text("struct T { any x; };"), "appendable: x:any S Unreadable;");
}

TEST(IdlSchema, StructuresInTheOrderFirstReached) {
  // Structures are numbered in the order they are first reached from the root, depth first: T is
  // 0, B is 1, C is 2 through B, then D is 3, whatever order the text defines them in. A repeated
  // type reuses its number, and T's own sequence refers back to 0.
  const std::vector<std::string> all = rendered(
      "struct D { long d; }; struct C { long c; }; struct B { C c; };"
      " struct T { B b; D d; B again; sequence<T> children; };",
      "T");
  EXPECT_EQ(all, (std::vector<std::string>{
                     "appendable: b:B S #1; d:D S #3; again:B S #1; children:T[] Q #0 [*];",
                     "appendable: c:C S #2;", "appendable: c:int32 S Int32;",
                     "appendable: d:int32 S Int32;"}));
}

TEST(IdlSchema, LongChainsOfNestedStructuresNeedNoDeepStack) {
  // A chain of 20001 structures, each holding the next, has to build.
  std::string text;
  const int n = 20000;
  for (int i = 0; i < n; ++i) text += cat("struct S", i, " { S", i + 1, " next; long x", i, "; };\n");
  text += cat("struct S", n, " { long last; };");
  Result<Schema> schema = parse(text, "S0");
  ASSERT_TRUE(schema.has_value());
  ASSERT_EQ(schema->structs.size(), static_cast<std::size_t>(n) + 1);
  // Structure 5's first field points at 6, so the numbering follows the chain.
  EXPECT_EQ(schema->structs[5].fields[0].elem, ElemType::structure(6));
  // The last structure, index 20000, holds the lone last member.
  EXPECT_EQ(schema->structs[n].fields[0].name, "last");
}

// ---------------------------------------------------------------- members

TEST(IdlSchema, PrimitiveTable) {
  // char and octet read as uint8 and wchar as uint16, and bounds on string and wstring are
  // dropped. The type_name column shows the normalized primitive name.
  check({
      {"struct T { boolean a; int8 b; uint8 c; octet d; char e; short f; int16 g;"
       " unsigned short h; uint16 i; wchar j; };",
       "appendable: a:bool S Bool; b:int8 S Int8; c:uint8 S UInt8; d:uint8 S UInt8;"
       " e:uint8 S UInt8; f:int16 S Int16; g:int16 S Int16; h:uint16 S UInt16;"
       " i:uint16 S UInt16; j:uint16 S UInt16;"},
      {"struct T { long a; int32 b; unsigned long c; uint32 d; long long e; int64 f;"
       " unsigned long long g; uint64 h; float i; double j; };",
       "appendable: a:int32 S Int32; b:int32 S Int32; c:uint32 S UInt32; d:uint32 S UInt32;"
       " e:int64 S Int64; f:int64 S Int64; g:uint64 S UInt64; h:uint64 S UInt64;"
       " i:float32 S Float32; j:float64 S Float64;"},
      {"struct T { string a; string<5> b; wstring c; wstring<3> d; sequence<wstring> e; };",
       "appendable: a:string S String; b:string S String; c:wstring S WString;"
       " d:wstring S WString; e:wstring[] Q WString [*];"},
  });
}

TEST(IdlSchema, DeclaratorsAndTemplates) {
  // Fixed dimensions multiply into one count, so 3 by 4 gives F12. An array of sequences is a
  // fixed shape whose last level is dynamic, and nested sequences are one Q with two dynamic
  // levels.
  check({
      {"struct T { long a[3][4]; sequence<long> s[2]; };",
       "appendable: a:int32[12] F12 Int32 [3,4]; s:int32[2] F2 Int32 [2,*];"},
      // dimensions that name constants or compute are evaluated (leaving
      // them out would read one value where the payload holds many)
      {"const long N = 3; struct T { long b[N]; long c[1 + 2]; long d[0x10]; long e[010]; };",
       "appendable: b:int32[3] F3 Int32 [3]; c:int32[3] F3 Int32 [3]; d:int32[16] F16 Int32 [16];"
       " e:int32[8] F8 Int32 [8];"},
      {"struct T { long a, b[2], c; };",
       "appendable: a:int32 S Int32; b:int32[2] F2 Int32 [2]; c:int32 S Int32;"},
      {"struct T { sequence<octet> data; sequence<sequence<float, 3>, 2> grid; long z[0]; };",
       "appendable: data:uint8[] Q UInt8 [*]; grid:float32[] Q Float32 [*,*];"
       " z:int32[0] F0 Int32 [0];"},
      // a product that does not fit in 64 bits has no reading
      {"struct T { long a[4294967296][4294967296]; };", "appendable: a:long S Unreadable;"},
      // the name as written: a bare reference, a scoped one
      {"module geometry_msgs { module msg { struct Point { double x; }; }; };"
       " struct T { Point p; sequence<geometry_msgs::msg::Point> ps; };",
       "appendable: p:Point S #1; ps:geometry_msgs/msg/Point[] Q #1 [*];"},

  });
}

TEST(IdlSchema, Typedefs) {
  // Dimensions from a typedef follow the member's own in dims, so Pair of Vec3 lists [2,3]. A
  // typedef of a sequence keeps its dynamic level under further dimensions.
  check({
      {"typedef double Vec3[3]; struct T { Vec3 v; };", "appendable: v:float64[3] F3 Float64 [3];"},
      {"typedef double Vec3[3]; typedef Vec3 Pair[2]; struct T { Pair p; };",
       "appendable: p:float64[3] F3 Float64 [2,3];"},
      {"typedef sequence<long> Seq; struct T { Seq s; Seq f[2]; };",
       "appendable: s:int32[] Q Int32 [*]; f:int32[2] F2 Int32 [2,*];"},
      {"typedef long A, B[4]; struct T { A a; B b; };",
       "appendable: a:int32 S Int32; b:int32[4] F4 Int32 [4];"},
      {"struct P { long x; }; typedef P Q; typedef sequence<Q, 5> Qs; struct T { Qs q; };",
       "appendable: q:P[] Q #1 [*];"},
      {"module m { typedef string<8> Name; }; struct T { m::Name a; Name b; };",
       "appendable: a:string S String; b:string S String;"},
      {"typedef wstring W; typedef unsigned short U; struct T { W w; U u; };",
       "appendable: w:wstring S WString; u:uint16 S UInt16;"},
      // a later typedef of the same name replaces the earlier one
      {"typedef long X; typedef double X; struct T { X x; };", "appendable: x:float64 S Float64;"},
      {"const long N = 2; typedef long A[N]; struct T { A a; };",
       "appendable: a:int32[2] F2 Int32 [2];"},
      // dimensions without a value, or a count beyond 64 bits: no reading
      // (dropping them would read one value where the payload holds many)
      {"typedef long A[M]; struct T { A a; };", "appendable: a:A S Unreadable;"},
      {"typedef octet Big[4294967296][4294967296]; struct T { Big b; };",
       "appendable: b:Big S Unreadable;"},
      // C's way of naming a structure through a typedef
      {"typedef struct P_ { long x; } P; struct T { P p; P_ q; };",
       "appendable: p:P_ S #1; q:P_ S #1;"},
  });
}

TEST(IdlSchema, ConstantExpressions) {
  // In the arithmetic case B is 3 * 2 + 1 = 7, and C is (7 << 2) / 3 % 5 = 28 / 3 % 5 = 4. In e, &
  // binds before ^ and ^ before |, so 16 & ~1 is 16, 1 ^ 2 is 3, and 16 | 3 is 19.
  check({
      // IDL scoping: the innermost enclosing scope that declares the name
      {"const long N = 5; module a { const long N = 2; struct T { long x[N]; long y[::N]; }; };"
       " struct T { a::T t; };",
       "appendable: t:a/T S #1;"},
      {"module a { const long N = 2; }; module b { struct X { long x; }; }; struct T { long x[N]; };",
       "appendable: x:int32[2] F2 Int32 [2];"},
      {"const long A = 3; const long B = A * 2 + 1; const unsigned long C = (B << 2) / 3 % 5;"
       " struct T { long b[B]; long c[C]; long d[A - 3]; long e[0x10 & ~1 | 1 ^ 2]; };",
       "appendable: b:int32[7] F7 Int32 [7]; c:int32[4] F4 Int32 [4]; d:int32[0] F0 Int32 [0];"
       " e:int32[19] F19 Int32 [19];"},
      // no value: negative, division by zero, a real, a string, a cycle,
      // beyond 64 bits (also past 128 on the way), an unknown name
      {"const long A = -1; const long Z = 0; const double R = 1.5; const string S = \"s\";"
       " const long P = Q; const long Q = P; const unsigned long long H = 0xFFFFFFFFFFFFFFFF;"
       " struct T { long a[A]; long b[1 / Z]; long c[R]; long d[S]; long e[P]; long f[H + 1];"
       " long g[Nope]; long h[1 << 64]; long i[H * H]; long j[H << 63]; };",
       "appendable: a:long S Unreadable; b:long S Unreadable; c:long S Unreadable;"
       " d:long S Unreadable; e:long S Unreadable; f:long S Unreadable; g:long S Unreadable;"
       " h:long S Unreadable; i:long S Unreadable; j:long S Unreadable;"},
  });
  // The right structure in the scoping case.
  EXPECT_EQ(rendered("const long N = 5; module a { const long N = 2; struct T { long x[N]; long y[::N]; }; };"
                     " struct T { a::T t; };",
                     "T")[1],
            "appendable: x:int32[2] F2 Int32 [2]; y:int32[5] F5 Int32 [5];");
  // A chain of constants deeper than the bound has no value; within it, it has.
  const auto chain = [](int n) {
    // Each constant adds one to the one before, so chain(n) gives a dimension of n + 1.
    std::string text = "const long C0 = 1;";
    for (int i = 1; i <= n; ++i) text += cat(" const long C", i, " = C", i - 1, " + 1;");
    return text + cat(" struct T { long x[C", n, "]; };");
  };
  EXPECT_EQ(root_text(chain(60)), "appendable: x:int32[61] F61 Int32 [61];");
  // 100 levels exceed the evaluation depth bound that 60 levels stay within.
  EXPECT_EQ(root_text(chain(100)), "appendable: x:long S Unreadable;");
}

TEST(IdlSchema, BaseStructureMembersComeFirst) {
  // Base members precede the structure's own. A cycle stops where the chain returns to the
  // structure it started from, so T gets a and then t.
  check({
      {"struct B { long b; }; struct T : B { long t; };",
       "appendable: b:int32 S Int32; t:int32 S Int32;"},
      // a chain, a base named through a typedef and from another module,
      // whose dimensions are evaluated in its own scope
      {"module m { const long N = 2; struct A { short a[N]; }; }; typedef m::A AliasA;"
       " struct B : AliasA { long b; }; const long N = 5; struct T : B { @id(9) long t[N]; };",
       "appendable: a:int16[2] F2 Int16 [2]; b:int32 S Int32; t:int32[5] F5 Int32 [5] @9;"},
      // the structure's own extensibility
      {"@final struct B { long b; }; @mutable struct T : B { long t; };",
       "mutable: b:int32 S Int32; t:int32 S Int32;"},
      // a base that is not found, or a cycle, ends the chain
      {"struct T : Nowhere { long t; };", "appendable: t:int32 S Int32;"},
      {"struct A : T { long a; }; struct T : A { long t; };",
       "appendable: a:int32 S Int32; t:int32 S Int32;"},
  });
}

TEST(IdlSchema, InheritedMembersHaveABudget) {
  // A chain of 300 structures, each extending the one before with 300
  // members: every one would repeat all the members above it.
  std::string text;
  // Unbounded, S299 alone would repeat 300 × 300 = 90000 members.
  for (int i = 0; i < 300; ++i) {
    text += cat("struct S", i, i == 0 ? std::string() : cat(" : S", i - 1), " { long ");
    for (int j = 0; j < 300; ++j) text += cat(j == 0 ? "" : ", ", "m", i, "_", j);
    text += "; };\n";
  }
  text += "struct T { S299 last; S150 mid; };";
  Result<Schema> schema = parse(text, "T");
  ASSERT_TRUE(schema.has_value());
  std::size_t fields = 0;
  for (const StructLayout& s : schema->structs) fields += s.fields.size();
  // The allowance beyond the budget leaves room for the own 300 members of S299 and S150 and for
  // T's two fields.
  EXPECT_LE(fields, idl::kInheritedMemberBudget + 2 * 300 + 2);
}

TEST(IdlSchema, Enumerations) {
  // Labels sit at the index of their value, with empty gaps, so values 1 and 3 give <,A,,B>. An
  // enumeration reached by a scoped or an unscoped name carries the same table.
  check({
      {"module pkg { enum Color { RED, GREEN }; }; struct T { pkg::Color a; Color b; };",
       "appendable: a:int32 S Enum <RED,GREEN>; b:int32 S Enum <RED,GREEN>;"},
      {"enum E { @value(1) A, @value(3) B }; struct T { E e; sequence<E> es; };",
       "appendable: e:int32 S Enum <,A,,B>; es:int32[] Q Enum [*] <,A,,B>;"},
      // exact values whatever their sign or size; labels only for a small
      // table of them
      {"enum E { @value(-1) A, @value(70000) B }; struct T { E e; };", "appendable: e:int32 S Enum;"},
      {"enum E { A }; typedef E Alias; struct T { Alias a; };",
       "appendable: a:int32 S Enum <A>;"},
      // values beyond 32 bits: no reading
      {"enum E { @value(2147483648) A }; struct T { E e; };", "appendable: e:E S Unreadable;"},
      // the bit bound gives the holder: 1 or 2 bytes in XCDR2, signed where
      // a value needs it
      {"@bit_bound(8) enum A { X }; @bit_bound(16) enum B { @value(-2) Y, Z };"
       " @bit_bound(17) enum C { W }; struct T { A a; B b; C c; };",
       "appendable: a:uint8 S Enum(UInt8) <X>; b:int16 S Enum(Int16); c:int32 S Enum <W>;"},
      // bitmasks: an unsigned holder of their bit bound, 32 bits without one
      {"@bit_bound(8) bitmask M { f0, f1 }; bitmask N { g }; @bit_bound(33) bitmask O { h };"
       " struct T { M m; N n; O o; sequence<M> ms; };",
       "appendable: m:uint8 S Bitmask(UInt8); n:uint32 S Bitmask(UInt32);"
       " o:uint64 S Bitmask(UInt64); ms:uint8[] Q Bitmask(UInt8) [*];"},
  });
}

// An id may come from a constant. The first @id wins over a later one, and an @id with no value,
// or with an unresolved one, sets none.
TEST(IdlSchema, MemberAnnotations) {
  check({
      {"const long N = 4; struct T { @id(5) long a; @id(N) long b; @optional long c;"
       " @optional(FALSE) long d; @key @id(0x10) long e; @id long f; @id(3) @id(4) long g;"
       " @id(M) long h; };",
       "appendable: a:int32 S Int32 @5; b:int32 S Int32 @4; c:int32 S Int32 ?; d:int32 S Int32 ?;"
       " e:int32 S Int32 @16; f:int32 S Int32; g:int32 S Int32 @3; h:int32 S Int32;"},
      // ids keep their low 32 bits
      {"struct T { @id(4294967301) long a; @my::id(7) long b; };",
       "appendable: a:int32 S Int32 @5; b:int32 S Int32 @7;"},
  });
}

TEST(IdlSchema, Extensibility) {
  // Among conflicting extensibility annotations the first wins. @autoid hashes ids only while some
  // member has no explicit @id, a later @autoid overrides an earlier one, and only an unnamed or
  // value parameter is read.
  check({
      {"@mutable struct T { long x; };", "mutable: x:int32 S Int32;"},
      {"@final struct T { long x; };", "final: x:int32 S Int32;"},
      {"struct T { long x; };", "appendable: x:int32 S Int32;"},
      {"@extensibility(FINAL) struct T { long x; };", "final: x:int32 S Int32;"},
      {"@extensibility(MUTABLE) struct T { long x; };", "mutable: x:int32 S Int32;"},
      {"@topic @final @mutable struct T { long x; };", "final: x:int32 S Int32;"},
      {"@autoid struct T { long a; @id(3) long b; };",
       "appendable hashed: a:int32 S Int32; b:int32 S Int32 @3;"},
      {"@autoid struct T { @id(1) long a; @id(3) long b; };",
       "appendable: a:int32 S Int32 @1; b:int32 S Int32 @3;"},
      {"@autoid(SEQUENTIAL) struct T { long a; };", "appendable: a:int32 S Int32;"},
      {"@autoid(SEQUENTIAL) @autoid(HASH) struct T { long a; };",
       "appendable hashed: a:int32 S Int32;"},
      {"@autoid(value = AutoidKind::HASH) struct T { long a; };",
       "appendable hashed: a:int32 S Int32;"},
      {"@autoid(kind = HASH) struct T { long a; };", "appendable: a:int32 S Int32;"},
      // a later structure of the same name replaces the earlier one
      {"@final struct T { long x; }; struct T { short y; };", "appendable: y:int16 S Int16;"},
  });
}

TEST(IdlSchema, MembersWithoutAReadingStayWithTheirReason) {
  // Each unreadable member keeps its slot and its written type name, and the readable member after
  // them keeps its own reading.
  const std::string text =
      "module pkg { module msg { struct Foo { long a; any m1; fixed<5,2> m2; Unknown m3;"
      " long m4[N]; long z; }; }; };";
  EXPECT_EQ(root_text(text, "pkg/msg/Foo"),
            "appendable: a:int32 S Int32; m1:any S Unreadable; m2:fixed<5,2> S Unreadable;"
            " m3:Unknown S Unreadable; m4:long S Unreadable; z:int32 S Int32;");
  // One warning per unreadable member, in member order, naming the structure by its scoped name
  // and giving the cause.
  EXPECT_EQ(warnings(text, "pkg/msg/Foo"),
            (std::vector<std::string>{
                "IDL: member 'm1' of 'pkg::msg::Foo' cannot be read: its type 'any' has no CDR "
                "reading; decoding a value of that type fails",
                "IDL: member 'm2' of 'pkg::msg::Foo' cannot be read: its type 'fixed<5,2>' has no "
                "CDR reading; decoding a value of that type fails",
                "IDL: member 'm3' of 'pkg::msg::Foo' cannot be read: its type 'Unknown' is not "
                "declared; decoding a value of that type fails",
                "IDL: member 'm4' of 'pkg::msg::Foo' cannot be read: an array size has no known "
                "value; decoding a value of that type fails"}));
  // A mutable structure passes over such a member by its header.
  EXPECT_EQ(warnings("@mutable struct T { any a; };", "T"),
            (std::vector<std::string>{
                "IDL: member 'a' of 'T' cannot be read: its type 'any' has no CDR reading; its "
                "structure is mutable and passes over it"}));
  // The reason names the structure by its scoped name.
  Result<Schema> schema = parse("module m { struct In { any a; }; }; struct Out { m::In i; };", "Out");
  ASSERT_TRUE(schema.has_value());
  // unreadable_text gives the same reason, without the IDL prefix or the consequence.
  EXPECT_EQ(unreadable_text(schema->structs[1].fields[0]),
            "member 'a' of 'm::In' cannot be read: its type 'any' has no CDR reading");
}

TEST(IdlSchema, NamesAreScopedAsIdlScopesThem) {
  // With B at value 7, b's label table has seven empty slots before it.
  check({
      // the innermost enclosing scope first, for every kind of name
      {"module a { struct P { long x; }; enum E { A }; typedef short S; };"
       " module b { struct P { double y; }; enum E { @value(7) B }; typedef long S;"
       "   struct T { P p; E e; S s; }; };",
       "appendable: p:P S #1; e:int32 S Enum <,,,,,,,B>; s:int32 S Int32;"},
      // a structure named like one of another module, used unqualified in
      // its own module, is that module's
      {"module x { struct Point { long a; }; }; module y { struct Point { double b; };"
       "   struct T { Point p; long after; }; };",
       "appendable: p:Point S #1; after:int32 S Int32;"},
      // names a recorder wrote without scope: the one key ending in them
      {"module deep { module er { struct Q { long q; }; }; }; struct T { Q a; er::Q b; };",
       "appendable: a:Q S #1; b:er/Q S #1;"},
      // an absolute name only as written
      {"struct P { long top; }; module m { struct P { long inner; }; struct T { ::P a; P b; }; };",
       "appendable: a:P S #1; b:P S #2;"},
  });
  // The inner structure that was meant.
  EXPECT_EQ(rendered("module x { struct Point { long a; }; }; module y { struct Point { double b; };"
                     "   struct T { Point p; long after; }; };",
                     "y::T")[1],
            "appendable: b:float64 S Float64;");
  // A name still ambiguous fails construction, naming both candidates.
  EXPECT_EQ(error_text("module a { struct P { long x; }; }; module b { struct P { long y; }; };"
                       " struct T { P p; };",
                       "T"),
            "Decode error: IDL name 'P' is ambiguous: it may be 'a::P' or 'b::P'");
}

TEST(IdlSchema, Bitsets) {
  // Renders a bitset's holder width in bits and each bitfield as name@offset/width, with b added
  // for a boolean one. The bitset must be structure 1, the first one reached from T.
  const auto bitfields = [](std::string_view idl) {
    Result<Schema> s = parse(idl, "T");
    if (!s) return "error: " + s.error().display();
    const StructLayout& b = s->structs.at(1);
    if (!b.bitset) return std::string("no bitset");
    // The holder is the smallest size the total fits: 3 + 1 + 4 + 2 + 2 = 12 bits give 16, and 30
    // + 3 = 33 bits give 64.
    std::string out = cat("holder ", prim_size(b.bitset->holder) * 8, ":");
    for (std::size_t i = 0; i < b.fields.size(); ++i) {
      out += cat(" ", b.fields[i].name, "@", int{b.bitset->bitfields[i].offset}, "/",
                 int{b.bitset->bitfields[i].width}, elem_text(b.fields[i].elem) == "Bool" ? "b" : "");
    }
    return out;
  };
  // the first bitfield in the lowest bits; unnamed ones only take room;
  // several names, one bitfield each
  EXPECT_EQ(bitfields("bitset B { bitfield<3> a; bitfield<1, boolean> f; bitfield<4>; bitfield<2> x, y; };"
                      " struct T { B b; };"),
            "holder 16: a@0/3 f@3/1b x@8/2 y@10/2");
  // a base's bitfields first, also through a typedef of it
  EXPECT_EQ(bitfields("bitset A { bitfield<30> a; }; typedef A AA; bitset B : AA { bitfield<3> b; };"
                      " struct T { B b; };"),
            "holder 64: a@0/30 b@30/3");
  // more than 64 bits, or a width of none: no reading
  EXPECT_EQ(root_text("bitset B { bitfield<60> a; bitfield<5> b; }; struct T { B b; };"),
            "appendable: b:B S Unreadable;");
  // 60 + 5 = 65 bits fit no holder.
  EXPECT_EQ(root_text("bitset B { bitfield<0> a; }; struct T { B b; };"), "appendable: b:B S Unreadable;");
}

TEST(IdlSchema, ConflictingDefinitionsWarnOnceNamingBoth) {
  // Each change of kind under the same name warns once, naming both kinds with their lines, and
  // the later definition wins.
  EXPECT_EQ(warnings("struct T { long x; };\nstruct X { long y; };\nenum T { A };\n"
                     "struct T { long x; };", "T"),
            (std::vector<std::string>{
                "IDL: 'T' is defined twice, differently: struct at line 1 and enum at line 3; the "
                "later one is used",
                "IDL: 'T' is defined twice, differently: enum at line 3 and struct at line 4; the "
                "later one is used"}));
  // The same text twice (one file included by two) is one definition.
  EXPECT_EQ(warnings("struct T { long x; }; struct T { long x; };", "T"), std::vector<std::string>{});
}

TEST(IdlSchema, TypedefCyclesHaveNoReading) {
  // A two-typedef cycle, a typedef of itself and a cycle through a sequence.
  for (const std::string_view text :
       {"typedef A B; typedef B A; struct T { A a; long x; };",
        "typedef A A; struct T { A a; long x; };",
        "typedef sequence<A> A; struct T { A a; long x; };"}) {
    SCOPED_TRACE(text);
    // The cyclic member stays unreadable under its written name, and the member after it still
    // reads.
    EXPECT_EQ(root_text(text), "appendable: a:A S Unreadable; x:int32 S Int32;");
    EXPECT_EQ(warnings(text, "T"),
              (std::vector<std::string>{"IDL: member 'a' of 'T' cannot be read: its type nests too "
                                        "deep; decoding a value of that type fails"}));
  }
}

TEST(IdlSchema, Ros2IdlAsRecordersStoreIt) {
  // Recorders join several files into one text: each later file follows a line of 80 equals signs
  // and an IDL: line naming it.
  const std::string sep(80, '=');
  const std::string text =
      "// generated from rosidl_adapter/resource/msg.idl.em\n"
      "#include \"std_msgs/msg/Header.idl\"\n\n"
      "module pkg {\n  module msg {\n"
      "    module Status_Constants {\n      const uint8 OK = 0;\n      const uint8 ERROR = 1;\n"
      "      const string NAME = \"a // b\";\n    };\n"
      "    typedef double double__9[9];\n"
      "    @verbatim (language=\"comment\", text=\n      \"A status.\" \"\\n\"\n"
      "      \"Second line.\")\n"
      "    struct Status {\n"
      "      std_msgs::msg::Header header;\n"
      "      @default (value=0)\n      uint8 level;\n"
      "      @key string<16> name;\n      sequence<int32, 5> codes;\n"
      "      double__9 covariance;\n      wstring label;\n"
      "      sequence<pkg::msg::Empty> empties;\n"
      "    };\n  };\n};\n" +
      sep + "\nIDL: std_msgs/msg/Header\n" +
      "module std_msgs {\n  module msg {\n    struct Header {\n"
      "      builtin_interfaces::msg::Time stamp;\n      string frame_id;\n    };\n  };\n};\n" +
      sep + "\nIDL: builtin_interfaces/msg/Time\n" +
      "module builtin_interfaces {\n  module msg {\n    struct Time {\n      int32 sec;\n"
      "      uint32 nanosec;\n    };\n  };\n};\n" +
      sep + "\nIDL: pkg/msg/Empty\n" +
      "module pkg {\n  module msg {\n    struct Empty {\n"
      "      uint8 structure_needs_at_least_one_member;\n    };\n  };\n};\n";
  // The include line and // comments are dropped, but // inside a string constant stays text. The
  // constants module and @verbatim add no structures. Types from later sections are numbered as
  // first reached: Header 1, Time 2, Empty 3.
  EXPECT_EQ(rendered(text, "pkg/msg/Status"),
            (std::vector<std::string>{
                "appendable: header:std_msgs/msg/Header S #1; level:uint8 S UInt8;"
                " name:string S String; codes:int32[] Q Int32 [*];"
                " covariance:float64[9] F9 Float64 [9]; label:wstring S WString;"
                " empties:pkg/msg/Empty[] Q #3 [*];",
                "appendable: stamp:builtin_interfaces/msg/Time S #2; frame_id:string S String;",
                "appendable: sec:int32 S Int32; nanosec:uint32 S UInt32;",
                "appendable: structure_needs_at_least_one_member:uint8 S UInt8;"}));
}

// ---------------------------------------------------------------- unions

std::string arms_text(std::string_view text, std::string_view name, std::size_t index) {
  // Renders each arm as (label, field index), then the default arm's field. Field 0 is
  // $discriminator, so the first arm is field 1.
  Result<Schema> schema = parse(text, name);
  if (!schema) return schema.error().display();
  // Guards the index, so a schema with fewer structures renders a message instead of reading past
  // the end.
  if (index >= schema->structs.size()) return "no such structure";
  const StructLayout& u = schema->structs[index];
  // A union with no arm table renders as no layout.
  if (!u.union_layout) return "no layout";
  std::string out;
  for (const UnionArm& arm : u.union_layout->arms) out += cat("(", arm.label, ",", arm.field, ")");
  if (u.union_layout->default_arm) out += cat(" default ", *u.union_layout->default_arm);
  return out;
}

TEST(IdlSchema, ShapeUnion) {
  const std::string shape =
      "struct Size { double w; double h; };"
      " union Shape switch (Kind) { case CIRCLE: double radius; case SQUARE: case RECT: Size size;"
      " default: octet raw; }; struct T { Shape s; };";
  const std::string plain = "enum Kind { CIRCLE, SQUARE, RECT };" + shape;
  // The discriminator takes the enumeration's reading and labels, and SQUARE and RECT both select
  // field 2.
  EXPECT_EQ(rendered(plain, "T")[1],
            "appendable union: $discriminator:int32 S Enum <CIRCLE,SQUARE,RECT>;"
            " radius:float64 S Float64; size:Size S #2; raw:uint8 S UInt8;");
  EXPECT_EQ(arms_text(plain, "T", 1), "(0,1)(1,2)(2,2) default 3");
  const std::string valued = "enum Kind { @value(10) CIRCLE, @value(20) SQUARE, @value(30) RECT };" + shape;
  // Labels carry the enumerators' @value values, not their positions.
  EXPECT_EQ(arms_text(valued, "T", 1), "(10,1)(20,2)(30,2) default 3");
}

TEST(IdlSchema, UnionLabels) {
  struct LabelCase {
    std::string idl;  // union U, the root
    std::string arms;
  };
  // 0b11 reads as 3 and 0o17 as 15, and a space between sign and digits is allowed. Only TRUE,
  // FALSE, true and false are booleans, so case True is dropped. Duplicate labels on different
  // arms are both kept. Labels are signed 64-bit, so 0xFFFFFFFFFFFFFFFF shows as -1.
  const std::vector<LabelCase> cases = {
      {"union U switch (long) { case 1: long a; case -2: long b; case 0x10: long c;"
       " case 0b11: long d; };",
       "(1,1)(-2,2)(16,3)(3,4)"},
      {"union U switch (long long) { case 0o17: case 010: case - 0x10: case +5: long a;"
       " case 9223372036854775807: case -9223372036854775807: long b; };",
       "(15,1)(8,1)(-16,1)(5,1)(9223372036854775807,2)(-9223372036854775807,2)"},
      {"union U switch (boolean) { case TRUE: long a; case FALSE: long b; case true: long c;"
       " case false: long d; case True: long e; };",
       "(1,1)(0,2)(1,3)(0,4)"},
      // qualified labels evaluate like the bare enumerator
      {"module pkg { module msg { enum Kind { A, B, C }; }; };"
       " union U switch (pkg::msg::Kind) { case Kind::B: long a; case pkg::msg::Kind::C: long b; };",
       "(1,1)(2,2)"},
      {"enum Kind { @value(7) A, B }; union U switch (Kind) { case Kind::B: long a; };", "(8,1)"},
      // a switch type that is a typedef of an enumeration takes its enumerators
      {"enum Kind { A, B, C }; typedef Kind KindT; union U switch (KindT) { case C: long a;"
       " default: long b; };",
       "(2,1) default 2"},
      {"enum Kind { @value(5) A, B }; typedef Kind K1; typedef K1 K2;"
       " union U switch (K2) { case B: long a; };",
       "(6,1)"},
      // constants, character literals and arithmetic are evaluated
      {"const long N = 1; union U switch (long) { case N: long a; case 2: long b; case 'a': long c;"
       " case 1 + 1: long d; };",
       "(1,1)(2,2)(97,3)(2,4)"},
      {"union U switch (char) { case 'a': case '\\n': case '\\x41': case '\\101': long a;"
       " case L'b': long b; };",
       "(97,1)(10,1)(65,1)(65,1)(98,2)"},
      {"union U switch (unsigned long long) { case 0xFFFFFFFFFFFFFFFF: long a; };", "(-1,1)"},
      // labels that cannot be evaluated are dropped; the others stay
      {"union U switch (long) { case M: long a; case 2: long b; case 'ab': long c;"
       " case 1.5: long d; };",
       "(2,2)"},
      {"union U switch (long) { case M: long a; };", "no layout"},
      {"union U switch (long) { case M: long a; default: long b; };", " default 2"},
      // an enumerator the enumeration does not have
      {"enum Kind { A }; union U switch (Kind) { case Z: long a; case A: long b; };", "(0,2)"},
      // an arm without a reading keeps its labels: choosing it fails the
      // decode rather than reading another arm
      {"union U switch (long) { case 1: any a; case 2: long b; default: any c; };",
       "(1,1)(2,2) default 3"},
      // two defaults: the later one wins; labels before a default arm count too
      {"union U switch (long) { default: long a; case 3: default: long b; };", "(3,2) default 2"},
      // a discriminator that does not resolve: no arm table
      {"union U switch (Unknown) { case 1: long a; };", "no layout"},
  };
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.idl);
    // In each case the union is named U and is structure 0.
    EXPECT_EQ(arms_text(c.idl, "U", 0), c.arms);
  }
}

TEST(IdlSchema, UnionStructures) {
  // Inside modules, with annotations before it.
  EXPECT_EQ(root_text("module m { @final union U switch (short) { case 1: long a; }; };", "m::U"),
            "final union: $discriminator:int16 S Int16; a:int32 S Int32;");
  // Empty parentheses are no switch type.
  EXPECT_TRUE(error_text("union U switch () { case 1: long a; };", "U").starts_with(
      "Decode error: IDL parse error: 0: line 1, column 17: expected type"));
  // Two unions with the same bare name: each its own labels.
  const std::string twins =
      "module a { union U switch (long) { case 1: long x; case 2: long y; }; };"
      " module b { union U switch (long) { case 5: long y; case 6: long x; }; };"
      " struct T { a::U first; b::U second; };";
  // a::U is structure 1 and b::U structure 2, in the order T's fields reach them.
  EXPECT_EQ(arms_text(twins, "T", 1), "(1,1)(2,2)");
  EXPECT_EQ(arms_text(twins, "T", 2), "(5,1)(6,2)");
  // A union whose discriminator has no reading has no arm table.
  EXPECT_EQ(root_text("union U switch (any) { case 1: long a; };", "U"),
            "appendable union: $discriminator:any S Unreadable; a:int32 S Int32;");
  EXPECT_EQ(arms_text("union U switch (any) { case 1: long a; };", "U", 0), "no layout");
  // Forward declarations, and C's way of declaring one in a typedef.
  EXPECT_EQ(root_text("union U; typedef union V_ switch (long) { case 1: long a; } V;"
                      " union U switch (short) { case 2: V v; };", "U"),
            "appendable union: $discriminator:int16 S Int16; v:V_ S #1;");
}

TEST(IdlSchema, ForwardDeclaredUnionKeepsWhatFollows) {
  const std::string text =
      "union FU; struct FS;\n"
      "typedef sequence<FU> FUs;\n"
      "struct T { FUs us; sequence<FS> ss; long after; };\n"
      "union FU switch (long) { case 0: long zero; case 1: short one; };\n"
      "struct FS { short s; };";
  // Forward declarations of FU and FS resolve to the full definitions that follow, even through a
  // typedef of a sequence.
  EXPECT_EQ(rendered(text, "T"),
            (std::vector<std::string>{
                "appendable: us:FU[] Q #1 [*]; ss:FS[] Q #2 [*]; after:int32 S Int32;",
                "appendable union: $discriminator:int32 S Int32; zero:int32 S Int32;"
                " one:int16 S Int16;",
                "appendable: s:int16 S Int16;"}));
  EXPECT_EQ(arms_text(text, "T", 1), "(0,1)(1,2)");
}

// ---------------------------------------------------------------- bounds

TEST(IdlSchema, EnumLabelCopiesHaveABudget) {
  // Every member copies its enumeration's 65537-entry table; the copies stop
  // at the budget and the members after it decode the same without labels.
  std::string text = "enum Big { @value(65536) LAST }; struct T {";
  const int members = 40;
  for (int i = 0; i < members; ++i) text += cat(" Big m", i, ";");
  text += " };";
  Result<Schema> schema = parse(text, "T");
  ASSERT_TRUE(schema.has_value());
  const auto& fields = schema->structs[0].fields;
  ASSERT_EQ(fields.size(), static_cast<std::size_t>(members));
  ASSERT_TRUE(fields[0].labels.has_value());
  // @value(65536) makes a table of 65537 entries, one per value from 0, with LAST in the last
  // slot.
  EXPECT_EQ(fields[0].labels->size(), 65537u);
  EXPECT_EQ(fields[0].labels->back(), "LAST");
  std::size_t with_labels = 0;
  for (const FieldLayout& f : fields) {
    // Every member reads as the same enumeration, whether or not it got labels.
    EXPECT_EQ(f.elem, ElemType::enumeration());
    with_labels += f.labels.has_value() ? 1 : 0;
  }
  // The budget is counted in bytes of string objects, so the number of labelled members is
  // kLabelBudget divided by the size of one 65537-string table.
  EXPECT_EQ(with_labels, idl::kLabelBudget / (65537 * sizeof(std::string)));
  // The last member lies past the budget.
  EXPECT_FALSE(fields.back().labels.has_value());
}

TEST(IdlSchema, ArrayLevelsBeyondAnyWalkAreUnresolved) {
  // Builds n array levels of size 1.
  const auto dims = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "[1]";
    return out;
  };
  // 256 levels on one member are accepted.
  const std::string ok = "struct T { long a" + dims(256) + "; };";
  Result<Schema> schema = parse(ok, "T");
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema->structs[0].fields.at(0).dims.size(), 256u);
  // 200 levels from the typedef plus 57 on the member make 257, one more than the 256 accepted
  // above, so the member gets the too-many-levels warning.
  EXPECT_EQ(warnings("typedef long A" + dims(200) + "; struct T { A a" + dims(57) + "; };", "T"),
            (std::vector<std::string>{"IDL: member 'a' of 'T' cannot be read: its type has too "
                                      "many array levels; decoding a value of that type fails"}));
}

TEST(IdlSchema, ViaTheFactory) {
  // Both IDL encodings build a decoder that walks CDR, and a missing root fails construction with
  // the parser's error text.
  for (const std::string_view encoding : {"omgidl", "ros2idl"}) {
    auto decoder = create_decoder(encoding, as_bytes("struct T { long x; };"), "T");
    ASSERT_TRUE(decoder.has_value()) << decoder.error().display();
    EXPECT_EQ((*decoder)->walker_kind(), WalkerKind::Cdr);
    auto failed = create_decoder(encoding, as_bytes("struct T { long x; };"), "U");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "Decode error: IDL root type 'U' not found");
  }
}

}  // namespace
}  // namespace brindle
