// The MCAP records a reader uses, parsed from their bodies. Text fields are
// checked to be UTF-8 (they become names and topics); every length is held
// against the body it lies in. Extra bytes at the end of a body are passed
// over: later versions of the format may append fields.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "brindle/error.hpp"
#include "recording/mcap/format.hpp"

namespace recording::mcap {

using brindle::Result;

struct HeaderRecord {
  std::string profile;
  std::string library;
};

struct FooterRecord {
  std::uint64_t summary_start = 0;
  std::uint64_t summary_offset_start = 0;
  std::uint32_t summary_crc = 0;
};

struct SchemaRecord {
  std::uint16_t id = 0;
  std::string name;
  std::string encoding;
  std::vector<std::uint8_t> data;
  friend bool operator==(const SchemaRecord&, const SchemaRecord&) = default;
};

struct ChannelRecord {
  std::uint16_t id = 0;
  std::uint16_t schema_id = 0;
  std::string topic;
  std::string message_encoding;
  std::vector<std::pair<std::string, std::string>> metadata;
  friend bool operator==(const ChannelRecord&, const ChannelRecord&) = default;
};

// A message record's fields, its payload lent from the body.
struct MessageView {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
  ByteView data;
};
inline constexpr std::size_t kMessageFixed = 2 + 4 + 8 + 8;

// A chunk record's header, its compressed records lent from the body.
struct ChunkView {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t uncompressed_crc = 0;
  std::string_view compression;
  ByteView records;
};
// The fixed fields before the compression name's bytes.
inline constexpr std::size_t kChunkFixed = 8 + 8 + 8 + 4 + 4;

struct ChunkIndexRecord {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t chunk_start_offset = 0;
  std::uint64_t chunk_length = 0;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> message_index_offsets;
  std::uint64_t message_index_length = 0;
  std::string compression;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
};

struct StatisticsRecord {
  std::uint64_t message_count = 0;
  std::uint16_t schema_count = 0;
  std::uint32_t channel_count = 0;
  std::uint32_t attachment_count = 0;
  std::uint32_t metadata_count = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> channel_message_counts;
};

// Each parser fails with a sentence saying what is wrong in the body; the
// caller adds where the record lies.
Result<HeaderRecord> parse_header(ByteView body);
Result<FooterRecord> parse_footer(ByteView body);
Result<SchemaRecord> parse_schema(ByteView body);
Result<ChannelRecord> parse_channel(ByteView body);
Result<MessageView> parse_message(ByteView body);
Result<ChunkView> parse_chunk(ByteView body);
Result<ChunkIndexRecord> parse_chunk_index(ByteView body);
Result<StatisticsRecord> parse_statistics(ByteView body);
// A message index's (log time, offset) entries.
Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> parse_message_index(ByteView body,
                                                                               std::uint16_t* channel);
// The data section CRC of a DataEnd record.
Result<std::uint32_t> parse_data_end(ByteView body);

// An error of the reader: "MCAP error: " then what and where.
brindle::DecodeError mcap_error(std::string text);
// "<what> at byte <offset>: <why>", the one shape every located error has.
brindle::DecodeError located(std::uint64_t offset, std::uint8_t opcode, std::string_view why);

}  // namespace recording::mcap
