/*
 * Maps each error kind to its fixed display prefix and joins that prefix to the error's text.
 */
#include "brindle/error.hpp"

namespace brindle {

std::string_view DecodeError::prefix(Kind kind) {
  switch (kind) {
    case Kind::Mcap: return "MCAP error: ";
    case Kind::RosBag: return "ROS bag error: ";
    case Kind::UnsupportedEncoding: return "Unsupported schema encoding: ";
    case Kind::Decode: return "Decode error: ";
    case Kind::Unsupported: return "unsupported field, message not decodable: ";
    case Kind::Io: return "IO error: ";
    case Kind::Json: return "JSON error: ";
    case Kind::Protobuf: return "Protobuf decode error: ";
  }
  // Reached only for a kind outside the enumerators, such as one cast from an unlisted number.
  return "error: ";
}

std::string DecodeError::display() const {
  std::string out(prefix(kind));
  out += text;
  return out;
}

}  // namespace brindle
