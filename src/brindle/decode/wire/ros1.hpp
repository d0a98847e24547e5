#pragma once

#include "brindle/decode/decoder.hpp"

namespace brindle {

// Walks ROS 1 serialized payloads.
class Ros1Wire final : public WireDecoder {
 public:
  Result<StatsMap> decode(const Schema& schema, ByteView payload) const override;
  Result<void> decode_into(const Schema& schema, ByteView payload,
                           DecodeSink& sink) const override;
};

}  // namespace brindle
