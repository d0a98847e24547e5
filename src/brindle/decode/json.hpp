// JSON channels ("json", "jsonschema"): no schema is needed. Each payload is
// one JSON document whose booleans and numbers are flattened into the
// statistics map by dotted path. There is no event-level walker, so
// `decode_into` keeps the failing default.
#pragma once

#include <memory>
#include <string_view>

#include "brindle/decode/decoder.hpp"
#include "brindle/decode/schema/json_schema.hpp"

namespace brindle {

class JsonDecoder final : public Decoder {
 public:
  // Fails only when the payload is not exactly one well-formed UTF-8 JSON
  // document; the reader's message is then the whole error text.
  Result<StatsMap> decode(ByteView payload) const override;
};

// The same channels as events (wire/json_walk.hpp), for hosts that build
// values or columns of them: members typed by the channel's jsonschema
// where it types them (schema/json_schema.hpp), else each document's text
// as one member "json". Its statistics view is JsonDecoder's.
class JsonEventDecoder final : public Decoder {
 public:
  // Never fails: a schema that says nothing usable gives the text layout.
  static Result<std::unique_ptr<JsonEventDecoder>> create(std::string_view schema_encoding,
                                                          ByteView schema_data,
                                                          std::string_view schema_name);

  Result<StatsMap> decode(ByteView payload) const override { return JsonDecoder().decode(payload); }
  // Fails with the reader's message for a payload that is not one JSON
  // document, and names the member whose value the schema does not type so.
  Result<void> decode_into(ByteView payload, DecodeSink& sink) const override;
  const Schema* event_schema() const override { return &layout_.schema; }

  // Whether the members are typed by the schema (else the one text member).
  bool typed() const { return layout_.typed; }

  explicit JsonEventDecoder(JsonLayout layout) : layout_(std::move(layout)) {}

 private:
  JsonLayout layout_;
};

}  // namespace brindle
