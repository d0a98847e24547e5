// The factory: the decoder for a channel, picked by its schema encoding.
// It sits above every decoder it builds (parsers, walkers, the protobuf and
// JSON decoders), which include only the interfaces in decoder.hpp.
#pragma once

#include <memory>
#include <string_view>

#include "brindle/decode/decoder.hpp"

namespace brindle {

// Builds the decoder for a channel. The encoding is compared byte for byte:
// "json", "jsonschema", "omgidl", "ros2idl", "ros1msg", "ros2msg", "protobuf";
// anything else fails with UnsupportedEncoding carrying the encoding as given.
Result<std::unique_ptr<Decoder>> create_decoder(std::string_view schema_encoding,
                                                ByteView schema_data,
                                                std::string_view schema_name);

// The decoder whose `decode_into` delivers every channel kind as events, for
// hosts that build values or columns of self-describing channels too:
// `create_decoder`'s, except that "protobuf" gets a ProtobufEventDecoder and
// "json", "jsonschema" and "" (a channel without a schema, which only JSON
// payloads can be) a JsonEventDecoder. `create_decoder` keeps the Protocol
// Buffers and JSON decoders that refuse materialisation.
Result<std::unique_ptr<Decoder>> create_event_decoder(std::string_view schema_encoding,
                                                      ByteView schema_data,
                                                      std::string_view schema_name);

}  // namespace brindle
