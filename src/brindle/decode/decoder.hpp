// Decoders: built once per channel from (encoding, schema bytes, schema name),
// read-only afterwards, so one decoder may serve several threads as long as
// each call has its own sink.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "brindle/decode/schema/model.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "brindle/decode/wire/wire_decoder.hpp"
#include "brindle/error.hpp"

namespace brindle {

class CdrWire;
class Ros1Wire;

// Which of the library's event walkers a decoder runs, fixed when the
// decoder is built. A host with a final sink of its own instantiates that
// walker for it directly (typed_walk.hpp).
enum class WalkerKind : std::uint8_t {
  Other,  // no event walker of ours: call decode_into as it is
  Cdr,    // a LayeredDecoder over CdrWire
  Ros1,   // a LayeredDecoder over Ros1Wire
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // The statistics view: every numeric, boolean and time leaf by dotted path.
  virtual Result<StatsMap> decode(ByteView payload) const = 0;
  // Full materialisation: the whole message as events into `sink`. Decoders
  // without an event-level walker keep this failing default.
  virtual Result<void> decode_into(ByteView payload, DecodeSink& sink) const;
  // The schema whose members `decode_into` delivers, or null for decoders
  // without an event walker. Unlike `walked_schema` it also answers for
  // event walkers that no host instantiates for its own sink.
  virtual const Schema* event_schema() const { return nullptr; }

  WalkerKind walker_kind() const { return walker_kind_; }
  // The schema the decoder's event walker reads, or null for decoders
  // without one (kept here so that callers need no downcast).
  const Schema* walked_schema() const { return walked_schema_; }

 protected:
  Decoder() = default;
  Decoder(WalkerKind kind, const Schema* walked) : walker_kind_(kind), walked_schema_(walked) {}

 private:
  WalkerKind walker_kind_ = WalkerKind::Other;
  const Schema* walked_schema_ = nullptr;
};


// A parsed schema paired with the walker for its wire format. The walker
// kind follows from the wire type it is built with.
class LayeredDecoder final : public Decoder {
 public:
  template <std::derived_from<WireDecoder> Wire>
  LayeredDecoder(Schema schema, std::unique_ptr<Wire> wire)
      : Decoder(walker_of<Wire>(), walker_of<Wire>() == WalkerKind::Other ? nullptr : &schema_),
        schema_(std::move(schema)),
        wire_(std::move(wire)) {
    // Parsers hand over compiled schemas; a schema built by hand is
    // compiled here.
    if (!schema_.compiled) compile_members(schema_);
  }
  // The base holds the address of schema_: a layered decoder stays where it
  // was built.
  LayeredDecoder(const LayeredDecoder&) = delete;
  LayeredDecoder& operator=(const LayeredDecoder&) = delete;

  Result<StatsMap> decode(ByteView payload) const override {
    return wire_->decode(schema_, payload);
  }
  Result<void> decode_into(ByteView payload, DecodeSink& sink) const override {
    return wire_->decode_into(schema_, payload, sink);
  }
  const Schema* event_schema() const override { return &schema_; }

  const Schema& schema() const { return schema_; }
  const WireDecoder& wire() const { return *wire_; }

 private:
  template <class Wire>
  static constexpr WalkerKind walker_of() {
    if constexpr (std::is_same_v<Wire, CdrWire>) return WalkerKind::Cdr;
    if constexpr (std::is_same_v<Wire, Ros1Wire>) return WalkerKind::Ros1;
    return WalkerKind::Other;
  }

  Schema schema_;
  std::unique_ptr<WireDecoder> wire_;
};

// The schema a decoder's event walker reads, or null for decoders without
// one.
inline const Schema* walked_schema(const Decoder& decoder) { return decoder.walked_schema(); }

}  // namespace brindle
