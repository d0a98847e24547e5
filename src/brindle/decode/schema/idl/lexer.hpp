// Tokens of OMG IDL. White space and comments are skipped here; the grammar
// sees identifiers, literals and punctuation with their byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::idl {

struct Token {
  enum class Kind : std::uint8_t {
    Identifier,
    Integer,      // `text` is the value as decimal digits
    Float,        // floating-point and fixed-point literals
    Char,         // 'a', L'a'
    String,       // "abc", L"abc"
    Punct,        // one character of ;{}()<>[],:=+-*/%~|^&@
    ScopeSep,     // "::"
    End,
  };

  Kind kind = Kind::End;
  std::size_t offset = 0;  // of the first byte in the text
  std::size_t length = 0;  // bytes of text the token covers
  std::string text;        // identifier, punctuation, or the integer's decimal value
};

struct LexFailure {
  std::size_t offset;
  std::string message;
};

// Splits `text` into tokens, the last one End. Fails on a byte that starts
// no token, an unterminated literal or comment, or an integer literal too
// long to be a number of any integer type.
std::vector<Token> tokenize(std::string_view text, std::optional<LexFailure>& failure);

// Longest integer literal accepted, in characters; far beyond any 64-bit
// value in any radix, and it keeps the conversion to decimal cheap.
inline constexpr std::size_t kMaxIntegerLiteral = 256;

}  // namespace brindle::idl
