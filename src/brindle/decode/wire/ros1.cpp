/*
 * Both Ros1Wire entry points run ros1::walk_payload: decode gathers events into a StatsSink and
 * returns its map, while decode_into forwards them to the caller's sink.
 */
#include "brindle/decode/wire/ros1.hpp"

#include "brindle/decode/wire/ros1_walk.hpp"

namespace brindle {

Result<StatsMap> Ros1Wire::decode(const Schema& schema, ByteView payload) const {
  StatsSink sink;
  if (auto r = ros1::walk_payload(schema, payload, sink); !r) return fail(std::move(r.error()));
  return sink.take();
}

Result<void> Ros1Wire::decode_into(const Schema& schema, ByteView payload,
                                   DecodeSink& sink) const {
  return ros1::walk_payload(schema, payload, sink);
}

}  // namespace brindle
