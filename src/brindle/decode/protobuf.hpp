// Protocol Buffers channels: the schema is a serialized FileDescriptorSet and
// the schema name the message's full type name. The type is resolved once;
// each payload is then flattened into the statistics map (booleans and numbers
// by dotted path). There is no event-level walker, so `decode_into` keeps the
// failing default.
#pragma once

#include <memory>
#include <string_view>

#include "brindle/decode/decoder.hpp"

namespace brindle {

class ProtobufDecoder final : public Decoder {
 public:
  // Builds the descriptor pool from `schema_data` (files may come in any
  // order) and resolves `schema_name`, with every "/" read as ".".
  static Result<std::unique_ptr<Decoder>> create(ByteView schema_data,
                                                 std::string_view schema_name);

  Result<StatsMap> decode(ByteView payload) const override;

  // Full name of the resolved message type, e.g. "pkg.Point".
  std::string_view message_type() const;

  // The pool, its factory and the resolved type, immutable once built. Copies
  // of a decoder share it through the atomically counted reference.
  struct Resolved;

  explicit ProtobufDecoder(std::shared_ptr<const Resolved> resolved)
      : resolved_(std::move(resolved)) {}

 private:
  std::shared_ptr<const Resolved> resolved_;
};

}  // namespace brindle
