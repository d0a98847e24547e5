/*
 * Implements CdrWire's two entry points over cdr::walk_payload: decode runs the walk into a fresh
 * StatsSink and returns its map, and decode_into passes the caller's sink straight through.
 */
#include "brindle/decode/wire/cdr/cdr_wire.hpp"

#include "brindle/decode/wire/cdr/cdr_walk.hpp"

namespace brindle {

namespace cdr {

void log_skipped_member(std::uint32_t id, const DecodeError& error) {
  if (log::log_enabled(kLogTarget, log::Level::Debug)) {
    log::emit(kLogTarget, log::Level::Debug, cat("skipping member id=", id, ": ", error.display()));
  }
}

// One instantiation per sink type the entry points use, so the walker's template members compile
// here.
template class CdrWalker<DecodeSink>;
template class CdrWalker<StatsSink>;

}  // namespace cdr

Result<StatsMap> CdrWire::decode(const Schema& schema, ByteView payload) const {
  StatsSink sink;
  Result<void> walked = cdr::walk_payload(schema, payload, sink);
  if (!walked) return fail(std::move(walked.error()));
  return sink.take();
}

Result<void> CdrWire::decode_into(const Schema& schema, ByteView payload,
                                  DecodeSink& sink) const {
  return cdr::walk_payload(schema, payload, sink);
}

}  // namespace brindle
