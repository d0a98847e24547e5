// What a resolved Protocol Buffers schema holds: the descriptor pool built
// from the FileDescriptorSet, the factory of its dynamic messages and the
// chosen type. Shared, immutable, by the statistics decoder and the event
// decoder of a channel; only the library's own sources include this.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <cstdint>

#include "brindle/decode/protobuf.hpp"

namespace brindle {

struct ProtobufDecoder::Resolved {
  // Declaration order is destruction order in reverse: the factory goes
  // before the pool it reads. The pool has no database behind it: every
  // file is built into it up front, each after the files it imports, so
  // libprotobuf never loads a file in the middle of building another (a
  // file using a type it does not import, from a file that imports it,
  // would otherwise have the pool build the two inside each other).
  google::protobuf::DescriptorPool pool;
  google::protobuf::DynamicMessageFactory factory{&pool};
  const google::protobuf::Descriptor* type = nullptr;
  const google::protobuf::Message* prototype = nullptr;
  // How many values one payload flattens to; the same for every payload.
  std::uint64_t leaves = 0;
};

}  // namespace brindle
