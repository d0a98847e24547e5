// Decoding into a sink of a known type.
//
// PERF NOTE: `Decoder::decode_into` takes the abstract `DecodeSink`, so every
// event is a virtual call and the walker cannot know what the sink ignores. A
// host with a final sink of its own (the Python value builder) calls this
// instead: the decoder's walker kind, fixed when it was built, picks the
// walker, which is instantiated for the host's own sink type. The calls
// become direct and inlinable, and a sink that declares it reads no paths
// gets none built.
#pragma once

#include "brindle/decode/decoder.hpp"
#include "brindle/decode/wire/cdr/cdr_walk.hpp"
#include "brindle/decode/wire/ros1_walk.hpp"

namespace brindle {

// The same events `decoder.decode_into(payload, sink)` delivers; from `at`
// on (a point a decode plan stopped at), those of the root's members from
// `at.member` on.
template <class Sink>
Result<void> decode_into_as(const Decoder& decoder, ByteView payload, Sink& sink,
                            ResumePoint at = {}) {
  switch (decoder.walker_kind()) {
    case WalkerKind::Cdr: return cdr::walk_payload(*walked_schema(decoder), payload, sink, at);
    case WalkerKind::Ros1: return ros1::walk_payload(*walked_schema(decoder), payload, sink, at);
    case WalkerKind::Other: break;
  }
  // Decoders of other kinds have no plans, so nothing resumes in them.
  if (!at.at_start()) return fail_decode("cannot resume the walk of this decoder");
  return decoder.decode_into(payload, sink);
}

}  // namespace brindle
