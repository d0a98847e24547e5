#pragma once

#include "brindle/decode/schema/model.hpp"

namespace brindle {

// Compiles OMG IDL text ("omgidl" / "ros2idl"); the root type is named by the
// schema name.
class IdlParser final : public SchemaParser {
 public:
  Result<Schema> parse(ByteView schema_data, std::string_view schema_name) const override;
};

}  // namespace brindle
