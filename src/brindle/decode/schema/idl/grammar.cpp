/*
 * Turns IDL schema text into a tree of Definitions, and separately reads a lone constant
 * expression. parse_idl tokenizes the text, then a Parser walks the tokens by recursive descent,
 * one method per construct, advancing pos_ and filling the Definition, Member, TypeSpec or
 * ConstExpr it is handed. Interfaces, exceptions and annotation declarations are checked for
 * syntax and their content dropped. Constant expressions are stored as a flat list of steps in
 * postfix order, operands before their operator. When a method fails, the notes recorded at the
 * stopping token, or a nesting message, become one report that failure_report prints under the
 * offending line with a caret.
 */
#include "brindle/decode/schema/idl/grammar.hpp"
#include "brindle/decode/schema/idl/scan.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "brindle/decode/schema/idl/lexer.hpp"
#include "brindle/text.hpp"

namespace brindle::idl {

// Parts joined with "::", e.g. {"a", "b"} gives "a::b"; the absolute flag adds no leading "::",
// and no parts give an empty string.
std::string ScopedName::joined() const {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.append("::");
    out.append(parts[i]);
  }
  return out;
}

namespace {

// One entry of the base-type table that type_spec_at scans in order, matched against the whole
// identifier text.
struct BaseTypeWord {
  std::string_view word;
  BaseType type;
};

// Base types written as one word ("long", "unsigned ..." are read apart).
constexpr std::array<BaseTypeWord, 17> kBaseTypeWords{{
    {"short", BaseType::Short},     {"float", BaseType::Float},   {"double", BaseType::Double},
    {"char", BaseType::Char},       {"wchar", BaseType::WChar},   {"boolean", BaseType::Boolean},
    {"octet", BaseType::Octet},     {"any", BaseType::Any},       {"Object", BaseType::Object},
    {"ValueBase", BaseType::ValueBase}, {"int8", BaseType::Int8}, {"uint8", BaseType::UInt8},
    {"int16", BaseType::Int16},     {"uint16", BaseType::UInt16}, {"int32", BaseType::Int32},
    {"uint32", BaseType::UInt32},   {"int64", BaseType::Int64},
}};

// What the failure report calls each punctuation character.
std::string_view quoted_punct(char c) {
  // kChars and kQuoted run in parallel: the character at index i is reported as entry i, e.g. ';'
  // at index 0 gives "\";\"".
  static constexpr std::string_view kChars = ";{}()<>[],:=+-*/%~|^&@";
  static constexpr std::array<std::string_view, kChars.size()> kQuoted{
      "\";\"", "\"{\"", "\"}\"", "\"(\"", "\")\"", "\"<\"", "\">\"", "\"[\"",
      "\"]\"", "\",\"", "\":\"", "\"=\"", "\"+\"", "\"-\"", "\"*\"", "\"/\"",
      "\"%\"", "\"~\"", "\"|\"", "\"^\"", "\"&\"", "\"@\""};
  // A character not in the list is reported only as "punctuation".
  const std::size_t at = kChars.find(c);
  return at == std::string_view::npos ? std::string_view("punctuation") : kQuoted[at];
}

// Recursive-descent parser over the lexer's tokens. Each grammar method returns false at the first
// mismatch and leaves pos_ where it failed, with nothing rewound, so failure_offset and
// failure_message describe that point; a Parser serves one parse.
class Parser {
 public:
  Parser(std::string_view text, std::vector<Token> tokens)
      : text_(text), tokens_(std::move(tokens)) {}

  // Reads definitions until the End token; each must finish with ";" (checked in definition), and
  // the first failure stops the document with out holding only the definitions read so far.
  bool document(std::vector<Definition>& out) {
    while (tok().kind != Token::Kind::End) {
      Definition d;
      if (!definition(d)) return false;
      out.push_back(std::move(d));
    }
    return true;
  }

  // One constant expression and then the end of the text.
  bool whole_expression(ConstExpr& e) {
    // Trailing tokens fail the match: "1 2" reads 1, then finds 2 where End is required.
    return const_expr(e) && tok().kind == Token::Kind::End;
  }

  // Where parsing stopped (byte offset) and why.
  std::size_t failure_offset() const { return tok().offset; }
  // A nesting failure's message_ wins over the syntax notes.
  std::string failure_message() const {
    if (!message_.empty()) return message_;
    std::string out = "expected ";
    // Notes count only if they were recorded at the token where parsing stopped; otherwise the
    // report says "something else".
    if (note_pos_ != pos_ || notes_.empty()) {
      out.append("something else");
    } else {
      // Alternatives are joined as in prose: notes A, B, C give "A, B or C". Inside a struct body
      // at "123", the failed "}" and the failed type give: expected "}" or type, found "123".
      for (std::size_t i = 0; i < notes_.size(); ++i) {
        if (i != 0) out.append(i + 1 == notes_.size() ? " or " : ", ");
        out.append(notes_[i]);
      }
    }
    out.append(", found ");
    out.append(describe(tok()));
    return out;
  }

 private:
  // ------------------------------------------------------------ token access

