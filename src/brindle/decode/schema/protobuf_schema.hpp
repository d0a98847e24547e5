// A Protocol Buffers message type as the schema model, for the event walker
// and for anything planned from a schema (columns, field paths): one
// structure per message type reached from the root (the root at index 0),
// one member per field in declaration order, named as in the .proto file.
//
//   double, float                  Float64, Float32
//   int32, sint32, sfixed32, enum  Int32 (enums travel as their numbers)
//   int64, sint64, sfixed64        Int64
//   uint32, fixed32                UInt32
//   uint64, fixed64                UInt64
//   bool, string                   Bool, String
//   bytes                          a sequence of UInt8 (delivered as bytes)
//   message, group                 the structure of its type
//   repeated T                     a sequence of T
//   map<K, V>                      a mapping of a "key"/"value" entry structure
//
// Beside the schema, one compact op per member tells the walker how to read
// the field through reflection: hot data apart from the schema's texts.
#pragma once

#include <cstdint>
#include <vector>

#include "brindle/decode/schema/model.hpp"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace brindle {

struct ProtobufOp {
  enum class Kind : std::uint8_t {
    Bool,
    Int32,
    Int64,
    UInt32,
    UInt64,
    Float,
    Double,
    Enum,
    String,
    Bytes,
    Message,
  };
  const google::protobuf::FieldDescriptor* field = nullptr;
  std::uint32_t target = 0;  // Message: the structure index of its type
  Kind kind = Kind::Bool;
  bool repeated = false;
  bool map = false;
  // The field says whether it is set (proto2 optional and required, proto3
  // optional, oneof members, messages): unset, it delivers nothing.
  // Without presence an unset field reads as its default.
  bool presence = false;
};

struct ProtobufLayout {
  Schema schema;
  // ops[s][i] reads member i of structure s.
  std::vector<std::vector<ProtobufOp>> ops;
};

// The layout of `root` and every type it reaches. Recursive types are
// representable (a structure refers to itself by index).
ProtobufLayout compile_protobuf(const google::protobuf::Descriptor* root);

}  // namespace brindle
