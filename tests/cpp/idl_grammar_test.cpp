// The OMG IDL grammar: what it delivers for each kind of definition, the
// failure report, and its bounds on hostile text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindle/decode/schema/idl/grammar.hpp"
#include "brindle/text.hpp"

namespace brindle::idl {
namespace {

// ---------------------------------------------------------------- rendering
// A compact text of what the grammar delivered: integer literals as #value,
// names as written, other expressions as "?".

std::string expr_text(const ConstExpr& e) {
  switch (e.kind) {
    // The integer case concatenates its text, so a literal keeps the full decimal spelling the
    // grammar produced, however large.
    case ConstExpr::Kind::Integer: return "#" + e.integer;
    case ConstExpr::Kind::Name: return e.name.joined();
    case ConstExpr::Kind::Other: return "?";
  }
  // Reached only for a kind value outside the enumeration.
  return "";
}

// The postfix steps of an expression: "#10 N + ~".
std::string steps_text(const ConstExpr& e) {
  std::string out;
  // Operands come before their operator, so 1 << 3 | 4 renders as #1 #3 << #4 |.
  for (const ExprStep& step : e.steps) {
    if (!out.empty()) out += " ";
    switch (step.kind) {
      case ExprStep::Kind::Integer: out += "#" + step.text; break;
      // A character step shows its numeric value after a quote, so ':' renders as '58.
      case ExprStep::Kind::Character: out += cat("'", step.value); break;
      case ExprStep::Kind::Name: out += step.name.joined(); break;
      case ExprStep::Kind::Other: out += "?"; break;
      case ExprStep::Kind::Unary: out += cat("u", step.op); break;
      // Shifts are stored under the single characters < and >, so they are spelled back out as <<
      // and >>. Every other binary operator is its own character.
      case ExprStep::Kind::Binary: out += step.op == '<' ? "<<" : step.op == '>' ? ">>" : std::string(1, step.op); break;
    }
  }
  return out;
}

// Each annotation is followed by a space. One with no parameters, including one written with empty
// parentheses, renders as the bare name.
std::string annotations_text(const std::vector<Annotation>& annotations) {
  std::string out;
  for (const Annotation& a : annotations) {
    out += "@" + a.name.joined();
    if (a.params == Annotation::Params::Single) out += "(" + expr_text(a.single) + ")";
    if (a.params == Annotation::Params::Named) {
      out += "(";
      for (std::size_t i = 0; i < a.named.size(); ++i) {
        // Named parameters render as name=value, comma-separated, inside one pair of parentheses.
        out += cat(i == 0 ? "" : ",", a.named[i].name, "=", expr_text(a.named[i].value));
      }
      out += ")";
    }
    out += " ";
  }
  return out;
}

// kBase is indexed by the base type's enumerator value, so its order has to follow that
// enumeration.
std::string type_text(const TypeSpec& t) {
  static const char* const kBase[] = {
      "short", "long", "long long", "unsigned short", "unsigned long", "unsigned long long",
      "float", "double", "long double", "char", "wchar", "boolean", "octet", "any", "Object",
      "ValueBase", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"};
  switch (t.kind) {
    case TypeSpec::Kind::Base: return kBase[static_cast<int>(t.base)];
    case TypeSpec::Kind::Scoped: return t.name.joined();
    // Only element, key and value types are rendered; sequence, string and map bounds do not
    // appear.
    case TypeSpec::Kind::Sequence: return "sequence<" + type_text(t.params.at(0)) + ">";
    case TypeSpec::Kind::String: return "string";
    case TypeSpec::Kind::WString: return "wstring";
    case TypeSpec::Kind::Fixed: return "fixed";
    case TypeSpec::Kind::Map:
      return "map<" + type_text(t.params.at(0)) + "," + type_text(t.params.at(1)) + ">";
    // The bitset tests show this for bitfields written without a type.
    case TypeSpec::Kind::Constructed: return "constructed";
  }
  return "";
}

// Names are comma-separated, each followed by its dimensions in brackets.
std::string declarators_text(const std::vector<Declarator>& declarators) {
  std::string out;
  for (std::size_t i = 0; i < declarators.size(); ++i) {
    out += cat(i == 0 ? "" : ",", declarators[i].name);
    for (const ConstExpr& dim : declarators[i].dims) out += "[" + expr_text(dim) + "]";
  }
  return out;
}

// Recurses into modules and typedef-declared types; sibling definitions are separated by one
// space.
std::string definitions_text(const std::vector<Definition>& definitions) {
  std::string out;
  for (const Definition& d : definitions) {
    if (!out.empty()) out += " ";
    out += annotations_text(d.annotations);
    switch (d.kind) {
      case Definition::Kind::Module:
        out += "module " + d.name + "{" + definitions_text(d.definitions) + "}";
        break;
      case Definition::Kind::Struct:
        // A base structure is not rendered, so struct C : base::B shows only its members.
        out += "struct " + d.name + "{";
        for (const Member& m : d.members) {
          out += annotations_text(m.annotations) + type_text(m.type) + " " +
                 declarators_text(m.declarators) + ";";
        }
        out += "}";
        break;
      case Definition::Kind::StructForward: out += "struct " + d.name + ";"; break;
      case Definition::Kind::Union:
        out += "union " + d.name + "(" + type_text(d.type) + "){";
        for (std::size_t i = 0; i < d.members.size(); ++i) {
          // d.cases runs parallel to d.members by index. Labels render as postfix steps and a
          // default arm as default:.
          for (const ConstExpr& label : d.cases[i].labels) out += "case " + steps_text(label) + ":";
          if (d.cases[i].is_default) out += "default:";
          out += annotations_text(d.members[i].annotations) + type_text(d.members[i].type) + " " +
                 declarators_text(d.members[i].declarators) + ";";
        }
        out += "}";
        break;
      // Enumerations and bitmasks share one rendering that lists enumerator names after their
      // annotations.
      case Definition::Kind::Enum:
      case Definition::Kind::Bitmask: {
        out += (d.kind == Definition::Kind::Enum ? "enum " : "bitmask ") + d.name + "{";
        for (std::size_t i = 0; i < d.enumerators.size(); ++i) {
          out += cat(i == 0 ? "" : ",", annotations_text(d.enumerators[i].annotations),
                     d.enumerators[i].name);
        }
        out += "}";
        break;
      }
      case Definition::Kind::Bitset:
        // A bitset's base, when present, renders after a colon.
        out += "bitset " + d.name + (d.base ? ":" + d.base->joined() : "") + "{";
        for (std::size_t i = 0; i < d.members.size(); ++i) {
          // d.widths runs parallel to d.members, giving each bitfield's width expression.
          out += "<" + steps_text(d.widths[i]) + "," + type_text(d.members[i].type) + ">" +
                 declarators_text(d.members[i].declarators) + ";";
        }
        out += "}";
        break;
      case Definition::Kind::Typedef:
        // A type declared inside the typedef comes back as a definition of its own. It is rendered
        // before the typedef, which then names it.
        if (!d.definitions.empty()) out += definitions_text(d.definitions) + " ";
        out += "typedef " + type_text(d.type) + " " + declarators_text(d.declarators);
        break;
      case Definition::Kind::Const: out += "const " + d.name + "=" + steps_text(d.value); break;
      // Kinds the grammar accepts but does not model each render as one other.
      case Definition::Kind::Other: out += "other"; break;
    }
  }
  return out;
}

std::string parsed(std::string_view text) {
  auto result = parse_idl(text);
  // A failed parse renders as error: followed by the grammar's report, so failures can be compared
  // as text too.
  if (!result) return "error: " + result.error();
  return definitions_text(*result);
}

struct Case {
  std::string idl;
  std::string expected;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The IDL text is attached to any failure below.
    SCOPED_TRACE(c.idl);
    EXPECT_EQ(parsed(c.idl), c.expected);
  }
}

// ---------------------------------------------------------------- accepted

TEST(IdlGrammar, DefinitionsTheSchemaUses) {
  // A leading :: on an absolute name, a trailing enumerator comma and a sequence bound leave no
  // trace in what is delivered.
  check({
      {"module a { module b { struct P { long x; }; }; };", "module a{module b{struct P{long x;}}}"},
      {"struct F; struct F { long x; };", "struct F; struct F{long x;}"},
      {"struct C : base::B { short s; };", "struct C{short s;}"},
      {"struct E {};", "struct E{}"},
      {"enum Color { RED, GREEN, BLUE };", "enum Color{RED,GREEN,BLUE}"},
      {"enum Trailing { A, };", "enum Trailing{A}"},
      {"typedef double Vec3[3], Mat[3][3];", "typedef double Vec3[#3],Mat[#3][#3]"},
      {"typedef sequence<Point, 10> Points;", "typedef sequence<Point> Points"},
      {"typedef struct In { long x; } Out;", "struct In{long x;} typedef In Out"},
      {"struct M { long a, b[2], c; };", "struct M{long a,b[#2],c;}"},
      {"struct A { ::top::T t; };", "struct A{top::T t;}"},
  });
}

TEST(IdlGrammar, BaseAndTemplateTypes) {
  // Multi-word base types and sized forms are recognized; the sizes of strings, fixed and maps are
  // parsed but not kept.
  check({
      {"struct T { short a; unsigned short b; long c; unsigned long d; long long e;"
       " unsigned long long f; long double g; float h; double i; char j; wchar k; boolean l;"
       " octet m; any n; };",
       "struct T{short a;unsigned short b;long c;unsigned long d;long long e;"
       "unsigned long long f;long double g;float h;double i;char j;wchar k;boolean l;"
       "octet m;any n;}"},
      {"struct T { int8 a; uint8 b; int16 c; uint16 d; int32 e; uint32 f; int64 g; uint64 h; };",
       "struct T{int8 a;uint8 b;int16 c;uint16 d;int32 e;uint32 f;int64 g;uint64 h;}"},
      {"struct T { string a; string<8> b; wstring c; wstring<4> d; fixed<5,2> e;"
       " map<long, string> f; map<string, double, 4> g; };",
       "struct T{string a;string b;wstring c;wstring d;fixed e;map<long,string> f;"
       "map<string,double> g;}"},
      // ">>" closes two template lists; inside parentheses it shifts again
      {"struct T { sequence<sequence<long, 2>> a; sequence<long, (8 >> 1)> b; };",
       "struct T{sequence<sequence<long>> a;sequence<long> b;}"},
  });
}

TEST(IdlGrammar, IntegerLiteralsAsDecimalText) {
  // Literals come back as decimal text: 0x1F as 31 and the octal 017 as 15. Values past 64 bits
  // keep their full size, so 0xFFFFFFFFFFFFFFFFFF becomes 4722366482869645213695.
  check({
      {"struct T { long a[0x1F]; long b[017]; long c[0]; long d[10]; };",
       "struct T{long a[#31];long b[#15];long c[#0];long d[#10];}"},
      {"struct T { long a[18446744073709551616]; long b[0xFFFFFFFFFFFFFFFFFF]; };",
       "struct T{long a[#18446744073709551616];long b[#4722366482869645213695];}"},
      // expressions and names are told apart from literals
      {"struct T { long a[N]; long b[m::N]; long c[2 * 3]; long d[(4)]; long e[-1]; };",
       "struct T{long a[N];long b[m::N];long c[?];long d[?];long e[?];}"},
  });
}

TEST(IdlGrammar, Annotations) {
  // Real and string parameters render as ?. Strings written in several pieces across lines form
  // one parameter, and scoped annotation names keep their scope.
  check({
      {"@final struct A { @key @id(5) long x; @optional @default(value = 1.5) double y; };",
       "@final struct A{@key @id(#5) long x;@optional @default(value=?) double y;}"},
      {"@autoid(HASH) @extensibility(FINAL) @my::ann(a = X::Y, b = 3) struct A {};",
       "@autoid(HASH) @extensibility(FINAL) @my::ann(a=X::Y,b=#3) struct A{}"},
      {"@empty() struct A {};", "@empty struct A{}"},
      // string parameters, also after blanking, and concatenated literals
      {"@verbatim (language=\"comment\", text=\"a\" \"b\"\n  \"c\") struct A {};",
       "@verbatim(language=?,text=?) struct A{}"},
      {"module m { @verbatim(language = \"comment\", text = \"   \") struct A { long x; }; };",
       "module m{@verbatim(language=?,text=?) struct A{long x;}}"},
  });
}

TEST(IdlGrammar, UnionsBitsetsBitmasksAndTypedefsOfThem) {
  // A forward-declared union is delivered as a structure forward declaration. Character and
  // boolean labels become character steps with their codes, so ':' gives 58 and TRUE gives 1.
  check({
      {"union U switch (long) { case 1: case 2: long a; default: string b; };",
       "union U(long){case #1:case #2:long a;default:string b;}"},
      {"union U;", "struct U;"},
      // labels that text passes could not tell apart from the syntax
      {"union C switch (char) { case ':': long colon; case '\\\"': long quote; case 'x': long x; };",
       "union C(char){case '58:long colon;case '34:long quote;case '120:long x;}"},
      {"union B switch (boolean) { case TRUE: long t; case FALSE: long f; };",
       "union B(boolean){case '1:long t;case '0:long f;}"},
      // annotations on arms, with none, one or named parameters
      {"union A switch (short) { case 1: @default(1) long a;"
       " case 2: @verbatim(language=\"c\", text=\"x;\") @range(min=0, max=9) long b; };",
       "union A(short){case #1:@default(#1) long a;case #2:@verbatim(language=?,text=?) "
       "@range(min=#0,max=#9) long b;}"},
      {"bitset B { bitfield<3> a; bitfield<1>; bitfield<12, short> d; };",
       "bitset B{<#3,constructed>a;<#1,constructed>;<#12,short>d;}"},
      {"bitset C : B { bitfield<2> x, y; };", "bitset C:B{<#2,constructed>x,y;}"},
      {"@bit_bound(8) bitmask M { @position(0) f0, f1 };",
       "@bit_bound(#8) bitmask M{@position(#0) f0,f1}"},
      {"enum E { @value(-3) A, @value(0x10) B };", "enum E{@value(?) A,@value(#16) B}"},
      // a type declared inside a typedef is a definition of its own
      {"typedef struct X_ { long a; } X;", "struct X_{long a;} typedef X_ X"},
      {"typedef union V_ switch (long) { case 1: long a; } V;",
       "union V_(long){case #1:long a;} typedef V_ V"},
      {"typedef struct Ref Alias;", "typedef Ref Alias"},
      {"struct S { struct Inner a; union V b; };", "struct S{Inner a;V b;}"},
      // annotations on template arguments
      {"struct S { sequence<@try_construct(USE_DEFAULT) T, 3> s;"
       " map<@key long, @external string> m; };",
       "struct S{sequence<T> s;map<long,string> m;}"},
  });
}

TEST(IdlGrammar, KindsAcceptedAndIgnored) {
  // Constants render their value as postfix steps, with unary minus and complement shown as u- and
  // u~. Native, exception, interface and annotation definitions each deliver one Other, so the
  // interface line gives three.
  check({
      {"const long N = 1 << 3 | 4;", "const N=#1 #3 << #4 |"},
      {"module m_Constants { const uint8 X = 1; const string S = \"s\"; const double D = 1.5e3;"
       " const char C = 'a'; const wchar W = L'\\n'; const boolean B = TRUE; };",
       "module m_Constants{const X=#1 const S=? const D=? const C='97 const W='10 const B='1}"},
      {"const long long E = -(a::N + 2) * ~M / 3 % 0x10 - 'x' ^ 7 & 8 >> 1;",
       "const E=a::N #2 + u- M u~ * #3 / #16 % '120 - #7 #8 #1 >> & ^"},
      {"native Handle;", "other"},
      {"exception E { long id; string message; };", "other"},
      {"interface I; abstract interface J {}; local interface K : I, J { attribute long a;"
       " readonly attribute string b, c; void f(in long x, out string y, inout short z)"
       " raises (E); oneway void g(); @feed long h(@feed in long v) context(\"x\", \"y\");"
       " struct S { long x; }; typedef long T; const long N = 2; };",
       "other other other"},
      {"@annotation A { short s; long v default 3; enum E { X, Y }; E e default X;"
       " const short C = 10; typedef string<C> Str; };",
       "other"},
  });
}

// ---------------------------------------------------------------- failures

TEST(IdlGrammar, FailureReportLocatesTheFailure) {
  // A report reads "0: line L, column C: message", then the failing line with a caret under the
  // fault. A tab in the line is copied before the caret so it lines up. A two-byte character
  // counts as one column, and the end of the text is one column past its last character.
  check({
      {"struct A {\n  long x\n};",
       "error: 0: line 3, column 1: expected \"[\", \",\" or \";\", found \"}\"\n};\n^"},
      {"struct A {\n\tlong 5x;\n};",
       "error: 0: line 2, column 8: unexpected character after a number\n\tlong 5x;\n\t      ^"},
      {"module m {", "error: 0: line 1, column 11: expected \"}\" or definition, found end of "
                     "text\nmodule m {\n          ^"},
      {"struct \xc3\xa9 {};",
       "error: 0: line 1, column 8: unexpected character\nstruct \xc3\xa9 {};\n       ^"},
      {"x", "error: 0: line 1, column 1: expected definition, found \"x\"\nx\n^"},
      {"struct A { long x; }", "error: 0: line 1, column 21: expected \";\", found end of "
                               "text\nstruct A { long x; }\n                    ^"},
      {"/* open", "error: 0: line 1, column 1: comment not closed (\"*/\" missing)\n/* open\n^"},
  });
}

TEST(IdlGrammar, MalformedTextFailsCleanly) {
  // Every text here has to fail with a located report carrying a caret. This includes an include
  // line, an unsigned without a width, and a NUL inside braces, which is kept by the explicit
  // length of 13.
  const std::vector<std::string> texts = {
      "struct",       "struct A",        "struct A {",          "struct A { long; };",
      "struct A { long x[; };",          "struct A { long x[2; };",
      "struct A { sequence<long x; };",  "struct A { sequence<> x; };",
      "struct A { map<long> x; };",      "enum E {};",          "enum E { A B };",
      "typedef long;",                   "const long N = ;",    "const long N = (1;",
      "module { };",                     "@ struct A {};",      "@a( struct A {};",
      "@a(x=) struct A {};",             "union U switch long { };",
      "union U switch (long) { long a; };",
      "interface I { void f(long x); };", "struct A { long x; };;",
      "\"unterminated",                  "'x",                  "struct A { long x = 0x; };",
      "struct A { long x[09]; };",       "#include <x>",        "struct A { unsigned x; };",
      "}",                               "struct A { long x; }; }",
      "struct A { long a[1 2]; };",      std::string("struct A {\0};", 13),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto result = parse_idl(text);
    ASSERT_FALSE(result.has_value());
    // Every report begins with the 0: line form checked in the test above.
    EXPECT_TRUE(result.error().starts_with("0: line ")) << result.error();
    EXPECT_NE(result.error().find('^'), std::string::npos);
  }
}

TEST(IdlGrammar, NestingIsBounded) {
  // Builds n copies of part.
  const auto repeat = [](std::string_view part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  // Five kinds of nesting, each 100000 deep, must fail with this depth message.
  const std::string depth_error = cat("nesting deeper than ", kMaxNesting, " levels");
  const std::vector<std::string> hostile = {
      repeat("module m { ", 100000),
      "struct A { " + repeat("sequence<", 100000) + "long x; };",
      "struct A { long x[" + repeat("(", 100000) + "1]; };",
      "const long N = " + repeat("-", 100000) + "1;",
      "@a(" + repeat("~(", 100000) + " struct A {};",
  };
  for (const std::string& text : hostile) {
    const auto result = parse_idl(text);
    ASSERT_FALSE(result.has_value());
    // The report echoes a line of the text, so only its first 200 characters are printed on
    // failure.
    EXPECT_NE(result.error().find(depth_error), std::string::npos) << result.error().substr(0, 200);
  }
  // Within the bound, deep text parses.
  const std::string deep = repeat("module m { ", 200) + "struct A { " + repeat("sequence<", 50) +
                           "long" + repeat(">", 50) + " x; };" + repeat("};", 200);
  // 200 nested modules around 50 nested sequences stay within kMaxNesting.
  EXPECT_TRUE(parse_idl(deep).has_value());
  // Long flat text costs no nesting.
  EXPECT_TRUE(parse_idl("const long N = " + repeat("1 + ", 100000) + "1;").has_value());
}

}  // namespace
}  // namespace brindle::idl