  const Token& tok() const { return tokens_[pos_]; }
  // Looks k tokens ahead, clamped to the last token, so lookahead past the end rereads it instead
  // of leaving the vector.
  const Token& peek(std::size_t k) const {
    return tokens_[std::min(pos_ + k, tokens_.size() - 1)];
  }
  bool is_punct(char c) const { return is_punct_token(tok(), c); }
  // Punctuation tokens are matched on their first character only.
  static bool is_punct_token(const Token& t, char c) {
    return t.kind == Token::Kind::Punct && t.text[0] == c;
  }
  bool is_word(std::string_view w) const {
    return tok().kind == Token::Kind::Identifier && tok().text == w;
  }

  std::string describe(const Token& t) const {
    if (t.kind == Token::Kind::End) return "end of text";
    // The token's own source text, cut to 40 bytes with "..." before the closing quote when
    // longer; End has no text, so it is named instead.
    std::string_view source = text_.substr(t.offset, t.length);
    if (source.size() > 40) source = source.substr(0, 40);
    return cat("\"", source, t.length > 40 ? "...\"" : "\"");
  }

  // Records that `what` would have been accepted at the current token; the
  // failure report lists everything tried at the token where parsing stops.
  void note(std::string_view what) {
    // Notes from an earlier token are stale: reaching a new position starts a fresh list.
    // note_pos_ starts at the largest size_t, which matches no position, so the first note starts
    // the list.
    if (note_pos_ != pos_) {
      notes_.clear();
      note_pos_ = pos_;
    }
    // Duplicates are dropped, so retrying the same token in a loop names it once. Every note
    // passed in is a literal or a kQuoted entry, so the stored views outlive the parser.
    if (std::find(notes_.begin(), notes_.end(), what) == notes_.end()) notes_.push_back(what);
  }
  // Notes what was wanted and returns false, so a method can reject in one statement.
  bool fail(std::string_view what) {
    note(what);
    return false;
  }

  bool accept_punct(char c) {
    if (is_punct(c)) {
      ++pos_;
      return true;
    }
    note(quoted_punct(c));
    return false;
  }
  // Same as accept_punct; the second name only marks, at the call site, a token that must be
  // there.
  bool expect_punct(char c) { return accept_punct(c); }

  bool expect_word(std::string_view w, std::string_view quoted) {
    if (is_word(w)) {
      ++pos_;
      return true;
    }
    return fail(quoted);
  }

  // Copies the identifier's text and steps over it; any other token kind is noted as "identifier".
  bool identifier(std::string& out) {
    if (tok().kind != Token::Kind::Identifier) return fail("identifier");
    out = tok().text;
    ++pos_;
    return true;
  }

  // Bounds the recursion of nested constructs.
  class Nesting {
   public:
    // Counts in depth_ for as long as the guard lives, so every early return also undoes the
    // count. Modules, interfaces, types, unary operators and parentheses each take one level.
    explicit Nesting(Parser& p) : p_(p) { ++p_.depth_; }
    ~Nesting() { --p_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    // Past kMaxNesting levels the failure goes through message_, not the notes, and the caller
    // must return false at once.
    bool too_deep() {
      if (p_.depth_ <= kMaxNesting) return false;
      p_.message_ = cat("nesting deeper than ", kMaxNesting, " levels");
      return true;
    }

   private:
    Parser& p_;
  };

  // ------------------------------------------------------------ definitions

  bool definition(Definition& d) {
    // begin is taken before the annotations, so the span covers them.
    d.begin = tok().offset;
    if (!annotations(d.annotations)) return false;
    // annotations stops in front of "@annotation Name", so a "@" still here opens an annotation
    // declaration.
    if (is_punct('@')) {
      if (!annotation_declaration()) return false;
    } else if (is_word("module")) {
      if (!module(d)) return false;
    } else if (is_word("struct")) {
      if (!structure(d)) return false;
    } else if (!other_definition(d)) {
      return false;
    }
    // end is the end of the last token consumed before the ";", so the span leaves the semicolon
    // out.
    d.end = pos_ > 0 ? tokens_[pos_ - 1].offset + tokens_[pos_ - 1].length : d.begin;
    return expect_punct(';');
  }

  // The definitions that may also stand inside an interface.
  bool other_definition(Definition& d) {
    if (is_word("union")) return union_type(d);
    if (is_word("enum")) return enumeration(d);
    if (is_word("typedef")) return type_alias(d);
    if (is_word("const")) return constant(d);
    // "native NAME" is checked and dropped: d keeps only what definition set.
    if (is_word("native")) {
      ++pos_;
      std::string name;
      return identifier(name);
    }
    if (is_word("exception")) return exception();
    if (is_word("bitset")) return bitset(d);
    if (is_word("bitmask")) return bitmask(d);
    // The "abstract" or "local" prefix is read inside interface, which also checks that
    // "interface" follows it.
    if (is_word("interface") || is_word("abstract") || is_word("local")) return interface();
    return fail("definition");
  }

  bool module(Definition& d) {
    // Modules recurse through definition, so each one takes a nesting level.
    Nesting nesting(*this);
    if (nesting.too_deep()) return false;
    ++pos_;
    d.kind = Definition::Kind::Module;
    if (!identifier(d.name) || !expect_punct('{')) return false;
    // Children are read until "}", each ending in its own ";"; the module's own ";" is consumed by
    // the calling definition.
    while (!accept_punct('}')) {
      Definition child;
      if (!definition(child)) return false;
      d.definitions.push_back(std::move(child));
    }
    return true;
  }

