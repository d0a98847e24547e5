#pragma once

#include "brindle/decode/decoder.hpp"

namespace brindle {

// Flattens the numeric and boolean leaves of a JSON document by path.
class JsonDecoder final : public Decoder {
 public:
  Result<StatsMap> decode(ByteView payload) const override;
};

}  // namespace brindle
