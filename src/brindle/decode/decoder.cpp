/*
 * The default decode_into, failing for decoders without an event walker.
 */
#include "brindle/decode/decoder.hpp"

namespace brindle {

Result<void> Decoder::decode_into(ByteView, DecodeSink&) const {
  return fail_decode("full materialization is not supported for this decoder");
}

}  // namespace brindle
