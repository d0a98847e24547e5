#include "brindle/decode/schema/idl/idl_parser.hpp"

namespace brindle {

Result<Schema> IdlParser::parse(ByteView, std::string_view) const {
  return fail_decode("the IDL schema parser is not available yet");
}

}  // namespace brindle
