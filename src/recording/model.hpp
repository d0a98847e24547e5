// What every recording reader delivers, whatever the container: schemas,
// channels and messages. MCAP files, ROS 1 bags and rosbag2 storage all map
// onto this: a bag connection is a channel whose schema is its message
// definition.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brindle/decode/schema/model.hpp"
#include "brindle/error.hpp"

namespace recording {

using brindle::ByteView;
using brindle::Result;

struct Schema {
  std::uint32_t id = 0;
  std::string name;
  std::string encoding;
  std::vector<std::uint8_t> data;
  // Whether the recording holds the schema's text. A rosbag2 database may
  // name a type alone: its data is then empty, as a memberless type's is.
  bool stored = true;

  bool same_as(const Schema& o) const {
    return id == o.id && name == o.name && encoding == o.encoding && data == o.data;
  }
};

struct Channel {
  std::uint32_t id = 0;
  std::string topic;
  std::string message_encoding;
  std::uint32_t schema_id = 0;  // 0: none
  std::vector<std::pair<std::string, std::string>> metadata;
  // The schema, when the recording holds it (null for none, or for an id
  // that names no schema record).
  std::shared_ptr<const Schema> schema;

  // Two records of one channel agree on what decides how to read it;
  // metadata may be added to.
  bool same_as(const Channel& o) const {
    return id == o.id && topic == o.topic && message_encoding == o.message_encoding &&
           schema_id == o.schema_id;
  }
};

// One message, lent by a cursor until its next call.
struct MessageRef {
  const Channel* channel = nullptr;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
  ByteView data;
};

// What to read. Filters are applied before a message's payload is touched.
struct ReadOptions {
  std::optional<std::unordered_set<std::string>> topics;  // all if unset
  std::optional<std::uint64_t> start;                     // log time, inclusive
  std::optional<std::uint64_t> end;                       // log time, exclusive
  bool log_time_order = true;                             // else the order of the file
  // Only the blocks (chunks) starting at these offsets: a part of a
  // recording read by one worker. Unset: all.
  std::optional<std::vector<std::uint64_t>> blocks;

  // Per channel id, once asked: 0 not yet, 1 not wanted, 2 wanted. A cache
  // of the topic filter, kept with the options so that each cursor has its own.
  mutable std::vector<std::uint8_t> wanted_channels;

  bool wants_time(std::uint64_t t) const { return (!start || t >= *start) && (!end || t < *end); }
  bool overlaps(std::uint64_t first, std::uint64_t last) const {
    return (!start || last >= *start) && (!end || first < *end);
  }
};

// Bounds a reader keeps whatever a file says.
struct ReaderLimits {
  // The largest chunk it decompresses. Chunk buffers also grow only as
  // their data really yields bytes; this caps what one chunk may hold.
  std::uint64_t max_chunk_size = std::uint64_t{4} << 30;
};

// A part of a recording that could not be read: its messages are lost, the
// rest is read on.
struct BlockFailure {
  std::uint64_t offset = 0;
  std::uint64_t messages = 0;  // how many it held, when the index says (else 0)
  std::string text;            // the error's display
};

class MessageCursor {
 public:
  virtual ~MessageCursor() = default;
  // The next message into `out`: true, or false at the end. An error ends
  // one block (a damaged chunk, a cut): it is returned once, listed in
  // failures(), and the next call reads on with the blocks after it. An
  // error that leaves nothing to read on with (a cut in a file read front
  // to back) is returned again on every later call.
  virtual Result<bool> next(MessageRef& out) = 0;
  virtual const std::vector<BlockFailure>& failures() const = 0;
  // Whether every block was read: an error returned then is where the
  // recording broke off, and there is nothing after it.
  virtual bool exhausted() const = 0;
  // Whether a block's messages came out of log-time order (its index lied
  // about its times); false for file order.
  virtual bool order_broken() const = 0;
};

// A block of a recording the cursor reads as one: a chunk, or a run of
// records outside chunks. Its file range, its time range and, when known,
// the channels in it.
struct BlockInfo {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  std::uint64_t uncompressed_size = 0;
  std::string compression;
};

}  // namespace recording
