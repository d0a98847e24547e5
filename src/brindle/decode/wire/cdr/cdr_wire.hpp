#pragma once

#include "brindle/decode/wire/wire_decoder.hpp"

namespace brindle {

// Walks CDR payloads (XCDR1 and XCDR2, with the encapsulation header).
// Stateless: every call gets the schema and one payload. A host with its own
// `final` sink can call `cdr::walk_payload` (cdr_walk.hpp) directly to have
// the walk specialised for it.
class CdrWire final : public WireDecoder {
 public:
  Result<StatsMap> decode(const Schema& schema, ByteView payload) const override;
  Result<void> decode_into(const Schema& schema, ByteView payload,
                           DecodeSink& sink) const override;
};

}  // namespace brindle
