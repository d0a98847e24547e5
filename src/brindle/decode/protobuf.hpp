// Protocol Buffers channels: the schema is a serialized FileDescriptorSet and
// the schema name the message's full type name. The type is resolved once;
// each payload is then flattened into the statistics map (booleans and numbers
// by dotted path). There is no event-level walker, so `decode_into` keeps the
// failing default.
#pragma once

#include <memory>
#include <string_view>

#include "brindle/decode/decoder.hpp"
#include "brindle/decode/schema/protobuf_schema.hpp"

namespace brindle {

class ProtobufDecoder final : public Decoder {
 public:
  // Builds the descriptor pool from `schema_data` (files may come in any
  // order) and resolves `schema_name`, with every "/" read as ".".
  static Result<std::unique_ptr<Decoder>> create(ByteView schema_data,
                                                 std::string_view schema_name);

  // The pool, its factory and the resolved type, immutable once built. Copies
  // of a decoder share it through the atomically counted reference.
  struct Resolved;

  // What `create` builds before it makes the decoder, with the same errors;
  // the event decoder of a channel starts from it too.
  static Result<std::shared_ptr<const Resolved>> resolve(ByteView schema_data,
                                                         std::string_view schema_name);

  Result<StatsMap> decode(ByteView payload) const override;

  // Full name of the resolved message type, e.g. "pkg.Point".
  std::string_view message_type() const;

  explicit ProtobufDecoder(std::shared_ptr<const Resolved> resolved)
      : resolved_(std::move(resolved)) {}

 private:
  std::shared_ptr<const Resolved> resolved_;
};

// The same channels as events: payloads parsed by libprotobuf and walked
// through reflection (wire/protobuf_walk.hpp) against a schema compiled from
// the descriptors (schema/protobuf_schema.hpp), so that one sink builds
// values or columns of them. Its statistics view is ProtobufDecoder's.
class ProtobufEventDecoder final : public Decoder {
 public:
  // The same construction, with the same errors, as ProtobufDecoder.
  static Result<std::unique_ptr<ProtobufEventDecoder>> create(ByteView schema_data,
                                                              std::string_view schema_name);

  Result<StatsMap> decode(ByteView payload) const override { return stats_.decode(payload); }
  // Fails with the statistics decoder's texts for payloads that do not
  // parse, and when the walk exceeds its work bound.
  Result<void> decode_into(ByteView payload, DecodeSink& sink) const override;
  const Schema* event_schema() const override { return &layout_->schema; }

  std::string_view message_type() const { return stats_.message_type(); }

  ProtobufEventDecoder(std::shared_ptr<const ProtobufDecoder::Resolved> resolved,
                       std::shared_ptr<const ProtobufLayout> layout);

 private:
  std::shared_ptr<const ProtobufDecoder::Resolved> resolved_;
  ProtobufDecoder stats_;
  // Points into the pool that `resolved_` keeps alive.
  std::shared_ptr<const ProtobufLayout> layout_;
};

}  // namespace brindle
