/*
 * Maps a channel's schema encoding to a decoder. Schema-driven encodings parse the schema and pair
 * it with a wire walker in a LayeredDecoder: IDL and ROS 2 message definitions with CDR, ROS 1
 * definitions with the ROS 1 wire. JSON and Protocol Buffers get decoders of their own.
 * create_event_decoder swaps in the event-capable JSON and Protocol Buffers decoders and otherwise
 * defers to create_decoder.
 */
#include "brindle/decode/factory.hpp"

#include "brindle/decode/json.hpp"
#include "brindle/decode/protobuf.hpp"
#include "brindle/decode/schema/idl/idl_parser.hpp"
#include "brindle/decode/schema/ros_msg.hpp"
#include "brindle/decode/wire/cdr/cdr_wire.hpp"
#include "brindle/decode/wire/ros1.hpp"

namespace brindle {

namespace {

// Parses the schema with the given parser and pairs it with a fresh Wire; a parse failure is
// passed on as the error.
template <class Wire>
Result<std::unique_ptr<Decoder>> layered(const SchemaParser& parser, ByteView schema_data,
                                         std::string_view schema_name) {
  auto schema = parser.parse(schema_data, schema_name);
  if (!schema) return fail(std::move(schema.error()));
  return std::make_unique<LayeredDecoder>(std::move(*schema), std::make_unique<Wire>());
}

}  // namespace

Result<std::unique_ptr<Decoder>> create_decoder(std::string_view schema_encoding,
                                                ByteView schema_data,
                                                std::string_view schema_name) {
  if (schema_encoding == "json" || schema_encoding == "jsonschema") {
    return std::make_unique<JsonDecoder>();
  }
  if (schema_encoding == "omgidl" || schema_encoding == "ros2idl") {
    return layered<CdrWire>(IdlParser(), schema_data, schema_name);
  }
  if (schema_encoding == "ros1msg") {
    return layered<Ros1Wire>(RosMsgParser(false), schema_data, schema_name);
  }
  if (schema_encoding == "ros2msg") {
    // The same parser as for ros1msg but with the flag set, and read as CDR.
    return layered<CdrWire>(RosMsgParser(true), schema_data, schema_name);
  }
  if (schema_encoding == "protobuf") {
    return ProtobufDecoder::create(schema_data, schema_name);
  }
  return fail(DecodeError::unsupported_encoding(std::string(schema_encoding)));
}

Result<std::unique_ptr<Decoder>> create_event_decoder(std::string_view schema_encoding,
                                                      ByteView schema_data,
                                                      std::string_view schema_name) {
  if (schema_encoding == "protobuf") {
    auto made = ProtobufEventDecoder::create(schema_data, schema_name);
    if (!made) return fail(std::move(made.error()));
    return std::unique_ptr<Decoder>(std::move(*made));
  }
  // An empty encoding, a channel with no schema, is taken as JSON only here; create_decoder
  // rejects it as unsupported.
  if (schema_encoding == "json" || schema_encoding == "jsonschema" || schema_encoding.empty()) {
    auto made = JsonEventDecoder::create(schema_encoding, schema_data, schema_name);
    if (!made) return fail(std::move(made.error()));
    return std::unique_ptr<Decoder>(std::move(*made));
  }
  return create_decoder(schema_encoding, schema_data, schema_name);
}

}  // namespace brindle
