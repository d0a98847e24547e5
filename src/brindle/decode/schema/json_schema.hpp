// A JSON channel's schema as the schema model: what a jsonschema says about
// the members of its documents, as far as it gives them types.
//
//   "type": "integer"             Int64
//   "type": "number"              Float64
//   "type": "string"              String
//   "type": "boolean"             Bool
//   "type": "object" + properties a structure of the properties, in order
//   "type": "array" + items       a sequence of the items' type
//   anything else                 String: the member's JSON text
//
// A type may also be a list of one of these and "null". A schema that does
// not describe an object with properties (none at all, "{}", not JSON)
// gives one String member "json" holding each whole document's text.
#pragma once

#include <cstdint>
#include <vector>

#include "brindle/decode/schema/model.hpp"

namespace brindle {

struct JsonOp {
  enum class Kind : std::uint8_t { Int, Float, String, Bool, Object, Text };
  Kind kind = Kind::Text;
  bool array = false;
  std::uint32_t target = 0;  // Object: the structure index
};

struct JsonLayout {
  Schema schema;
  // ops[s][i] reads member i of structure s.
  std::vector<std::vector<JsonOp>> ops;
  // False: the one member "json" holds each document's text.
  bool typed = false;
};

// Objects nested deeper than this in a jsonschema are taken as text.
inline constexpr int kMaxJsonSchemaDepth = 32;

// Never fails: what the schema does not type is text.
JsonLayout compile_json_schema(ByteView schema_data);

}  // namespace brindle
