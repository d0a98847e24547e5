#include "brindle/decode/wire/cdr/cdr_wire.hpp"

namespace brindle {

Result<StatsMap> CdrWire::decode(const Schema&, ByteView) const {
  return fail_decode("the CDR walker is not available yet");
}

Result<void> CdrWire::decode_into(const Schema&, ByteView, DecodeSink&) const {
  return fail_decode("the CDR walker is not available yet");
}

}  // namespace brindle
