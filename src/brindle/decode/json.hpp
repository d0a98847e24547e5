// JSON channels ("json", "jsonschema"): no schema is needed. Each payload is
// one JSON document whose booleans and numbers are flattened into the
// statistics map by dotted path. There is no event-level walker, so
// `decode_into` keeps the failing default.
#pragma once

#include "brindle/decode/decoder.hpp"

namespace brindle {

class JsonDecoder final : public Decoder {
 public:
  // Fails only when the payload is not exactly one well-formed UTF-8 JSON
  // document; the reader's message is then the whole error text.
  Result<StatsMap> decode(ByteView payload) const override;
};

}  // namespace brindle