  bool structure(Definition& d) {
    ++pos_;
    if (!identifier(d.name)) return false;
    // "struct X;" is a forward declaration; the ";" is left for definition to consume.
    if (is_punct(';')) {
      d.kind = Definition::Kind::StructForward;
      return true;
    }
    d.kind = Definition::Kind::Struct;
    // An optional base struct after ":", kept as the name written.
    if (accept_punct(':')) {
      d.base.emplace();
      if (!scoped_name(*d.base)) return false;
    }
    if (!expect_punct('{')) return false;
    while (!accept_punct('}')) {
      Member m;
      if (!member(m)) return false;
      d.members.push_back(std::move(m));
    }
    return true;
  }

  // One member line may declare several names of one type, e.g. "long a, b[3][4];" gives two
  // declarators sharing the type.
  bool member(Member& m) {
    return annotations(m.annotations) && type_spec(m.type) && declarators(m.declarators) &&
           expect_punct(';');
  }

  bool declarators(std::vector<Declarator>& out) {
    do {
      Declarator d;
      if (!declarator(d)) return false;
      out.push_back(std::move(d));
    } while (accept_punct(','));
    return true;
  }

  bool declarator(Declarator& d) {
    if (!identifier(d.name)) return false;
    // Each "[n]" adds one dimension in written order: b[3][4] gets dims 3 then 4.
    while (accept_punct('[')) {
      ConstExpr dim;
      if (!const_expr(dim) || !expect_punct(']')) return false;
      d.dims.push_back(std::move(dim));
    }
    return true;
  }

  bool union_type(Definition& d) {
    ++pos_;
    if (!identifier(d.name)) return false;
    if (is_punct(';')) {  // a forward declaration
      // A forward union is recorded with the same kind as a forward struct.
      d.kind = Definition::Kind::StructForward;
      return true;
    }
    d.kind = Definition::Kind::Union;
    if (!expect_word("switch", "\"switch\"") || !expect_punct('(')) return false;
    // Annotations on the discriminator type are read and dropped.
    std::vector<Annotation> ignored;
    if (!annotations(ignored) || !type_spec(d.type) || !expect_punct(')') ||
        !expect_punct('{')) {
      return false;
    }
    // do/while: a union needs at least one arm, so an empty body fails at its first arm.
    do {
      UnionCase labels;
      bool labelled = false;
      // Labels pile up until the arm's type: "case 1: case 2: default: long x;" gives labels 1 and
      // 2 with is_default set, all for one arm.
      while (true) {
        if (is_word("case")) {
          ++pos_;
          ConstExpr label;
          if (!const_expr(label) || !expect_punct(':')) return false;
          labels.labels.push_back(std::move(label));
        } else if (is_word("default")) {
          ++pos_;
          if (!expect_punct(':')) return false;
          labels.is_default = true;
        } else {
          break;
        }
        labelled = true;
      }
      // An arm with no label reports both choices: expected "case" or "default".
      if (!labelled) {
        note("\"case\"");
        return fail("\"default\"");
      }
      Member arm;
      Declarator decl;
      if (!annotations(arm.annotations) || !type_spec(arm.type) || !declarator(decl) ||
          !expect_punct(';')) {
        return false;
      }
      // members and cases grow together, so cases[i] holds the labels of members[i]; each arm
      // holds exactly one declarator.
      arm.declarators.push_back(std::move(decl));
      d.members.push_back(std::move(arm));
      d.cases.push_back(std::move(labels));
    } while (!accept_punct('}'));
    return true;
  }

  bool enumeration(Definition& d) {
    ++pos_;
    d.kind = Definition::Kind::Enum;
    if (!identifier(d.name) || !expect_punct('{')) return false;
    // At least one enumerator is required: "enum E {}" fails at "}", where an identifier is
    // expected.
    while (true) {
      Enumerator e;
      if (!annotations(e.annotations) || !identifier(e.name)) return false;
      d.enumerators.push_back(std::move(e));
      if (accept_punct(',')) {
        if (accept_punct('}')) return true;  // a trailing comma
        continue;
      }
      return expect_punct('}');
    }
  }

  bool type_alias(Definition& d) {
    ++pos_;
    d.kind = Definition::Kind::Typedef;
    if (is_word("struct") || is_word("union") || is_word("enum") || is_word("bitset") ||
        is_word("bitmask")) {
      // Two tokens of lookahead pick the form: "typedef struct X Y;" names a type declared
      // elsewhere, while "{" after the name, "switch" after a union's name, or ":" (a base) after
      // the name means the type is defined right here.
      if (peek(1).kind == Token::Kind::Identifier && !is_punct_token(peek(2), '{') &&
          !(is_word("union") && peek(2).kind == Token::Kind::Identifier &&
            peek(2).text == "switch") &&
          !is_punct_token(peek(2), ':')) {
        // "typedef struct X Y;": a reference to a type declared elsewhere.
        ++pos_;
        d.type.kind = TypeSpec::Kind::Scoped;
        d.type.begin = tok().offset;
        if (!scoped_name(d.type.name)) return false;
        d.type.end = tokens_[pos_ - 1].offset + tokens_[pos_ - 1].length;
        return declarators(d.declarators);
      }
      // A type declared inside the typedef ("typedef struct X_ {...} X;"): it
      // is a definition of its own, and the typedef names it.
      Definition inner;
      // The inner definition's span starts at its keyword; the typedef's type reuses that span.
      inner.begin = tok().offset;
      const bool ok = is_word("struct")  ? structure(inner)
                      : is_word("union") ? union_type(inner)
                      : is_word("enum")  ? enumeration(inner)
                      : is_word("bitset") ? bitset(inner)
                                          : bitmask(inner);
      if (!ok) return false;
      inner.end = tokens_[pos_ - 1].offset + tokens_[pos_ - 1].length;
      d.type.kind = TypeSpec::Kind::Scoped;
      // The typedef refers to the inner type by its bare name, and the inner definition becomes a
      // child of the typedef rather than a sibling of it.
      d.type.name.parts.push_back(inner.name);
      d.type.begin = inner.begin;
      d.type.end = inner.end;
      if (inner.kind != Definition::Kind::StructForward) d.definitions.push_back(std::move(inner));
    } else if (!type_spec(d.type)) {
      return false;
    }
    return declarators(d.declarators);
  }

