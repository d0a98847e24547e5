/*
 * Turns IDL text into tokens in one forward pass. A Lexer keeps a position in the text and a
 * reference to the caller's failure slot. run() alternates skipping blanks and comments with
 * reading one token, chosen by its first character: wide or plain quoted literal, identifier,
 * number, "::" or single punctuation. Integer literals of every radix become decimal text, while
 * float, character and string tokens carry only their offset and length. The first error sets the
 * failure and ends the pass, returning the tokens read so far without an End token.
 */
#include "brindle/decode/schema/idl/lexer.hpp"

#include "brindle/decode/schema/idl/scan.hpp"

namespace brindle::idl {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool is_space(char c) { return is_blank(c) || c == '\v'; }

// ':' is listed alone because "::" is matched before this set is consulted.
constexpr std::string_view kPunct = ";{}()<>[],:=+-*/%~|^&@";

// Only called on characters already checked as digits of the base, so anything that is neither 0-9
// nor a-f is taken as A-F.
unsigned digit_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a') + 10;
  return static_cast<unsigned>(c - 'A') + 10;
}

// `digits` (valid in `base`) as decimal text, whatever their length: limbs of
// nine decimal digits, least significant first.
std::string to_decimal(std::string_view digits, unsigned base) {
  // Each digit multiplies the whole number by `base` and adds itself, limb by limb, carrying what
  // exceeds 10^9 upward; a limb times 16 plus a carry stays far below 2^64. Example: hex "1F" goes
  // 0, then 1, then 1*16+15 = 31.
  std::vector<std::uint32_t> limbs{0};
  for (const char c : digits) {
    std::uint64_t carry = digit_value(c);
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t v = std::uint64_t{limb} * base + carry;
      limb = static_cast<std::uint32_t>(v % 1000000000u);
      carry = v / 1000000000u;
    }
    // A carry left over after the top limb becomes a new top limb, so the number grows without a
    // fixed width.
    if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  // The top limb is written unpadded and every lower one is padded to nine digits: limbs {5, 1}
  // (least significant first) print as "1000000005".
  std::string out = std::to_string(limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(limbs[i]);
    out.append(9 - part.size(), '0');
    out.append(part);
  }
  return out;
}

class Lexer {
 public:
  Lexer(std::string_view text, std::optional<LexFailure>& failure)
      : text_(text), failure_(failure) {}

  // Each token's length comes from how far pos_ moved while it was read.
  std::vector<Token> run() {
    std::vector<Token> tokens;
    while (true) {
      if (!skip_space_and_comments()) return tokens;
      // Reached only when the text ran out after blanks or comments; End sits at the text's size
      // with length 0.
      if (pos_ >= text_.size()) break;
      Token token;
      token.offset = pos_;
      if (!next(token)) return tokens;
      token.length = pos_ - token.offset;
      tokens.push_back(std::move(token));
    }
    Token end;
    end.offset = text_.size();
    tokens.push_back(std::move(end));
    return tokens;
  }

 private:
  // Fills the caller's slot and returns false, so every reader can stop the pass with `return
  // fail(...)`.
  bool fail(std::size_t offset, std::string message) {
    failure_ = LexFailure{offset, std::move(message)};
    return false;
  }

