#include "brindle/decode/json.hpp"

namespace brindle {

Result<StatsMap> JsonDecoder::decode(ByteView) const {
  return fail_decode("the JSON decoder is not available yet");
}

}  // namespace brindle
