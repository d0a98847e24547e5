#pragma once

#include "brindle/decode/schema/model.hpp"

namespace brindle {

// Compiles OMG IDL text ("omgidl" / "ros2idl") into a Schema whose root is
// the structure the schema name names (pkg/msg/Type or pkg::msg::Type, or a
// unique last part of it). Fails only on text that is not UTF-8, text that
// does not parse, and a root that is not found; members whose types cannot
// be used are left out with a warning. Stateless: `parse` is a pure
// function of its two arguments.
class IdlParser final : public SchemaParser {
 public:
  Result<Schema> parse(ByteView schema_data, std::string_view schema_name) const override;
};

}  // namespace brindle
