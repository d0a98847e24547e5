// The ROS 1 bag records a reader uses, parsed from their header fields and
// data. Each parser fails with a sentence saying what is wrong in the
// record; the caller adds where it lies. Fields a parser does not know are
// passed over (writers add some, such as a connection's callerid).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindle/error.hpp"
#include "recording/bag/format.hpp"

namespace recording::bag {

using brindle::Result;

// The fields of one record header that any record uses, lent from the
// header's bytes. `op` is -1 when the header has none.
struct Fields {
  int op = -1;
  ByteView conn, time, topic, compression, size, index_pos, conn_count, chunk_count, ver, count, chunk_pos,
      start_time, end_time;
};
// Reads `header` into `out`; returns nullptr or why it is malformed.
const char* read_fields(ByteView header, Fields& out);

// A record's framing: where its header and data lie, from its start.
struct Framing {
  std::uint32_t header_length = 0;
  std::uint32_t data_length = 0;
  std::uint64_t size() const { return std::uint64_t{8} + header_length + data_length; }
  std::uint64_t header_at() const { return 4; }
  std::uint64_t data_at() const { return std::uint64_t{8} + header_length; }
};

struct BagHeader {
  std::uint64_t index_pos = 0;
  std::uint32_t conn_count = 0;
  std::uint32_t chunk_count = 0;
};

struct ChunkHeader {
  std::string compression;  // "none", "bz2", "lz4" as written
  std::uint32_t size = 0;   // of its records, uncompressed
};

struct ConnectionRecord {
  std::uint32_t conn = 0;
  std::string topic;
  std::string type;
  std::string md5sum;
  std::vector<std::uint8_t> definition;
  // Fields of the data besides topic, type, md5sum and message_definition
  // (callerid, latching), as text.
  std::vector<std::pair<std::string, std::string>> extra;
};

struct MessageHeader {
  std::uint32_t conn = 0;
  std::uint64_t time = 0;  // nanoseconds
};

struct IndexDataHeader {
  std::uint32_t conn = 0;
  std::uint32_t count = 0;
};
// One entry of an index data record: time (8 bytes), offset in the chunk's
// records (4 bytes).
inline constexpr std::size_t kIndexEntry = 12;

struct ChunkInfoRecord {
  std::uint64_t chunk_pos = 0;
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;  // conn -> messages
};

Result<BagHeader> parse_bag_header(const Fields& f);
Result<ChunkHeader> parse_chunk_header(const Fields& f);
Result<ConnectionRecord> parse_connection(const Fields& f, ByteView data);
// PERF NOTE: called once per message; no allocation.
bool parse_message_header(const Fields& f, MessageHeader& out);
// Also checks that `data_length` holds its entries exactly.
Result<IndexDataHeader> parse_index_data(const Fields& f, std::uint64_t data_length);
Result<ChunkInfoRecord> parse_chunk_info(const Fields& f, ByteView data);

// An error of the reader: "ROS bag error: " then what and where.
brindle::DecodeError bag_error(std::string text);
// "the <record> at byte <offset>: <why>", the one shape located errors have.
brindle::DecodeError located(std::uint64_t offset, std::uint8_t op, std::string_view why);

}  // namespace recording::bag