  bool constant(Definition& d) {
    ++pos_;
    d.kind = Definition::Kind::Const;
    TypeSpec type;
    // The declared type is read and dropped; only the name and the value expression are kept.
    return type_spec(type) && identifier(d.name) && expect_punct('=') && const_expr(d.value);
  }

  // Exceptions are checked member by member and kept nowhere.
  bool exception() {
    ++pos_;
    std::string name;
    if (!identifier(name) || !expect_punct('{')) return false;
    while (!accept_punct('}')) {
      Member m;
      if (!member(m)) return false;
    }
    return true;
  }

  bool bitset(Definition& d) {
    ++pos_;
    d.kind = Definition::Kind::Bitset;
    if (!identifier(d.name)) return false;
    if (accept_punct(':')) {
      d.base.emplace();
      if (!scoped_name(*d.base)) return false;
    }
    if (!expect_punct('{')) return false;
    while (!accept_punct('}')) {
      Member field;
      ConstExpr width;
      // A field is "bitfield<W>" or "bitfield<W, T>" followed by zero or more names;
      // "bitfield<3>;" with no name still adds a member and a width.
      if (!annotations(field.annotations) || !expect_word("bitfield", "\"bitfield\"") ||
          !expect_punct('<') || !bound_expr(width)) {
        return false;
      }
      if (accept_punct(',')) {
        if (!type_spec(field.type)) return false;
      } else {
        field.type.kind = TypeSpec::Kind::Constructed;  // no type written
      }
      if (!expect_punct('>')) return false;
      if (tok().kind == Token::Kind::Identifier) {
        do {
          Declarator name;
          if (!identifier(name.name)) return false;
          field.declarators.push_back(std::move(name));
        } while (accept_punct(','));
      }
      if (!expect_punct(';')) return false;
      d.members.push_back(std::move(field));
      // widths run parallel to members: widths[i] is the bit count written for members[i].
      d.widths.push_back(std::move(width));
    }
    return true;
  }

  bool bitmask(Definition& d) {
    ++pos_;
    d.kind = Definition::Kind::Bitmask;
    if (!identifier(d.name) || !expect_punct('{')) return false;
    // Unlike enum, no trailing comma is accepted: after "," another flag name must follow.
    do {
      Enumerator flag;
      if (!annotations(flag.annotations) || !identifier(flag.name)) return false;
      d.enumerators.push_back(std::move(flag));
    } while (accept_punct(','));
    return expect_punct('}');
  }

  // Interfaces are checked and dropped: the name, bases and exports go into locals only.
  bool interface() {
    Nesting nesting(*this);
    if (nesting.too_deep()) return false;
    if (is_word("abstract") || is_word("local")) ++pos_;
    if (!expect_word("interface", "\"interface\"")) return false;
    std::string name;
    if (!identifier(name)) return false;
    if (is_punct(';')) return true;  // a forward declaration
    if (accept_punct(':')) {
      do {
        ScopedName base;
        if (!scoped_name(base)) return false;
      } while (accept_punct(','));
    }
    if (!expect_punct('{')) return false;
    while (!accept_punct('}')) {
      if (!interface_export()) return false;
    }
    return true;
  }

  bool interface_export() {
    std::vector<Annotation> ignored;
    if (!annotations(ignored)) return false;
    // Types and constants declared inside an interface are parsed into a throwaway Definition, so
    // they never reach the tree.
    if (is_word("struct")) {
      Definition d;
      if (!structure(d)) return false;
    } else if (is_word("union") || is_word("enum") || is_word("typedef") || is_word("const") ||
               is_word("native") || is_word("exception") || is_word("bitset") ||
               is_word("bitmask")) {
      Definition d;
      if (!other_definition(d)) return false;
    } else if (is_word("readonly") || is_word("attribute")) {
      if (!attribute()) return false;
    } else if (!operation()) {
      return false;
    }
    return expect_punct(';');
  }

  // Reads "[readonly] attribute T a, b" plus any raises, getraises or setraises lists, in any
  // number and order.
  bool attribute() {
    if (is_word("readonly")) ++pos_;
    if (!expect_word("attribute", "\"attribute\"")) return false;
    TypeSpec type;
    if (!type_spec(type)) return false;
    do {
      std::string name;
      if (!identifier(name)) return false;
    } while (accept_punct(','));
    while (is_word("raises") || is_word("getraises") || is_word("setraises")) {
      ++pos_;
      if (!name_list()) return false;
    }
    return true;
  }

