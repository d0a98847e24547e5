// Decoders: built once per channel from (encoding, schema bytes, schema name),
// read-only afterwards, so one decoder may serve several threads as long as
// each call has its own sink.
#pragma once

#include <memory>
#include <string_view>

#include "brindle/decode/schema/model.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "brindle/error.hpp"

namespace brindle {

class Decoder {
 public:
  virtual ~Decoder() = default;
  // The statistics view: every numeric, boolean and time leaf by dotted path.
  virtual Result<StatsMap> decode(ByteView payload) const = 0;
  // Full materialisation: the whole message as events into `sink`. Decoders
  // without an event-level walker keep this failing default.
  virtual Result<void> decode_into(ByteView payload, DecodeSink& sink) const;
};

// A wire-format walker. Stateless: the schema is passed in on every call.
class WireDecoder {
 public:
  virtual ~WireDecoder() = default;
  virtual Result<StatsMap> decode(const Schema& schema, ByteView payload) const = 0;
  virtual Result<void> decode_into(const Schema& schema, ByteView payload,
                                   DecodeSink& sink) const = 0;
};

// A parsed schema paired with the walker for its wire format.
class LayeredDecoder final : public Decoder {
 public:
  LayeredDecoder(Schema schema, std::unique_ptr<WireDecoder> wire)
      : schema_(std::move(schema)), wire_(std::move(wire)) {}

  Result<StatsMap> decode(ByteView payload) const override {
    return wire_->decode(schema_, payload);
  }
  Result<void> decode_into(ByteView payload, DecodeSink& sink) const override {
    return wire_->decode_into(schema_, payload, sink);
  }

  const Schema& schema() const { return schema_; }
  const WireDecoder& wire() const { return *wire_; }

 private:
  Schema schema_;
  std::unique_ptr<WireDecoder> wire_;
};

// Builds the decoder for a channel. The encoding is compared byte for byte:
// "json", "jsonschema", "omgidl", "ros2idl", "ros1msg", "ros2msg", "protobuf";
// anything else fails with UnsupportedEncoding carrying the encoding as given.
Result<std::unique_ptr<Decoder>> create_decoder(std::string_view schema_encoding,
                                                ByteView schema_data,
                                                std::string_view schema_name);

}  // namespace brindle
