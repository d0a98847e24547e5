/*
 * Parses the body of each MCAP record into the structs of records.hpp. Most parsers read every
 * field through a FieldReader first, test `r.ok()` once, and only then check the text for UTF-8
 * and copy views into owned strings. The message parser reads its fixed fields directly and lends
 * its payload from the body. Errors carry only what is wrong; `located` adds the record's name and
 * byte offset.
 */
#include "recording/mcap/records.hpp"

#include "brindle/text.hpp"

namespace recording::mcap {

namespace {

// The record kind is named in the sentence; where the record lies is added by the caller through
// `located`.
brindle::DecodeError short_body(std::string_view what) {
  return mcap_error(brindle::cat("its ", what, " fields run past the end of the record"));
}

bool utf8(std::string_view s) { return brindle::is_valid_utf8(s); }

// A map of string to string, prefixed by its length in bytes.
bool read_string_map(FieldReader& r, std::vector<std::pair<std::string, std::string>>& out) {
  // The map is one length-prefixed byte run, read through its own sub-reader, so a key or value
  // can never read past the map into the fields after it.
  const ByteView bytes = r.bytes32();
  if (!r.ok()) return false;
  FieldReader m(bytes);
  while (m.ok() && m.left() > 0) {
    const std::string_view key = m.string();
    const std::string_view value = m.string();
    // Any short string or non-UTF-8 text fails the whole map, but pairs already appended stay in
    // `out`; a zero-length map succeeds with no pairs.
    if (!m.ok() || !utf8(key) || !utf8(value)) return false;
    out.emplace_back(key, value);
  }
  return m.ok();
}

// A map of uint16 to uint64 (channel id -> offset or count).
bool read_id_map(FieldReader& r, std::vector<std::pair<std::uint16_t, std::uint64_t>>& out) {
  const ByteView bytes = r.bytes32();
  // Each entry is a 2-byte id followed by an 8-byte value, so the run must be a multiple of 10: 30
  // bytes give 3 entries, 25 bytes fail. Duplicate ids are kept as they come.
  if (!r.ok() || bytes.size() % 10 != 0) return false;
  out.reserve(bytes.size() / 10);
  for (std::size_t i = 0; i < bytes.size(); i += 10) out.emplace_back(le16(&bytes[i]), le64(&bytes[i + 2]));
  return true;
}

}  // namespace

// Unknown opcodes fall to "record", the value `located` tests to switch to a hex opcode instead.
std::string_view record_name(std::uint8_t opcode) {
  switch (opcode) {
    case kHeader: return "Header record";
    case kFooter: return "Footer record";
    case kSchema: return "Schema record";
    case kChannel: return "Channel record";
    case kMessage: return "Message record";
    case kChunk: return "Chunk record";
    case kMessageIndex: return "MessageIndex record";
    case kChunkIndex: return "ChunkIndex record";
    case kAttachment: return "Attachment record";
    case kAttachmentIndex: return "AttachmentIndex record";
    case kStatistics: return "Statistics record";
    case kMetadata: return "Metadata record";
    case kMetadataIndex: return "MetadataIndex record";
    case kSummaryOffset: return "SummaryOffset record";
    case kDataEnd: return "DataEnd record";
    default: return "record";
  }
}

brindle::DecodeError mcap_error(std::string text) {
  return {brindle::DecodeError::Kind::Mcap, std::move(text)};
}

brindle::DecodeError located(std::uint64_t offset, std::uint8_t opcode, std::string_view why) {
  std::string where(record_name(opcode));
  // For an unlisted opcode at byte 4096 the text becomes "record of opcode 0x<hex> at byte 4096:
  // <why>".
  if (where == "record") where = brindle::cat("record of opcode 0x", brindle::hex_byte(opcode));
  return mcap_error(brindle::cat(where, " at byte ", offset, ": ", why));
}

Result<HeaderRecord> parse_header(ByteView body) {
  FieldReader r(body);
  HeaderRecord h;
  h.profile = r.string();
  h.library = r.string();
  // Both strings are read before the single check, so either one running short gives the same
  // error.
  if (!r.ok()) return brindle::fail(short_body("header"));
  if (!utf8(h.profile) || !utf8(h.library)) return brindle::fail(mcap_error("its text is not UTF-8"));
  return h;
}

Result<FooterRecord> parse_footer(ByteView body) {
  FieldReader r(body);
  FooterRecord f;
  f.summary_start = r.u64();
  f.summary_offset_start = r.u64();
  f.summary_crc = r.u32();
  if (!r.ok()) return brindle::fail(short_body("footer"));
  return f;
}

Result<SchemaRecord> parse_schema(ByteView body) {
  FieldReader r(body);
  SchemaRecord s;
  s.id = r.u16();
  const std::string_view name = r.string();
  const std::string_view encoding = r.string();
  const ByteView data = r.bytes32();
  if (!r.ok()) return brindle::fail(short_body("schema"));
  if (!utf8(name) || !utf8(encoding)) return brindle::fail(mcap_error("its name or encoding is not UTF-8"));
  // Id 0 is rejected only after the length and UTF-8 checks, so a short body reports the shorter
  // fault first.
  if (s.id == 0) return brindle::fail(mcap_error("it has id 0, which stands for no schema"));
  s.name = name;
  s.encoding = encoding;
  // The schema data is copied out of the body, so the record outlives the buffer it was parsed
  // from.
  s.data.assign(data.begin(), data.end());
  return s;
}

Result<ChannelRecord> parse_channel(ByteView body) {
  FieldReader r(body);
  ChannelRecord c;
  c.id = r.u16();
  // A schema id of 0 is accepted here; it means the channel has no schema.
  c.schema_id = r.u16();
  const std::string_view topic = r.string();
  const std::string_view encoding = r.string();
  if (!r.ok()) return brindle::fail(short_body("channel"));
  if (!utf8(topic) || !utf8(encoding)) return brindle::fail(mcap_error("its topic or encoding is not UTF-8"));
  c.topic = topic;
  c.message_encoding = encoding;
  // Metadata is read after the text checks, so a bad topic is reported ahead of a damaged map.
  if (!read_string_map(r, c.metadata)) return brindle::fail(mcap_error("its metadata is damaged"));
  return c;
}

Result<MessageView> parse_message(ByteView body) {
  // The fixed part is 22 bytes: channel at 0, sequence at 2, log time at 6, publish time at 14. A
  // body of exactly 22 bytes gives an empty payload.
  if (body.size() < kMessageFixed) return brindle::fail(short_body("message"));
  MessageView m;
  const std::uint8_t* p = body.data();
  m.channel_id = le16(p);
  m.sequence = le32(p + 2);
  m.log_time = le64(p + 6);
  m.publish_time = le64(p + 14);
  // The payload is a view into `body`, valid only while that buffer lives.
  m.data = body.subspan(kMessageFixed);
  return m;
}

Result<ChunkView> parse_chunk(ByteView body) {
  FieldReader r(body);
  ChunkView c;
  c.message_start_time = r.u64();
  c.message_end_time = r.u64();
  c.uncompressed_size = r.u64();
  c.uncompressed_crc = r.u32();
  // Compression name and records are views into `body`; the records' length is a 64-bit prefix.
  c.compression = r.string();
  c.records = r.bytes64();
  if (!r.ok()) return brindle::fail(short_body("chunk"));
  return c;
}

Result<ChunkIndexRecord> parse_chunk_index(ByteView body) {
  FieldReader r(body);
  ChunkIndexRecord c;
  c.message_start_time = r.u64();
  c.message_end_time = r.u64();
  c.chunk_start_offset = r.u64();
  c.chunk_length = r.u64();
  // `read_id_map` checks `r.ok()` itself, so a body cut short before the map is reported as
  // damaged offsets rather than as a short body.
  if (!read_id_map(r, c.message_index_offsets)) return brindle::fail(mcap_error("its message index offsets are damaged"));
  c.message_index_length = r.u64();
  const std::string_view compression = r.string();
  c.compressed_size = r.u64();
  c.uncompressed_size = r.u64();
  if (!r.ok()) return brindle::fail(short_body("chunk index"));
  // The compression name is copied only once every field has been read.
  c.compression = compression;
  return c;
}

Result<StatisticsRecord> parse_statistics(ByteView body) {
  FieldReader r(body);
  StatisticsRecord s;
  s.message_count = r.u64();
  s.schema_count = r.u16();
  s.channel_count = r.u32();
  s.attachment_count = r.u32();
  s.metadata_count = r.u32();
  s.chunk_count = r.u32();
  s.message_start_time = r.u64();
  s.message_end_time = r.u64();
  if (!r.ok()) return brindle::fail(short_body("statistics"));
  // The per-channel counts come after the fixed fields are checked, so their damage has its own
  // message.
  if (!read_id_map(r, s.channel_message_counts)) return brindle::fail(mcap_error("its channel message counts are damaged"));
  return s;
}

Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> parse_message_index(ByteView body,
                                                                               std::uint16_t* channel) {
  FieldReader r(body);
  *channel = r.u16();
  const ByteView entries = r.bytes32();
  // Each entry is two 8-byte values, log time then offset, so the run must be a multiple of 16.
  if (!r.ok() || entries.size() % 16 != 0) return brindle::fail(short_body("message index"));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(entries.size() / 16);
  for (std::size_t i = 0; i < entries.size(); i += 16) out.emplace_back(le64(&entries[i]), le64(&entries[i + 8]));
  return out;
}

Result<std::uint32_t> parse_data_end(ByteView body) {
  FieldReader r(body);
  const std::uint32_t crc = r.u32();
  if (!r.ok()) return brindle::fail(short_body("data end"));
  return crc;
}

}  // namespace recording::mcap
