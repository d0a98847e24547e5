#include "brindle/decode/protobuf.hpp"

namespace brindle {

Result<std::unique_ptr<Decoder>> ProtobufDecoder::create(ByteView, std::string_view) {
  return fail_decode("the Protocol Buffers decoder is not available yet");
}

Result<StatsMap> ProtobufDecoder::decode(ByteView) const {
  return fail_decode("the Protocol Buffers decoder is not available yet");
}

}  // namespace brindle
