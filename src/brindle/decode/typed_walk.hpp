// Decoding into a sink of a known type.
//
// PERF NOTE: `Decoder::decode_into` takes the abstract `DecodeSink`, so every
// event is a virtual call and the walker cannot know what the sink ignores. A
// host with a final sink of its own (the Python value builder) asks once, at
// construction, which walker a decoder runs, and then instantiates that
// walker for its own sink type: the calls become direct and inlinable, and a
// sink that declares it reads no paths gets none built.
#pragma once

#include <cstdint>

#include "brindle/decode/decoder.hpp"
#include "brindle/decode/wire/cdr/cdr_walk.hpp"
#include "brindle/decode/wire/ros1_walk.hpp"

namespace brindle {

enum class WalkerKind : std::uint8_t {
  Other,  // no event walker of ours: call decode_into as it is
  Cdr,    // a LayeredDecoder over CdrWire
  Ros1,   // a LayeredDecoder over Ros1Wire
};

WalkerKind walker_kind(const Decoder& decoder);

// The same events `decoder.decode_into(payload, sink)` delivers. `kind` is
// `walker_kind(decoder)`.
template <class Sink>
Result<void> decode_into_as(const Decoder& decoder, WalkerKind kind, ByteView payload,
                            Sink& sink) {
  switch (kind) {
    case WalkerKind::Cdr:
      return cdr::walk_payload(static_cast<const LayeredDecoder&>(decoder).schema(), payload,
                               sink);
    case WalkerKind::Ros1:
      return ros1::walk_payload(static_cast<const LayeredDecoder&>(decoder).schema(), payload,
                                sink);
    case WalkerKind::Other: break;
  }
  return decoder.decode_into(payload, sink);
}

}  // namespace brindle
