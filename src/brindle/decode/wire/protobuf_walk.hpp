// The Protocol Buffers event walker: a message parsed by libprotobuf, read
// through reflection field by field in declaration order, reported as the
// events every other walker reports, so that one sink builds values or
// columns of any channel.
//
//   singular scalar, enum     scalar (enums as Int)
//   string / bytes            string / bytes
//   message                   begin_struct(name) ... end_struct
//   repeated numeric, enum    one numeric_array of the field's elements
//   repeated bool             begin_seq, a scalar per element, end_seq
//   repeated string / bytes   begin_seq, a string / bytes per element, end_seq
//   repeated message          begin_seq, begin_struct("") ... end_struct per element, end_seq
//   map                       begin_map, then per entry its "key" and "value" events, end_map
//
// A field with presence that is not set delivers nothing; one without
// presence delivers its value, the default when the payload left it out, as
// proto3 readers see it. Elements carry empty paths and names; members of
// elements and map entries are joined under their field's path.
#pragma once

#include <cstdint>

#include "brindle/decode/schema/protobuf_schema.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "brindle/error.hpp"

namespace google::protobuf {
class Message;
}

namespace brindle {

// A parsed message of 1 million values from a few bytes would be possible
// without a bound: a type of thousands of fields without presence, in
// thousands of empty elements of two bytes each, delivers every field's
// default in each. Walking the fields of one structure costs one unit per
// field and each element one unit; a walk may spend this many units per
// payload byte (plus a margin of 4096 bytes' worth), far above what real
// messages need.
inline constexpr std::uint64_t kProtobufUnitsPerByte = 64;

// Walks `message` (a message of `layout`'s root type, parsed from
// `payload_size` bytes) into `sink`; the root itself opens no structure.
// Fails only when the walk would exceed its work bound; nothing is thrown
// here, but libprotobuf may throw std::bad_alloc through it.
Result<void> walk_protobuf(const ProtobufLayout& layout, const google::protobuf::Message& message,
                           std::uint64_t payload_size, DecodeSink& sink);

}  // namespace brindle