  // Reads "[oneway] (void | T) name(params) [raises(...)] [context(...)]"; every parameter must
  // carry a direction.
  bool operation() {
    if (is_word("oneway")) ++pos_;
    if (is_word("void")) {
      ++pos_;
    } else {
      TypeSpec result;
      if (!type_spec(result)) return false;
    }
    std::string name;
    if (!identifier(name) || !expect_punct('(')) return false;
    if (!accept_punct(')')) {
      do {
        std::vector<Annotation> ignored;
        if (!annotations(ignored)) return false;
        // A parameter without a direction, as in "void f(long x)", reports expected ")", "in",
        // "out" or "inout", since the failed ")" was noted at the same token.
        if (is_word("in") || is_word("out") || is_word("inout")) {
          ++pos_;
        } else {
          note("\"in\"");
          note("\"out\"");
          return fail("\"inout\"");
        }
        TypeSpec type;
        std::string param;
        if (!type_spec(type) || !identifier(param)) return false;
      } while (accept_punct(','));
      if (!expect_punct(')')) return false;
    }
    if (is_word("raises")) {
      ++pos_;
      if (!name_list()) return false;
    }
    if (is_word("context")) {
      ++pos_;
      if (!expect_punct('(')) return false;
      do {
        if (tok().kind != Token::Kind::String) return fail("string literal");
        ++pos_;
      } while (accept_punct(','));
      if (!expect_punct(')')) return false;
    }
    return true;
  }

  // "(" scoped name { "," scoped name } ")"
  bool name_list() {
    if (!expect_punct('(')) return false;
    do {
      ScopedName name;
      if (!scoped_name(name)) return false;
    } while (accept_punct(','));
    return expect_punct(')');
  }

  // ------------------------------------------------------------ annotations

  // Annotation applications, up to (not including) an annotation declaration.
  bool annotations(std::vector<Annotation>& out) {
    // Stops without consuming at "@annotation Name", leaving it for definition to read as a
    // declaration; anything else after "@" is an application.
    while (is_punct('@')) {
      if (peek(1).kind == Token::Kind::Identifier && peek(1).text == "annotation" &&
          peek(2).kind == Token::Kind::Identifier) {
        return true;
      }
      ++pos_;
      Annotation a;
      if (!scoped_name(a.name)) return false;
      // Three forms: "@key" and "@key()" carry no parameters, "@id(5)" one expression,
      // "@range(min=1, max=9)" named ones.
      if (accept_punct('(')) {
        if (accept_punct(')')) {
          out.push_back(std::move(a));
          continue;
        }
        // An identifier followed by "=" starts the named form; otherwise, e.g. "@value(A)", the
        // whole content is one expression.
        if (tok().kind == Token::Kind::Identifier && is_punct_token(peek(1), '=')) {
          a.params = Annotation::Params::Named;
          do {
            AnnotationParam param;
            if (!identifier(param.name) || !expect_punct('=') || !const_expr(param.value)) {
              return false;
            }
            a.named.push_back(std::move(param));
          } while (accept_punct(','));
        } else {
          a.params = Annotation::Params::Single;
          if (!const_expr(a.single)) return false;
        }
        if (!expect_punct(')')) return false;
      }
      out.push_back(std::move(a));
    }
    return true;
  }

  // "@annotation Name { members }": accepted, not used.
  bool annotation_declaration() {
    // annotations stopped here only after seeing "@", "annotation" and an identifier, so these two
    // tokens are known.
    pos_ += 2;  // "@" "annotation"
    std::string name;
    if (!identifier(name) || !expect_punct('{')) return false;
    while (!accept_punct('}')) {
      std::vector<Annotation> ignored;
      if (!annotations(ignored)) return false;
      // Members are "T name [default value];"; enum, const and typedef members are read as
      // definitions and discarded.
      if (is_word("enum") || is_word("const") || is_word("typedef")) {
        Definition d;
        if (!other_definition(d)) return false;
      } else {
        TypeSpec type;
        std::string member;
        if (!type_spec(type) || !identifier(member)) return false;
        if (is_word("default")) {
          ++pos_;
          ConstExpr value;
          if (!const_expr(value)) return false;
        }
      }
      if (!expect_punct(';')) return false;
    }
    return true;
  }

  // ------------------------------------------------------------ types

  bool scoped_name(ScopedName& out) {
    // A leading "::" marks the name absolute; then come identifiers separated by "::", so "a::"
    // with nothing after fails at the missing identifier.
    if (tok().kind == Token::Kind::ScopeSep) {
      out.absolute = true;
      ++pos_;
    }
    while (true) {
      std::string part;
      if (!identifier(part)) return false;
      out.parts.push_back(std::move(part));
      if (tok().kind != Token::Kind::ScopeSep) return true;
      ++pos_;
    }
  }

  bool type_spec(TypeSpec& t) {
    // begin and end bracket the type's source bytes; end is set even on failure, from the last
    // token consumed.
    t.begin = tok().offset;
    const bool ok = type_spec_at(t);
    t.end = pos_ > 0 ? tokens_[pos_ - 1].offset + tokens_[pos_ - 1].length : t.begin;
    return ok;
  }

  // A template argument: a type, with any annotations written before it
  // ("sequence<@try_construct(USE_DEFAULT) T>"); they are not used.
  bool template_argument(TypeSpec& t) {
    std::vector<Annotation> ignored;
    return annotations(ignored) && type_spec(t);
  }

