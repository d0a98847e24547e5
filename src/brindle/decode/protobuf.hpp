#pragma once

#include <memory>
#include <string_view>

#include "brindle/decode/decoder.hpp"

namespace brindle {

// Flattens the numeric leaves of a Protocol Buffers message by path.
class ProtobufDecoder final : public Decoder {
 public:
  static Result<std::unique_ptr<Decoder>> create(ByteView schema_data,
                                                 std::string_view schema_name);
  Result<StatsMap> decode(ByteView payload) const override;
};

}  // namespace brindle