  bool skip_space_and_comments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_space(c)) {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        const std::size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(pos_, 2) == "/*") {
        const std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail(pos_, "comment not closed (\"*/\" missing)");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  bool next(Token& token) {
    const char c = text_[pos_];
    // Checked before identifiers so that L'a' is not read as the identifier L; the token's offset
    // still covers the L.
    if (c == 'L' && pos_ + 1 < text_.size() && (text_[pos_ + 1] == '\'' || text_[pos_ + 1] == '"')) {
      ++pos_;  // a wide character or string literal
      return quoted(token, text_[pos_]);
    }
    if (is_ident_start(c)) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_ident_char(text_[pos_])) ++pos_;
      token.kind = Token::Kind::Identifier;
      token.text = std::string(text_.substr(start, pos_ - start));
      return true;
    }
    // A dot followed by a digit also starts a number, so ".5" lexes as a float.
    if (is_digit(c) || (c == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))) {
      return number(token);
    }
    if (c == '\'' || c == '"') return quoted(token, c);
    // Matched before single punctuation so that a scoped name yields one ScopeSep, not two ':'
    // tokens.
    if (c == ':' && pos_ + 1 < text_.size() && text_[pos_ + 1] == ':') {
      pos_ += 2;
      token.kind = Token::Kind::ScopeSep;
      token.text = "::";
      return true;
    }
    if (kPunct.find(c) != std::string_view::npos) {
      ++pos_;
      token.kind = Token::Kind::Punct;
      token.text = std::string(1, c);
      return true;
    }
    return fail(pos_, "unexpected character");
  }

  // 'x' or "text" (the opening quote at pos_); escapes pass any character.
  bool quoted(Token& token, char quote) {
    // The byte after a backslash is skipped, so "a\"b" stays one literal; the token's text is left
    // empty.
    const std::size_t start = pos_;
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      if (text_[pos_] == '\\') ++pos_;
      ++pos_;
    }
    // Text that ends inside the literal, including right after a backslash, fails at the opening
    // quote.
    if (pos_ >= text_.size()) {
      return fail(start, quote == '"' ? "string literal not closed" : "character literal not closed");
    }
    ++pos_;
    token.kind = quote == '"' ? Token::Kind::String : Token::Kind::Char;
    return true;
  }

  bool number(Token& token) {
    const std::size_t start = pos_;
    // At least one hex digit must follow 0x; only the digits, without the prefix, are converted.
    if (text_[pos_] == '0' && pos_ + 1 < text_.size() && (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X')) {
      pos_ += 2;
      const std::size_t digits = pos_;
      while (pos_ < text_.size() && is_hex_digit(text_[pos_])) ++pos_;
      if (pos_ == digits) return fail(start, "hexadecimal literal without digits");
      return integer(token, start, text_.substr(digits, pos_ - digits), 16);
    }
    // Binary and octal with a letter ("0b101", "0o17"): not IDL, but schema
    // writers use them for case labels and enumerator values.
    if (text_[pos_] == '0' && pos_ + 1 < text_.size() &&
        (text_[pos_ + 1] == 'b' || text_[pos_ + 1] == 'B' || text_[pos_ + 1] == 'o' ||
         text_[pos_ + 1] == 'O')) {
      // A digit too large for the base ends the digit run here instead of failing.
      const unsigned base = text_[pos_ + 1] == 'b' || text_[pos_ + 1] == 'B' ? 2 : 8;
      pos_ += 2;
      const std::size_t digits = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_]) &&
             static_cast<unsigned>(text_[pos_] - '0') < base) {
        ++pos_;
      }
      if (pos_ == digits) return fail(start, "literal without digits");
      return integer(token, start, text_.substr(digits, pos_ - digits), base);
    }
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    // An 'e' counts as an exponent only when digits follow it, after an optional sign; otherwise
    // pos_ stays on the 'e'.
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      std::size_t p = pos_ + 1;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
      if (p < text_.size() && is_digit(text_[p])) {
        is_float = true;
        while (p < text_.size() && is_digit(text_[p])) ++p;
        pos_ = p;
      }
    }
    if (pos_ < text_.size() && (text_[pos_] == 'd' || text_[pos_] == 'D')) {
      is_float = true;  // a fixed-point literal
      ++pos_;
    }
    if (is_float) {
      if (pos_ < text_.size() && is_ident_char(text_[pos_])) {
        return fail(pos_, "unexpected character after a number");
      }
      token.kind = Token::Kind::Float;
      return true;
    }
    const std::string_view digits = text_.substr(start, int_end - start);
    // A multi-digit literal with a leading 0 is octal: "017" converts "17" in base 8 to "15", and
    // any 8 or 9 fails.
    if (digits.size() > 1 && digits[0] == '0') {
      for (const char d : digits) {
        if (d > '7') return fail(start, "invalid digit in an octal literal");
      }
      return integer(token, start, digits.substr(1), 8);
    }
    return integer(token, start, digits, 10);
  }

  // The length check counts any prefix (pos_ - start) and runs before to_decimal, whose work grows
  // with the square of the digit count.
  bool integer(Token& token, std::size_t start, std::string_view digits, unsigned base) {
    if (pos_ < text_.size() && is_ident_char(text_[pos_])) {
      return fail(pos_, "unexpected character after a number");
    }
    if (pos_ - start > kMaxIntegerLiteral) return fail(start, "integer literal too long");
    token.kind = Token::Kind::Integer;
    token.text = to_decimal(digits, base);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<LexFailure>& failure_;
};

}  // namespace

// The earlier failure is cleared, so a set `failure` afterwards comes from this call.
std::vector<Token> tokenize(std::string_view text, std::optional<LexFailure>& failure) {
  failure.reset();
  return Lexer(text, failure).run();
}

}  // namespace brindle::idl