  bool type_spec_at(TypeSpec& t) {
    Nesting nesting(*this);
    // Types nest through template arguments, so each takes a nesting level.
    if (nesting.too_deep()) return false;
    if ((is_word("struct") || is_word("union") || is_word("enum")) &&
        (peek(1).kind == Token::Kind::Identifier || peek(1).kind == Token::Kind::ScopeSep)) {
      // "struct X member;": the type named with its kind, as C writes it.
      ++pos_;
      t.kind = TypeSpec::Kind::Scoped;
      return scoped_name(t.name);
    }
    // A type written with a leading "::" is always a user type.
    if (tok().kind == Token::Kind::ScopeSep) {
      t.kind = TypeSpec::Kind::Scoped;
      return scoped_name(t.name);
    }
    if (tok().kind != Token::Kind::Identifier) return fail("type");
    const std::string_view w = tok().text;
    t.kind = TypeSpec::Kind::Base;
    // One-word base types are matched exactly against the table; the first match wins.
    for (const BaseTypeWord& entry : kBaseTypeWords) {
      if (entry.word == w) {
        ++pos_;
        t.base = entry.type;
        return true;
      }
    }
    // uint64 lies outside the table's 17 entries, so it is matched here.
    if (w == "uint64") {
      ++pos_;
      t.base = BaseType::UInt64;
      return true;
    }
    // "long" may begin "long long" or "long double"; any other token after it belongs to the next
    // rule.
    if (w == "long") {
      ++pos_;
      t.base = BaseType::Long;
      if (is_word("long")) {
        ++pos_;
        t.base = BaseType::LongLong;
      } else if (is_word("double")) {
        ++pos_;
        t.base = BaseType::LongDouble;
      }
      return true;
    }
    if (w == "unsigned") {
      ++pos_;
      if (is_word("short")) {
        ++pos_;
        t.base = BaseType::UnsignedShort;
        return true;
      }
      // "unsigned" must be followed by "short" or "long"; otherwise both are noted: expected
      // "long" or "short".
      if (!expect_word("long", "\"long\"")) return fail("\"short\"");
      t.base = BaseType::UnsignedLong;
      if (is_word("long")) {
        ++pos_;
        t.base = BaseType::UnsignedLongLong;
      }
      return true;
    }
    // A sequence keeps its element type in params[0]; an optional bound is checked and dropped.
    if (w == "sequence") {
      ++pos_;
      t.kind = TypeSpec::Kind::Sequence;
      t.params.emplace_back();
      if (!expect_punct('<') || !template_argument(t.params.back())) return false;
      if (accept_punct(',')) {
        ConstExpr bound;
        if (!bound_expr(bound)) return false;
      }
      return expect_punct('>');
    }
    // Bounded strings such as "string<64>" keep only their kind; the bound is checked and dropped.
    if (w == "string" || w == "wstring") {
      ++pos_;
      t.kind = w == "string" ? TypeSpec::Kind::String : TypeSpec::Kind::WString;
      if (accept_punct('<')) {
        ConstExpr bound;
        if (!bound_expr(bound) || !expect_punct('>')) return false;
      }
      return true;
    }
    // fixed<digits, scale>: both numbers are checked and dropped.
    if (w == "fixed") {
      ++pos_;
      t.kind = TypeSpec::Kind::Fixed;
      if (accept_punct('<')) {
        ConstExpr digits, scale;
        if (!bound_expr(digits) || !expect_punct(',') || !bound_expr(scale) ||
            !expect_punct('>')) {
          return false;
        }
      }
      return true;
    }
    // A map keeps key and value types in params[0] and params[1], and drops any bound.
    if (w == "map") {
      ++pos_;
      t.kind = TypeSpec::Kind::Map;
      t.params.resize(2);
      if (!expect_punct('<') || !template_argument(t.params[0]) || !expect_punct(',') ||
          !template_argument(t.params[1])) {
        return false;
      }
      if (accept_punct(',')) {
        ConstExpr bound;
        if (!bound_expr(bound)) return false;
      }
      return expect_punct('>');
    }
    // Any other identifier starts the name of a user type, e.g. "a::Point".
    t.kind = TypeSpec::Kind::Scoped;
    return scoped_name(t.name);
  }

  // ------------------------------------------------------------ expressions

  // A constant expression inside "<...>", where ">>" closes two brackets
  // instead of shifting.
  bool bound_expr(ConstExpr& e) {
    // in_angles_ is saved and restored rather than just set, so leaving a nested bound returns the
    // outer state. In "sequence<sequence<long, 4>> x" the inner bound ends at the first ">", and
    // the two ">" close the two lists.
    const bool saved = in_angles_;
    in_angles_ = true;
    const bool ok = const_expr(e);
    in_angles_ = saved;
    return ok;
  }

  bool const_expr(ConstExpr& e) {
    // steps_ is redirected to this expression's list and restored afterwards, so a parenthesised
    // expression first gathers its steps in its own list.
    std::vector<ExprStep>* const outer = steps_;
    steps_ = &e.steps;
    const bool ok = binary(e, 0);
    steps_ = outer;
    return ok;
  }

  void push_step(ExprStep step) { steps_->push_back(std::move(step)); }
  void push_operator(ExprStep::Kind kind, char op) {
    ExprStep step;
    step.kind = kind;
    step.op = op;
    push_step(std::move(step));
  }

