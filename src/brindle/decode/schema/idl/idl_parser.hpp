#pragma once

#include "brindle/decode/schema/model.hpp"

namespace brindle {

// Compiles OMG IDL text ("omgidl" / "ros2idl") into a Schema whose root is
// the structure or union the schema name names (pkg/msg/Type or
// pkg::msg::Type, or a unique last part of it). Names are looked up as IDL
// scopes them. Fails on text that is not UTF-8, text that does not parse, a
// root that is not found, and a name that stays ambiguous; a member whose
// type has no reading stays in its structure, marked (decoding it fails, a
// member list passes it over), with a warning. Stateless: `parse` is a pure
// function of its two arguments.
class IdlParser final : public SchemaParser {
 public:
  Result<Schema> parse(ByteView schema_data, std::string_view schema_name) const override;
};

}  // namespace brindle
