// The interface every wire walker implements, below the decoders that pair
// a walker with a schema and the factory that builds them.
#pragma once

#include "brindle/decode/schema/model.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "brindle/error.hpp"

namespace brindle {

// A wire-format walker. Stateless: the schema is passed in on every call.
class WireDecoder {
 public:
  virtual ~WireDecoder() = default;
  virtual Result<StatsMap> decode(const Schema& schema, ByteView payload) const = 0;
  virtual Result<void> decode_into(const Schema& schema, ByteView payload,
                                   DecodeSink& sink) const = 0;
};

}  // namespace brindle