  // Two adjacent "<" or ">" tokens.
  bool at_shift() const {
    // A pair of '<' always shifts; a pair of '>' shifts only outside angle brackets. Adjacency is
    // by offset: "1 << 3" has "<" at offsets 2 and 3 and shifts, while "< <" with a space between
    // does not.
    if (!(is_punct('<') || (is_punct('>') && !in_angles_))) return false;
    const Token& next = peek(1);
    return next.kind == Token::Kind::Punct && next.text == tok().text &&
           next.offset == tok().offset + 1;
  }

  // Binary operators by precedence level, loosest first: | ^ & shifts + - and
  // * / %. Each level loops over its operators; only unary operators and
  // parentheses recurse.
  bool binary(ConstExpr& e, int level) {
    // Level 6 is the unary level. A level first reads its left side one level tighter, then loops,
    // so "8 - 2 - 1" groups to the left and gives steps 8 2 - 1 -.
    if (level == 6) return unary(e);
    if (!binary(e, level + 1)) return false;
    while (true) {
      std::size_t width = 1;
      switch (level) {
        case 0: if (!is_punct('|')) return true; break;
        case 1: if (!is_punct('^')) return true; break;
        case 2: if (!is_punct('&')) return true; break;
        // A shift spans two tokens; op keeps only the character, '<' or '>'.
        case 3: if (!at_shift()) return true; width = 2; break;
        case 4: if (!is_punct('+') && !is_punct('-')) return true; break;
        default: if (!is_punct('*') && !is_punct('/') && !is_punct('%')) return true; break;
      }
      const char op = tok().text[0];
      pos_ += width;
      // rhs only frames the parse: steps_ still points to the outer list, so the right side's
      // steps land after the left side's and the operator follows both; "1 + 2 * 3" gives 1 2 3 *
      // +.
      ConstExpr rhs;
      if (!binary(rhs, level + 1)) return false;
      push_operator(ExprStep::Kind::Binary, op);
      // Any operator means the expression is no longer a bare literal or name.
      e.kind = ConstExpr::Kind::Other;
    }
  }

  bool unary(ConstExpr& e) {
    // Unary operators recurse once per operator, so "- -5" takes two nesting levels and gives
    // steps 5 - -.
    if (is_punct('-') || is_punct('+') || is_punct('~')) {
      Nesting nesting(*this);
      if (nesting.too_deep()) return false;
      const char op = tok().text[0];
      ++pos_;
      ConstExpr operand;
      if (!unary(operand)) return false;
      push_operator(ExprStep::Kind::Unary, op);
      e.kind = ConstExpr::Kind::Other;
      return true;
    }
    return primary(e);
  }

  bool primary(ConstExpr& e) {
    // step starts at its default kind; only the integer, character, boolean and name cases set
    // one.
    ExprStep step;
    switch (tok().kind) {
      case Token::Kind::Integer:
        // A lone integer literal is also recorded on e itself, as its kind and text.
        e.kind = ConstExpr::Kind::Integer;
        e.integer = tok().text;
        step.kind = ExprStep::Kind::Integer;
        step.text = tok().text;
        ++pos_;
        push_step(std::move(step));
        return true;
      case Token::Kind::Char:
        // A character whose code cannot be read still adds a step, left at its default kind, so an
        // operator still finds its operand; reals and strings do the same.
        if (const std::optional<std::uint32_t> code = character_code(tok())) {
          step.kind = ExprStep::Kind::Character;
          step.value = *code;
        }
        ++pos_;
        push_step(std::move(step));
        return true;
      case Token::Kind::Float:
        ++pos_;
        push_step(std::move(step));
        return true;
      case Token::Kind::String:
        while (tok().kind == Token::Kind::String) ++pos_;  // adjacent literals join
        push_step(std::move(step));
        return true;
      case Token::Kind::Identifier:
        if (tok().text == "TRUE" || tok().text == "FALSE") {
          // A boolean literal: 1 or 0 wherever an integer is evaluated (a
          // union switching on a boolean labels its arms with them).
          step.kind = ExprStep::Kind::Character;
          step.value = tok().text == "TRUE" ? 1 : 0;
          ++pos_;
          push_step(std::move(step));
          return true;
        }
        [[fallthrough]];
      case Token::Kind::ScopeSep:
        // An identifier or "::" begins a constant's name; e keeps the name and the step gets a
        // copy.
        e.kind = ConstExpr::Kind::Name;
        if (!scoped_name(e.name)) return false;
        step.kind = ExprStep::Kind::Name;
        step.name = e.name;
        push_step(std::move(step));
        return true;
      default: break;
    }
    if (is_punct('(')) {
      Nesting nesting(*this);
      if (nesting.too_deep()) return false;
      ++pos_;
      // Parentheses reset in_angles_, so "string<(64 >> 1)>" shifts inside the parentheses.
      const bool saved = in_angles_;
      in_angles_ = false;
      ConstExpr inner;
      const bool ok = const_expr(inner) && expect_punct(')');
      in_angles_ = saved;
      // The inner steps are appended in order, so parentheses leave no step of their own; e.kind
      // marks the group as more than a literal, so "(5)" is not read as the integer 5.
      for (ExprStep& s : inner.steps) push_step(std::move(s));
      e.kind = ConstExpr::Kind::Other;
      return ok;
    }
    return fail("constant expression");
  }

