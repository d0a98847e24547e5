// The one error type of the decoding library. Every failure travels up as a
// value inside `Result<T>`; nothing is thrown across the library boundary.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brindle {

struct DecodeError {
  // Tags are stable: the Python layer and tests switch on them.
  enum class Kind : std::uint8_t {
    Mcap = 0,
    RosBag = 1,
    UnsupportedEncoding = 2,
    Decode = 3,
    Unsupported = 4,
    Io = 5,
    Json = 6,
    Protobuf = 7,
  };

  Kind kind;
  // The payload's own display (a sentence, an encoding name, a facility's
  // message); `display()` puts the variant's fixed prefix in front of it.
  std::string text;

  static DecodeError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static DecodeError unsupported(std::string text) {
    return {Kind::Unsupported, std::move(text)};
  }
  static DecodeError unsupported_encoding(std::string text) {
    return {Kind::UnsupportedEncoding, std::move(text)};
  }

  // The fixed prefix of a variant, e.g. "Decode error: ".
  static std::string_view prefix(Kind kind);
  std::string display() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// A value, or the error that stopped its making. It cannot be dropped
// unread: a Result left on the floor is a failure nobody reports, so the
// build turns the warning for it into an error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, DecodeError> {
 public:
  using Base = std::expected<T, DecodeError>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Shorthand for returning an error from a function whose result is Result<T>.
[[nodiscard]] inline std::unexpected<DecodeError> fail(DecodeError error) {
  return std::unexpected<DecodeError>(std::move(error));
}
[[nodiscard]] inline std::unexpected<DecodeError> fail_decode(std::string text) {
  return fail(DecodeError::decode(std::move(text)));
}

}  // namespace brindle