  // The code of a character literal holding one ASCII character or one
  // escape (\n, \x41, \101, ...); nothing for anything longer.
  std::optional<std::uint32_t> character_code(const Token& t) const {
    // Reads the literal's source text, not its token text.
    std::string_view body = text_.substr(t.offset, t.length);
    // A wide literal L'x' is read like a narrow one.
    if (body.starts_with('L')) body.remove_prefix(1);
    // Two quotes and at least one character between them are required; "''" gives nothing.
    if (body.size() < 3) return std::nullopt;
    body = body.substr(1, body.size() - 2);
    // One byte inside: only ASCII codes below 0x80 are returned.
    if (body.size() == 1) {
      const auto c = static_cast<unsigned char>(body[0]);
      return c < 0x80 ? std::optional<std::uint32_t>(c) : std::nullopt;
    }
    if (body[0] != '\\') return std::nullopt;
    body.remove_prefix(1);
    // kSimple and kCodes run in parallel: "\n" finds 'n' at index 0 and returns the newline code.
    static constexpr std::string_view kSimple = "ntvbrfa\\?'\"";
    static constexpr std::string_view kCodes = "\n\t\v\b\r\f\a\\?'\"";
    if (body.size() == 1 && kSimple.find(body[0]) != std::string_view::npos) {
      return static_cast<unsigned char>(kCodes[kSimple.find(body[0])]);
    }
    // Otherwise octal, or hexadecimal after x or u: "\101" reads 1*64 + 0*8 + 1 = 65, and "\x41"
    // reads 4*16 + 1 = 65.
    unsigned base = 8;
    if (body[0] == 'x' || body[0] == 'u') {
      base = 16;
      body.remove_prefix(1);
    }
    // At most three octal or four hexadecimal digits; "\x" alone gives nothing.
    if (body.empty() || body.size() > (base == 8 ? 3u : 4u)) return std::nullopt;
    std::uint32_t code = 0;
    for (const char c : body) {
      const unsigned digit = digit_value(c);
      // Any digit not below the base, such as 8 in "\18", rejects the whole literal.
      if (digit >= base) return std::nullopt;
      code = code * base + digit;
    }
    return code;
  }

  // Source text; tokens carry offsets and lengths into it.
  std::string_view text_;
  std::vector<Token> tokens_;
  std::vector<ExprStep>* steps_ = nullptr;  // where the expression being read goes
  // Index of the current token; it only moves forward.
  std::size_t pos_ = 0;
  // Number of live Nesting guards, checked against kMaxNesting.
  unsigned depth_ = 0;
  // True while reading a bound inside "<...>"; decides whether ">>" shifts.
  bool in_angles_ = false;
  // Token position the notes belong to; notes recorded elsewhere are not reported.
  std::size_t note_pos_ = static_cast<std::size_t>(-1);
  std::vector<std::string_view> notes_;
  std::string message_;  // set instead of notes for failures other than syntax
};

// "0: line L, column C: message", then the line and a caret under the
// column. The caret line copies the line's tabs so that it lines up.
std::string failure_report(std::string_view text, std::size_t offset, std::string_view message) {
  // An offset past the text is clamped to its end, so the caret falls after the last character.
  offset = std::min(offset, text.size());
  // start steps back to just after the previous newline.
  std::size_t start = offset;
  while (start > 0 && text[start - 1] != '\n') --start;
  std::size_t line_end = text.find('\n', offset);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view line = text.substr(start, line_end - start);
  // A CRLF line ending keeps its '\r' out of the echoed line.
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The line number is the count of newlines before the line's start, plus one.
  const std::size_t line_number =
      static_cast<std::size_t>(std::count(text.begin(), text.begin() + start, '\n')) + 1;

  std::string caret;
  std::size_t column = 1;
  for (std::size_t i = start; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // one column per character, not per byte
    caret.push_back(c == '\t' ? '\t' : ' ');
    ++column;
  }
  return cat("0: line ", line_number, ", column ", column, ": ", message, "\n", line, "\n", caret,
             "^");
}

}  // namespace

// Lexing failures and parse failures come back as the same kind of report; on success the
// definitions are in written order.
std::expected<std::vector<Definition>, std::string> parse_idl(std::string_view text) {
  std::optional<LexFailure> lex_failure;
  std::vector<Token> tokens = tokenize(text, lex_failure);
  if (lex_failure) {
    return std::unexpected(failure_report(text, lex_failure->offset, lex_failure->message));
  }
  Parser parser(text, std::move(tokens));
  std::vector<Definition> definitions;
  if (!parser.document(definitions)) {
    return std::unexpected(
        failure_report(text, parser.failure_offset(), parser.failure_message()));
  }
  return definitions;
}

}  // namespace brindle::idl

namespace brindle::idl {

// Reads one expression with nothing after it; a lexing or syntax failure gives nothing, with no
// report.
std::optional<ConstExpr> parse_const_expr(std::string_view text) {
  std::optional<LexFailure> lex_failure;
  std::vector<Token> tokens = tokenize(text, lex_failure);
  if (lex_failure) return std::nullopt;
  Parser parser(text, std::move(tokens));
  ConstExpr e;
  if (!parser.whole_expression(e)) return std::nullopt;
  return e;
}

}  // namespace brindle::idl
