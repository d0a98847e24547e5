/*
 * Reads an MCAP file through a byte source. Opening checks the leading magic and Header record,
 * then looks for a footer at the file's end and, when it is sound, takes schemas, channels, chunk
 * indexes, statistics and counts of attachment and metadata indexes from the summary section.
 * Without chunk indexes, a front-to-back scan through a one-MiB window lists chunks and runs of
 * loose message records, checks the data section's CRC and notes where the file is cut. Message
 * reading turns chunks and runs into blocks filtered by the options, loads each block, collects
 * the positions of wanted messages, and message() decodes one entry from the loaded bytes. Schemas
 * and channels live in maps every path adds to: a repeat must match the first definition or the
 * reading fails, and channels met before their schema are linked when it arrives.
 */
#include "recording/mcap/reader.hpp"

#include <algorithm>
#include <cstring>

#include "brindle/text.hpp"
#include "recording/crc32.hpp"
#include "recording/decompress.hpp"

namespace recording::mcap {

using brindle::cat;

namespace {

// Values of Block::kind: load() opens a Chunk record for the first and reads a plain run of
// records for the second.
constexpr std::uint8_t kChunkBlock = 0;
constexpr std::uint8_t kLooseBlock = 1;
// Runs of records outside chunks are read back in pieces of about this much.
constexpr std::uint64_t kLooseRun = 4u << 20;
// Size of the scan's window; every read through it must fit, so larger schema and channel bodies
// are read on their own.
constexpr std::size_t kWindow = 1u << 20;

// MCAP names a chunk's compression by string, and the empty name means stored as is; any other
// name than the two below is an error.
brindle::Result<Compression> compression_of(std::string_view name) {
  if (name.empty()) return Compression::None;
  if (name == "zstd") return Compression::Zstd;
  if (name == "lz4") return Compression::Lz4;
  return brindle::fail(mcap_error(cat("its compression '", name, "' is not one MCAP readers know")));
}

// Rewraps a parse error with the record's byte offset and opcode, keeping only the error's text.
brindle::DecodeError at(std::uint64_t offset, std::uint8_t opcode, const brindle::DecodeError& why) {
  return located(offset, opcode, why.text);
}

// Reads a front-to-back pass: records in order, through a window, keeping
// a running CRC of every byte passed when asked to.
class Window {
 public:
  // With `crc` false, crc_to() does nothing and crc() stays 0.
  Window(const ByteSource& source, bool crc) : source_(source), crc_on_(crc) {}

  // Must run before at(), which reads into this buffer.
  brindle::Result<void> init() {
    auto made = Buffer::allocate(kWindow, "reading the file");
    if (!made) return brindle::fail(made.error());
    buffer_ = std::move(*made);
    return {};
  }

  // The bytes [offset, offset + n), n <= kWindow, inside the source.
  brindle::Result<const std::uint8_t*> at(std::uint64_t offset, std::size_t n) {
    // A range not wholly inside the current window refills it starting exactly at `offset`, up to
    // kWindow bytes or what is left of the source (a 3 MiB source read at 2.5 MiB gets a 0.5 MiB
    // window). The caller keeps n <= kWindow and the range inside the source, so the refilled
    // window covers it.
    if (offset < base_ || offset + n > base_ + length_) {
      base_ = offset;
      length_ = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, source_.size() - offset));
      auto read = source_.read(base_, {buffer_.data(), length_});
      if (!read) return brindle::fail(read.error());
    }
    // The pointer holds only until the next refill.
    return buffer_.data() + (offset - base_);
  }

  // Adds [crc_to, target) to the running CRC.
  brindle::Result<void> crc_to(std::uint64_t target) {
    // crc_to_ starts at 0, so the CRC covers the file from its first byte, magic included.
    if (!crc_on_) return {};
    while (crc_to_ < target) {
      // The part of the pending range inside the window is hashed at once. Example: window [0, 1
      // MiB), target 1.5 MiB: the first pass hashes 1 MiB, the refill below moves the window to 1
      // MiB, and the next pass hashes the remaining 0.5 MiB.
      if (crc_to_ >= base_ && crc_to_ < base_ + length_) {
        const std::uint64_t end = std::min<std::uint64_t>(target, base_ + length_);
        crc_ = crc32({buffer_.data() + (crc_to_ - base_), static_cast<std::size_t>(end - crc_to_)}, crc_);
        crc_to_ = end;
        continue;
      }
      // Refilling moves the window, so callers read through at() again afterwards rather than keep
      // an older pointer.
      auto here = at(crc_to_, static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, target - crc_to_)));
      if (!here) return brindle::fail(here.error());
    }
    return {};
  }

  std::uint32_t crc() const { return crc_; }

 private:
  // Held by reference: the source must outlive the window.
  const ByteSource& source_;
  Buffer buffer_;
  std::uint64_t base_ = 0;
  std::size_t length_ = 0;
  bool crc_on_;
  std::uint32_t crc_ = 0;
  // End of the bytes already added to crc_.
  std::uint64_t crc_to_ = 0;
};

}  // namespace

// ------------------------------------------------------------------ opening

Result<std::unique_ptr<McapReader>> McapReader::open(std::shared_ptr<const ByteSource> source, ReaderLimits limits) {
  std::unique_ptr<McapReader> reader(new McapReader(std::move(source)));
  reader->limits_ = limits;
  const std::uint64_t size = reader->source_->size();
  // Room for the magic and the first record's header, 17 bytes.
  std::uint8_t head[kMagicSize + kRecordHeader];
  if (size < kMagicSize) {
    return brindle::fail(mcap_error(cat("not an MCAP file: it holds ", size, " bytes, fewer than the MCAP magic")));
  }
  // A file of 8 to 16 bytes is read whole, so its magic is checked before it is refused as too
  // short for a Header.
  auto read = reader->source_->read(0, {head, std::min<std::uint64_t>(size, sizeof head)});
  if (!read) return brindle::fail(read.error());
  if (std::memcmp(head, kMagic, kMagicSize) != 0) {
    return brindle::fail(mcap_error("not an MCAP file (it does not start with the MCAP magic bytes)"));
  }
  if (size < kMagicSize + kRecordHeader) {
    return brindle::fail(mcap_error(cat("the file breaks off at byte ", size, ", before its Header record ends")));
  }
  const std::uint8_t opcode = head[kMagicSize];
  const std::uint64_t length = le64(head + kMagicSize + 1);
  if (opcode != kHeader) {
    return brindle::fail(mcap_error(cat("the record at byte 8 is not a Header record (opcode 0x",
                                        brindle::hex_byte(opcode), ")")));
  }
  // Written as a subtraction, which cannot underflow here since the file holds at least 17 bytes.
  if (length > size - kMagicSize - kRecordHeader) {
    return brindle::fail(located(kMagicSize, kHeader, cat("it says it holds ", length, " bytes, the file ",
                                                          size - kMagicSize - kRecordHeader, " after it")));
  }
  Buffer body;
  auto got = reader->read_range(kMagicSize + kRecordHeader, length, body, "the Header record");
  if (!got) return brindle::fail(got.error());
  auto header = parse_header(body.view());
  if (!header) return brindle::fail(at(kMagicSize, kHeader, header.error()));
  reader->header_ = std::move(*header);
  // The data section starts right after the Header; data_end_ is the file's end until
  // read_summary() narrows it to the footer or the summary.
  reader->data_start_ = kMagicSize + kRecordHeader + length;
  reader->data_end_ = size;
  // Fails only on read errors or conflicting schema or channel definitions; other summary problems
  // are noted in summary_problem_ and reading falls back to the data section.
  auto summary = reader->read_summary();
  if (!summary) return brindle::fail(summary.error());
  Summary& s = reader->summary_;
  s.format = "mcap";
  s.profile = reader->header_.profile;
  s.library = reader->header_.library;
  s.attachments = reader->attachments_;
  s.metadata = reader->metadata_;
  // Start and end times are taken only when the statistics count messages, so a file without
  // messages keeps the summary's default times.
  if (const auto& stats = reader->statistics_) {
    s.message_count = stats->message_count;
    if (stats->message_count != 0) {
      s.start_time = stats->message_start_time;
      s.end_time = stats->message_end_time;
    }
    for (const auto& [id, n] : stats->channel_message_counts) s.channel_message_counts.emplace_back(id, n);
  }
  return reader;
}

Result<void> McapReader::read_range(std::uint64_t offset, std::uint64_t length, Buffer& out,
                                    std::string_view what) {
  // Two comparisons instead of offset + length, which could overflow; `out` is resized to `length`
  // before the read fills it.
  if (offset > source_->size() || length > source_->size() - offset) {
    return brindle::fail(mcap_error(cat(what, " at byte ", offset, " runs past the end of the file")));
  }
  auto made = out.reset(length, what);
  if (!made) return made;
  return source_->read(offset, out.span());
}

Result<void> McapReader::read_summary() {
  const std::uint64_t size = source_->size();
  // No room for a footer and the closing magic after the Header: there is no summary, and no
  // problem is noted.
  if (size < data_start_ + kTailSize) return {};  // no room for a footer: a file cut short
  std::uint8_t tail[kTailSize];
  auto read = source_->read(size - kTailSize, {tail, kTailSize});
  if (!read) return brindle::fail(read.error());
  // Without the closing magic the file is taken as cut short, and data_end_ stays at its size.
  if (std::memcmp(tail + kFooterRecordSize, kMagic, kMagicSize) != 0) return {};  // cut short
  const std::uint64_t footer_offset = size - kTailSize;
  // The Footer's body must be exactly its two offsets and CRC, 20 bytes.
  if (tail[0] != kFooter || le64(tail + 1) != kFooterRecordSize - kRecordHeader) {
    summary_problem_ = "the file ends in the MCAP magic without a Footer record before it";
    return {};
  }
  auto footer = parse_footer({tail + kRecordHeader, kFooterRecordSize - kRecordHeader});
  // A footer that does not parse leaves data_end_ at the file's end, without a note.
  if (!footer) return {};
  // The footer is no part of the data from here on, even when the summary is refused below.
  data_end_ = footer_offset;
  if (footer->summary_start == 0) return {};  // written without a summary
  if (footer->summary_start < data_start_ || footer->summary_start > footer_offset) {
    summary_problem_ = cat("the Footer places the summary at byte ", footer->summary_start,
                           ", outside the file's data");
    return {};
  }
  Buffer summary;
  // The summary and the footer fields its CRC covers.
  const std::uint64_t covered = footer_offset + kRecordHeader + 16 - footer->summary_start;
  auto got = read_range(footer->summary_start, covered, summary, "the summary section");
  if (!got) return brindle::fail(got.error());
  // A stored CRC of 0 skips the check.
  if (footer->summary_crc != 0 && crc32(summary.view()) != footer->summary_crc) {
    summary_problem_ = "the summary section's CRC does not match";
    return {};
  }
  // Schemas and channels the summary repeats; conflicts between them are the
  // file's fault and stop the reading.
  std::vector<ChunkInfo> chunks;
  std::optional<StatisticsRecord> statistics;
  std::uint64_t attachments = 0, metadata = 0;
  const std::uint8_t* p = summary.data();
  // Records are parsed only up to the footer; the 25 extra bytes read for the CRC are not parsed
  // as records.
  const std::uint64_t end = footer_offset - footer->summary_start;
  std::uint64_t pos = 0;
  std::string problem;
  // The first problem stops the walk; what was taken before it stays.
  while (pos < end && problem.empty()) {
    const std::uint64_t offset = footer->summary_start + pos;
    if (end - pos < kRecordHeader) {
      problem = cat("the summary breaks off inside a record header at byte ", offset);
      break;
    }
    const std::uint8_t opcode = p[pos];
    const std::uint64_t length = le64(p + pos + 1);
    // end - pos >= 9 here, so the subtraction cannot underflow.
    if (length > end - pos - kRecordHeader) {
      problem = located(offset, opcode, "it runs past the summary section").text;
      break;
    }
    const ByteView body(p + pos + kRecordHeader, static_cast<std::size_t>(length));
    switch (opcode) {
      case kHeader:
      case kFooter:
      case kMessage:
      case kChunk:
      case kMessageIndex:
      case kAttachment:
      case kMetadata:
      case kDataEnd:
        // Records of the data section: the footer points at the wrong place.
        problem = located(offset, opcode, "the footer places the summary where the data section still runs").text;
        break;
      case kSchema: {
        auto schema = parse_schema(body);
        if (!schema) {
          problem = at(offset, opcode, schema.error()).text;
          break;
        }
        auto added = add_schema(std::move(*schema), offset);
        // A conflicting definition fails the whole open, unlike a record that does not parse,
        // which only ends the walk.
        if (!added) return added;
        break;
      }
      case kChannel: {
        auto channel = parse_channel(body);
        if (!channel) {
          problem = at(offset, opcode, channel.error()).text;
          break;
        }
        auto added = add_channel(std::move(*channel), offset);
        if (!added) return added;
        break;
      }
      case kChunkIndex: {
        auto index = parse_chunk_index(body);
        if (!index) {
          problem = at(offset, opcode, index.error()).text;
          break;
        }
        // Trusted only when it points at a chunk-sized range inside the
        // data section and its times are in order.
        const std::uint64_t data_end = footer->summary_start;
        // The range must start inside the data section, end before the summary, and be long enough
        // for a record header, the chunk's fixed fields and eight more bytes.
        const bool inside = index->chunk_start_offset >= data_start_ &&
                            index->chunk_start_offset <= data_end &&
                            index->chunk_length <= data_end - index->chunk_start_offset &&
                            index->chunk_length >= kRecordHeader + kChunkFixed + 8;
        if (!inside || index->message_start_time > index->message_end_time) {
          problem = located(offset, opcode, cat("it points at bytes ", index->chunk_start_offset, "+",
                                                index->chunk_length, ", which hold no chunk"))
                        .text;
          break;
        }
        ChunkInfo c;
        c.offset = index->chunk_start_offset;
        c.length = index->chunk_length;
        c.start_time = index->message_start_time;
        c.end_time = index->message_end_time;
        c.compressed_size = index->compressed_size;
        c.uncompressed_size = index->uncompressed_size;
        c.compression = index->compression;
        c.message_indexes = std::move(index->message_index_offsets);
        chunks.push_back(std::move(c));
        break;
      }
      case kStatistics: {
        auto stats = parse_statistics(body);
        // A statistics record that does not parse is ignored; a later one replaces an earlier one.
        if (stats) statistics = std::move(*stats);
        break;
      }
      case kAttachmentIndex: ++attachments; break;
      case kMetadataIndex: ++metadata; break;
      // Other records, such as Summary Offset records, are passed over.
      default: break;
    }
    pos += kRecordHeader + length;
  }
  // Statistics and index counts are kept even when a problem follows.
  statistics_ = std::move(statistics);
  attachments_ = attachments;
  metadata_ = metadata;
  if (!problem.empty()) {
    // What it said of schemas and channels stays (a record the data section
    // repeats differently is refused when met); its chunk indexes do not,
    // and the data section is read up to the footer.
    summary_problem_ = problem;
    return {};
  }
  // Only a sound summary moves the data's end back to the summary's start.
  data_end_ = footer->summary_start;
  // Sorted by offset, which the overlap check below and the binary searches of indexed_counts()
  // and load() need. Example: a chunk at 100 of length 50 and the next at 140 overlap at byte 140,
  // and every index is dropped.
  std::sort(chunks.begin(), chunks.end(), [](const ChunkInfo& a, const ChunkInfo& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    if (chunks[i].offset < chunks[i - 1].offset + chunks[i - 1].length) {
      summary_problem_ = cat("its chunk indexes overlap at byte ", chunks[i].offset);
      return {};
    }
  }
  chunks_ = std::move(chunks);
  // A sound summary without chunk indexes leaves indexed_ false, so prepare() scans the data
  // section.
  indexed_ = !chunks_.empty();
  return {};
}

// ------------------------------------------------------------------ schemas and channels

Result<void> McapReader::add_schema(SchemaRecord record, std::uint64_t offset) {
  // A repeat of the same id with equal name, encoding and data is accepted and the first copy
  // kept; any difference fails, naming both offsets.
  auto found = schemas_.find(record.id);
  if (found != schemas_.end()) {
    const Schema& known = *found->second.first;
    if (known.name == record.name && known.encoding == record.encoding && known.data == record.data) return {};
    return brindle::fail(mcap_error(cat("schema ", record.id, " is defined twice, differently: '", known.name,
                                        "' (", known.encoding, ") at byte ", found->second.second, " and '",
                                        record.name, "' (", record.encoding, ") at byte ", offset)));
  }
  auto schema = std::make_shared<Schema>();
  schema->id = record.id;
  schema->name = std::move(record.name);
  schema->encoding = std::move(record.encoding);
  schema->data = std::move(record.data);
  // Channels read before their schema (a summary may list them first) get it now.
  for (auto& [id, known] : channels_) {
    if (known.channel->schema_id == schema->id && !known.channel->schema) known.channel->schema = schema;
  }
  const std::uint32_t id = schema->id;
  // The offset is kept for the error message of a later conflicting definition.
  schemas_.emplace(id, std::make_pair(std::move(schema), offset));
  return {};
}

Result<void> McapReader::add_channel(ChannelRecord record, std::uint64_t offset) {
  auto found = channels_.find(record.id);
  if (found != channels_.end()) {
    const Channel& known = *found->second.channel;
    // Metadata are not compared: a repeat differing only in them is accepted and the first
    // definition stays.
    if (known.topic == record.topic && known.message_encoding == record.message_encoding &&
        known.schema_id == record.schema_id) {
      return {};
    }
    return brindle::fail(mcap_error(cat("channel ", record.id, " is defined twice, differently: topic '",
                                        known.topic, "' (schema ", known.schema_id, ") at byte ",
                                        found->second.offset, " and topic '", record.topic, "' (schema ",
                                        record.schema_id, ") at byte ", offset)));
  }
  auto channel = std::make_shared<Channel>();
  channel->id = record.id;
  channel->topic = std::move(record.topic);
  channel->message_encoding = std::move(record.message_encoding);
  channel->schema_id = record.schema_id;
  channel->metadata = std::move(record.metadata);
  // A schema not yet known is linked later by add_schema().
  if (auto schema = schemas_.find(channel->schema_id); schema != schemas_.end()) {
    channel->schema = schema->second.first;
  }
  const std::uint32_t id = channel->id;
  channels_.emplace(id, Known{std::move(channel), offset});
  return {};
}

std::vector<const Channel*> McapReader::channels() const {
  std::vector<const Channel*> out;
  out.reserve(channels_.size());
  for (const auto& [id, known] : channels_) out.push_back(known.channel.get());
  // Sorted by id, so the order does not depend on the map's.
  std::sort(out.begin(), out.end(), [](const Channel* a, const Channel* b) { return a->id < b->id; });
  return out;
}

std::vector<const Schema*> McapReader::schemas() const {
  std::vector<const Schema*> out;
  out.reserve(schemas_.size());
  for (const auto& [id, known] : schemas_) out.push_back(known.first.get());
  std::sort(out.begin(), out.end(), [](const Schema* a, const Schema* b) { return a->id < b->id; });
  return out;
}

const Channel* McapReader::find_channel(std::uint16_t id, std::uint64_t block_offset) {
  auto found = channels_.find(id);
  if (found != channels_.end()) return found->second.channel.get();
  // A channel's record comes before its first message in the file: outside
  // chunks (a summary may lack it), or in an earlier chunk that reading in
  // log-time order has not opened yet.
  if (!records_scanned_ && !scanned_) {
    auto scanned = scan(true);
    (void)scanned;  // a damaged data section just leaves the channel unknown
    found = channels_.find(id);
    if (found != channels_.end()) return found->second.channel.get();
  }
  // chunks_ may have grown since the last call; new entries start unread.
  chunk_records_read_.resize(chunks_.size(), false);
  // chunks_ is sorted by offset, so the loop stops at the first chunk at or after the block; a
  // chunk block's own chunk is therefore not opened here.
  for (std::size_t i = 0; i < chunks_.size() && chunks_[i].offset < block_offset; ++i) {
    if (chunk_records_read_[i]) continue;
    auto read = register_chunk_records(i);
    (void)read;  // a damaged chunk is reported when its own turn comes
    found = channels_.find(id);
    if (found != channels_.end()) return found->second.channel.get();
  }
  return nullptr;
}

Result<void> McapReader::register_chunk_records(std::size_t i) {
  // Marked before opening, so a damaged chunk is not retried by later lookups.
  chunk_records_read_[i] = true;
  Buffer raw, out;
  auto records = open_chunk(chunks_[i].offset, chunks_[i].length, raw, out);
  if (!records) return brindle::fail(records.error());
  const std::uint8_t* p = records->data();
  const std::uint64_t size = records->size();
  // Walks the chunk's records, stopping silently at one that runs past them; records that do not
  // parse are skipped, and only a conflicting definition is returned.
  for (std::uint64_t pos = 0; size - pos >= kRecordHeader;) {
    const std::uint8_t opcode = p[pos];
    const std::uint64_t length = le64(p + pos + 1);
    if (length > size - pos - kRecordHeader) break;
    const ByteView body(p + pos + kRecordHeader, static_cast<std::size_t>(length));
    if (opcode == kSchema) {
      if (auto schema = parse_schema(body)) {
        // The chunk's offset stands for the record's in later conflict messages.
        auto added = add_schema(std::move(*schema), chunks_[i].offset);
        if (!added) return added;
      }
    } else if (opcode == kChannel) {
      if (auto channel = parse_channel(body)) {
        auto added = add_channel(std::move(*channel), chunks_[i].offset);
        if (!added) return added;
      }
    }
    pos += kRecordHeader + length;
  }
  return {};
}

bool McapReader::wanted(const Channel& channel, const ReadOptions& options) {
  if (!options.topics) return true;
  // A 65536-entry table cached in the options: 0 not yet decided, 1 unwanted, 2 wanted. Keying by
  // id alone holds because add_channel() refuses a second topic for an id.
  if (options.wanted_channels.empty()) options.wanted_channels.assign(1u << 16, 0);
  std::uint8_t& w = options.wanted_channels[channel.id & 0xFFFF];
  if (w == 0) w = options.topics->contains(channel.topic) ? 2 : 1;
  return w == 2;
}

// ------------------------------------------------------------------ front to back

Result<void> McapReader::prepare() {
  // Nothing to do when the summary gave chunk indexes or a full scan has run; otherwise the scan
  // runs once.
  if (indexed_ || scanned_) return {};
  return scan(false);
}

Result<void> McapReader::discover() {
  auto prepared = prepare();
  if (!prepared) return prepared;
  // A sound summary lists the channels, unless its chunk indexes name
  // channels it lacks, its statistics count more than it lists, or neither
  // tells (no statistics, chunk indexes without message indexes).
  if (indexed_) {
    bool complete = true;
    bool unlisted = false;
    for (const ChunkInfo& c : chunks_) {
      // Any chunk without message indexes leaves its channels unknown.
      unlisted = unlisted || c.message_indexes.empty();
      for (const auto& [id, at] : c.message_indexes) complete = complete && channels_.contains(id);
    }
    // With statistics, the channel count must not exceed the channels known; without them, every
    // chunk must name its channels by message indexes.
    if (statistics_) complete = complete && statistics_->channel_count <= channels_.size();
    else complete = complete && !unlisted;
    // Every channel with a nonzero schema id must have its schema.
    for (const auto& [id, known] : channels_) {
      complete = complete && (known.channel->schema_id == 0 || known.channel->schema != nullptr);
    }
    if (complete) return {};
  }
  // Otherwise the records outside chunks are scanned, then every chunk not yet opened is read for
  // its schema and channel records.
  if (!scanned_ && !records_scanned_) {
    auto scanned = scan(true);
    (void)scanned;  // a damaged data section is reported when read
  }
  chunk_records_read_.resize(chunks_.size(), false);
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    if (chunk_records_read_[i]) continue;
    auto read = register_chunk_records(i);
    // Only a conflicting definition stops discovery, matched by the text add_schema() and
    // add_channel() put in their errors; changing that text changes this test. Other chunk errors
    // surface when the chunk is read.
    if (!read && read.error().kind == brindle::DecodeError::Kind::Mcap &&
        read.error().text.find("defined twice") != std::string::npos) {
      return read;
    }
  }
  return {};
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> McapReader::indexed_counts(std::uint64_t offset,
                                                                                const ReadOptions& options) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), offset,
                             [](const ChunkInfo& c, std::uint64_t at) { return c.offset < at; });
  // An offset that starts no listed chunk yields no counts.
  if (it == chunks_.end() || it->offset != offset) return out;
  Buffer body;
  for (const auto& [id, index_offset] : it->message_indexes) {
    std::uint8_t head[kRecordHeader];
    // A message index that is out of range, unreadable, not a Message Index record or unparsable
    // is passed over silently.
    if (index_offset > data_end_ || data_end_ - index_offset < kRecordHeader) continue;
    if (!source_->read(index_offset, {head, kRecordHeader})) continue;
    const std::uint64_t length = le64(head + 1);
    if (head[0] != kMessageIndex || length > data_end_ - index_offset - kRecordHeader) continue;
    if (!read_range(index_offset + kRecordHeader, length, body, "a message index")) continue;
    std::uint16_t channel = 0;
    auto entries = parse_message_index(body.view(), &channel);
    if (!entries) continue;
    std::uint64_t n = 0;
    // Counts only entries whose time the options want; the channel id comes from the index record
    // itself.
    for (const auto& [time, at] : *entries) n += options.wants_time(time) ? 1 : 0;
    out.emplace_back(channel, n);
  }
  return out;
}

Result<void> McapReader::scan(bool records_only) {
  // Set before the scan, so a scan that fails is not retried.
  if (records_only) records_scanned_ = true;
  else scanned_ = true;
  // Only a full scan keeps a CRC.
  Window window(*source_, !records_only);
  auto ready = window.init();
  if (!ready) return ready;
  std::vector<ChunkInfo> chunks;
  std::vector<Block> loose;
  std::uint64_t off = data_start_;
  const std::uint64_t limit = data_end_;
  bool ended = false;  // a DataEnd or Footer record was reached
  // A records-only scan ends quietly where the data section breaks; only a full scan records where
  // the file is cut.
  auto stop = [&](brindle::DecodeError error) {
    if (!records_only) cut_ = std::move(error);
  };
  while (off < limit) {
    if (limit - off < kRecordHeader) {
      stop(mcap_error(cat("the file breaks off at byte ", limit, ", inside the header of a record at byte ", off)));
      break;
    }
    // The CRC is brought up to each record's start before its header is read, so at a DataEnd
    // record it covers every byte before it.
    auto crc = window.crc_to(off);
    if (!crc) return crc;
    auto head = window.at(off, kRecordHeader);
    if (!head) return brindle::fail(head.error());
    const std::uint8_t opcode = (*head)[0];
    const std::uint64_t length = le64(*head + 1);
    // Opcode 0 never starts a record: zeros here mean damage.
    if (opcode == 0) {
      stop(located(off, opcode, "it is not a record: the data section is damaged here"));
      break;
    }
    if (length > limit - off - kRecordHeader) {
      stop(located(off, opcode, cat("it is cut short: it says ", length, " bytes, the file holds ",
                                    limit - off - kRecordHeader, " after its header")));
      break;
    }
    const std::uint64_t body = off + kRecordHeader;
    if (opcode == kDataEnd || opcode == kFooter) {
      ended = true;
      // A DataEnd body must hold at least its 4-byte CRC.
      if (opcode == kDataEnd && length < 4) {
        stop(located(off, opcode, "it is shorter than its CRC field"));
        break;
      }
      if (opcode == kDataEnd && !records_only) {
        auto crc_bytes = window.at(body, 4);
        if (!crc_bytes) return brindle::fail(crc_bytes.error());
        const std::uint32_t stated = le32(*crc_bytes);
        // A stated CRC of 0 skips the check; a mismatch is noted as the cut, though everything
        // scanned stays usable.
        if (stated != 0 && stated != window.crc()) {
          cut_ = mcap_error("the data section's CRC does not match: some of its bytes are damaged");
        }
      }
      break;
    }
    if (opcode == kSchema || opcode == kChannel) {
      Buffer own;
      ByteView view;
      // Bodies that fit the window are read through it; larger ones get a buffer of their own.
      if (length <= kWindow) {
        auto bytes = window.at(body, static_cast<std::size_t>(length));
        if (!bytes) return brindle::fail(bytes.error());
        view = ByteView(*bytes, static_cast<std::size_t>(length));
      } else {
        auto got = read_range(body, length, own, record_name(opcode));
        if (!got) return got;
        view = own.view();
      }
      Result<void> added;
      if (opcode == kSchema) {
        auto schema = parse_schema(view);
        added = schema ? add_schema(std::move(*schema), off) : brindle::fail(at(off, opcode, schema.error()));
      } else {
        auto channel = parse_channel(view);
        added = channel ? add_channel(std::move(*channel), off) : brindle::fail(at(off, opcode, channel.error()));
      }
      if (!added) {
        // In a records-only scan a conflicting definition is returned; a full scan notes it as the
        // cut and keeps what it found before.
        if (records_only) return added;
        stop(added.error());
        break;
      }
    } else if (opcode == kMessage && !records_only) {
      if (length < kMessageFixed) {
        stop(located(off, opcode, "it is shorter than a message's fixed fields"));
        break;
      }
      auto fixed = window.at(body, kMessageFixed);
      if (!fixed) return brindle::fail(fixed.error());
      // The channel id is at byte 0 of a Message body and its log time at byte 6.
      const std::uint16_t channel = le16(*fixed);
      const std::uint64_t time = le64(*fixed + 6);
      // A run is contiguous message records, cut every few MiB.
      if (loose.empty() || off - loose.back().offset > kLooseRun ||
          loose.back().offset + loose.back().length != off) {
        Block run;
        run.offset = off;
        run.start_time = run.end_time = time;
        run.kind = kLooseBlock;
        loose.push_back(run);
      }
      Block& run = loose.back();
      run.length = off + kRecordHeader + length - run.offset;
      run.start_time = std::min(run.start_time, time);
      run.end_time = std::max(run.end_time, time);
      ++run.messages;
      // Each channel is listed once per run.
      if (std::find(run.channels.begin(), run.channels.end(), channel) == run.channels.end()) {
        run.channels.push_back(channel);
      }
    } else if (opcode == kChunk && !records_only) {
      // The chunk's header fields, up to the length of its records.
      const std::size_t fixed = static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunkFixed));
      auto bytes = window.at(body, fixed);
      if (!bytes) return brindle::fail(bytes.error());
      if (length < kChunkFixed) {
        stop(located(off, opcode, "it is shorter than a chunk's fixed fields"));
        break;
      }
      ChunkInfo c;
      c.offset = off;
      c.length = kRecordHeader + length;
      // Fixed fields by offset: start time at 0, end time at 8, uncompressed size at 16,
      // compression name length at 28.
      c.start_time = le64(*bytes);
      c.end_time = le64(*bytes + 8);
      c.uncompressed_size = le64(*bytes + 16);
      const std::uint32_t name_length = le32(*bytes + 28);
      // The name must fit and leave 8 bytes for the records' size; the cap of 256 also keeps the
      // window read below small.
      if (name_length > length - kChunkFixed || length - kChunkFixed - name_length < 8 || name_length > 256) {
        stop(located(off, opcode, "its compression name runs past the record"));
        break;
      }
      auto name = window.at(body + kChunkFixed, name_length + 8);
      if (!name) return brindle::fail(name.error());
      c.compression.assign(reinterpret_cast<const char*>(*name), name_length);
      c.compressed_size = le64(*name + name_length);
      if (c.compressed_size > length - kChunkFixed - name_length - 8) {
        stop(located(off, opcode, cat("its records say ", c.compressed_size, " bytes, more than the record holds")));
        break;
      }
      // Reversed times are swapped rather than refused.
      if (c.start_time > c.end_time) std::swap(c.start_time, c.end_time);
      chunks.push_back(std::move(c));
    } else if (opcode == kMessageIndex && !records_only) {
      // The message indexes after a chunk name its channels.
      if (!chunks.empty() && length >= 2) {
        auto id = window.at(body, 2);
        if (!id) return brindle::fail(id.error());
        chunks.back().message_indexes.emplace_back(le16(*id), off);
      }
    }
    off += kRecordHeader + length;
  }
  if (!records_only) {
    // No cut found, every record whole up to the limit, no DataEnd or Footer met, and the limit is
    // the file's size, so no footer was found when opening.
    if (!cut_ && off >= limit && !ended && limit == source_->size()) {
      // Every record is whole, but the file lacks its end: a recorder that
      // stopped between two records.
      cut_ = mcap_error(cat("the file ends at byte ", limit, " without a Footer record: it is cut short"));
    }
    // Only a full scan replaces the chunk list and runs.
    chunks_ = std::move(chunks);
    loose_ = std::move(loose);
  }
  return {};
}

// ------------------------------------------------------------------ messages

Result<const std::vector<ChunkInfo>*> McapReader::chunk_infos() {
  auto prepared = prepare();
  if (!prepared) return brindle::fail(prepared.error());
  // The pointer stays valid until a later scan replaces chunks_.
  return &chunks_;
}

Result<std::vector<ChunkSummary>> McapReader::chunks() {
  auto listed = chunk_infos();
  if (!listed) return brindle::fail(listed.error());
  std::vector<ChunkSummary> out;
  out.reserve((*listed)->size());
  for (const ChunkInfo& c : **listed) {
    ChunkSummary s;
    s.offset = c.offset;
    s.length = c.length;
    s.start_time = c.start_time;
    s.end_time = c.end_time;
    s.compression = c.compression;
    s.compressed_size = c.compressed_size;
    s.uncompressed_size = c.uncompressed_size;
    for (const auto& [id, at] : c.message_indexes) s.channels.push_back(id);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::unique_ptr<MessageCursor>> McapReader::messages(const ReadOptions& options) {
  auto prepared = prepare();
  if (!prepared) return brindle::fail(prepared.error());
  std::vector<Block> blocks;
  // When the options list blocks, only blocks starting at a listed offset are kept.
  auto chosen = [&](std::uint64_t offset) {
    return !options.blocks || std::find(options.blocks->begin(), options.blocks->end(), offset) != options.blocks->end();
  };
  // A block is passed over only when its index names every channel in it,
  // each known, none wanted.
  auto holds_wanted = [&](const std::vector<std::uint32_t>& ids) {
    // A block with no channel list, or any unknown or wanted channel, is kept; only a block whose
    // every channel is known and unwanted is dropped.
    if (ids.empty() || !options.topics) return true;
    for (std::uint32_t id : ids) {
      auto found = channels_.find(id);
      if (found == channels_.end() || wanted(*found->second.channel, options)) return true;
    }
    return false;
  };
  for (const ChunkInfo& c : chunks_) {
    Block b;
    b.offset = c.offset;
    b.length = c.length;
    b.start_time = c.start_time;
    b.end_time = c.end_time;
    b.kind = kChunkBlock;
    for (const auto& [id, at] : c.message_indexes) b.channels.push_back(id);
    if (!chosen(b.offset) || !options.overlaps(b.start_time, b.end_time) || !holds_wanted(b.channels)) continue;
    blocks.push_back(std::move(b));
  }
  for (const Block& run : loose_) {
    if (chosen(run.offset) && options.overlaps(run.start_time, run.end_time) && holds_wanted(run.channels)) {
      blocks.push_back(run);
    }
  }
  // Chunk blocks come first, then runs, and the cut found by a scan goes with them to the cursor.
  return std::unique_ptr<MessageCursor>(new MergeCursor(*this, std::move(blocks), options, cut_));
}

Result<void> McapReader::load(const Block& block, const ReadOptions& options, LoadedBlock& out) {
  if (block.kind == kLooseBlock) {
    // A run is plain records read straight from the file, collected without a chunk.
    out.bytes = pool_.take(block.length);
    auto got = read_range(block.offset, block.length, out.bytes, "a run of records");
    if (!got) return got;
    return collect(out.bytes.view(), block.offset, false, options, out);
  }
  Buffer raw = pool_.take(block.length);
  // Raw chunk bytes go to `raw`; decompressed records go to out.bytes.
  out.bytes = pool_.take(0);
  auto records = open_chunk(block.offset, block.length, raw, out.bytes);
  if (!records) {
    pool_.give(std::move(raw));
    return brindle::fail(records.error());
  }
  // An uncompressed chunk's records stay in the record's own bytes.
  const bool in_raw = raw.size() != 0 && records->data() >= raw.data() && records->data() <= raw.data() + raw.size();
  if (in_raw) std::swap(out.bytes, raw);
  pool_.give(std::move(raw));
  // Its schema and channel records are known from now on.
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), block.offset,
                             [](const ChunkInfo& c, std::uint64_t at) { return c.offset < at; });
  // collect() adds this chunk's schemas and channels, so it is marked read and find_channel() does
  // not open it again.
  if (it != chunks_.end() && it->offset == block.offset) {
    chunk_records_read_.resize(chunks_.size(), false);
    chunk_records_read_[static_cast<std::size_t>(it - chunks_.begin())] = true;
  }
  return collect(*records, block.offset, true, options, out);
}

Result<ByteView> McapReader::open_chunk(std::uint64_t offset, std::uint64_t length, Buffer& raw, Buffer& out) {
  std::uint8_t head[kRecordHeader];
  // Room for a record header before the data's end, checked without overflow.
  if (offset > data_end_ || data_end_ - offset < kRecordHeader) {
    return brindle::fail(mcap_error(cat("no Chunk record fits at byte ", offset)));
  }
  auto read = source_->read(offset, {head, kRecordHeader});
  if (!read) return brindle::fail(read.error());
  if (head[0] != kChunk) {
    return brindle::fail(mcap_error(cat("the chunk index points at byte ", offset, ", which holds no Chunk record")));
  }
  const std::uint64_t body_length = le64(head + 1);
  // The record's length must match the index and fit before the data's end; chunks found by a scan
  // always match, their length being the header plus the body.
  if (body_length != length - kRecordHeader || body_length > data_end_ - offset - kRecordHeader) {
    return brindle::fail(located(offset, kChunk, cat("its length (", body_length,
                                                     ") is not the one its index gives (", length - kRecordHeader, ")")));
  }
  auto got = read_range(offset + kRecordHeader, body_length, raw, "a chunk");
  if (!got) return brindle::fail(got.error());
  auto chunk = parse_chunk(raw.view());
  if (!chunk) return brindle::fail(at(offset, kChunk, chunk.error()));
  auto compression = compression_of(chunk->compression);
  if (!compression) return brindle::fail(at(offset, kChunk, compression.error()));
  ByteView records;
  if (*compression == Compression::None) {
    if (chunk->records.size() != chunk->uncompressed_size) {
      return brindle::fail(located(offset, kChunk, cat("it holds ", chunk->records.size(),
                                                       " bytes of records, not the ", chunk->uncompressed_size, " it says")));
    }
    records = chunk->records;
  } else {
    // When `out` is too small, a pooled buffer is swapped in only if it has any capacity, and the
    // buffer given up goes back to the pool.
    if (out.capacity() < chunk->uncompressed_size) {
      Buffer kept = pool_.take(chunk->uncompressed_size);
      if (kept.capacity() != 0) std::swap(out, kept);
      pool_.give(std::move(kept));
    }
    auto done =
        decompress(*compression, chunk->records, chunk->uncompressed_size, limits_.max_chunk_size, true, out);
    if (!done) return brindle::fail(located(offset, kChunk, done.error().text));
    // The raw body is no longer needed once its records are out.
    raw.shrink_to(0);
    records = out.view();
  }
  // A stored CRC of 0 skips the check; stored and decompressed records are both checked.
  if (chunk->uncompressed_crc != 0 && crc32(records) != chunk->uncompressed_crc) {
    return brindle::fail(located(offset, kChunk, "its CRC does not match its records: they are damaged"));
  }
  return records;
}

Result<void> McapReader::collect(ByteView records, std::uint64_t base, bool in_chunk, const ReadOptions& options,
                                 LoadedBlock& out) {
  // Positions are kept relative to the block's bytes; a chunk's records may
  // start inside them (an uncompressed chunk keeps its whole body).
  const std::uint64_t origin = static_cast<std::uint64_t>(records.data() - out.bytes.data());
  const std::uint8_t* p = records.data();
  const std::uint64_t size = records.size();
  std::uint64_t pos = 0;
  auto where = [&](std::uint64_t at) {
    return in_chunk ? cat("the Chunk record at byte ", base, " (", at, " bytes into its records)")
                    : cat("byte ", base + at);
  };
  while (pos < size) {
    if (size - pos < kRecordHeader) {
      return brindle::fail(mcap_error(cat(where(pos), ": its records end inside a record header")));
    }
    const std::uint8_t opcode = p[pos];
    const std::uint64_t length = le64(p + pos + 1);
    // Opcode 0 or a record past the end fails the whole block.
    if (opcode == 0 || length > size - pos - kRecordHeader) {
      return brindle::fail(mcap_error(cat(where(pos), ": a ", record_name(opcode),
                                          opcode == 0 ? " of opcode 0x00 is not a record" : " runs past its records")));
    }
    const ByteView body(p + pos + kRecordHeader, static_cast<std::size_t>(length));
    switch (opcode) {
      case kMessage: {
        if (length < kMessageFixed) {
          return brindle::fail(mcap_error(cat(where(pos), ": a Message record is shorter than its fixed fields")));
        }
        const std::uint16_t id = le16(body.data());
        const std::uint64_t time = le64(body.data() + 6);
        // Times the options exclude are dropped before the channel lookup, which may scan the file
        // or open earlier chunks.
        if (!options.wants_time(time)) break;
        const Channel* channel = find_channel(id, base);
        if (channel == nullptr) {
          return brindle::fail(mcap_error(cat(where(pos), ": a Message record names channel ", id,
                                              ", which has no Channel record")));
        }
        if (!wanted(*channel, options)) break;
        out.entries.push_back({time, origin + pos});
        break;
      }
      case kSchema: {
        auto schema = parse_schema(body);
        if (!schema) return brindle::fail(mcap_error(cat(where(pos), ": a Schema record: ", schema.error().text)));
        // Inside a chunk the chunk's offset is recorded; outside, the record's own.
        auto added = add_schema(std::move(*schema), base + (in_chunk ? 0 : pos));
        if (!added) return added;
        break;
      }
      case kChannel: {
        auto channel = parse_channel(body);
        if (!channel) return brindle::fail(mcap_error(cat(where(pos), ": a Channel record: ", channel.error().text)));
        auto added = add_channel(std::move(*channel), base + (in_chunk ? 0 : pos));
        if (!added) return added;
        break;
      }
      default: break;
    }
    pos += kRecordHeader + length;
  }
  return {};
}

Result<void> McapReader::message(const LoadedBlock& block, const Entry& entry, MessageRef& out) {
  // The entry comes from collect(), which checked that the record fits and holds the fixed fields,
  // so nothing is rechecked here.
  const std::uint8_t* record = block.bytes.data() + entry.position;
  const std::uint64_t length = le64(record + 1);
  const std::uint8_t* body = record + kRecordHeader;
  const std::uint16_t id = le16(body);
  auto found = channels_.find(id);
  if (found == channels_.end()) return brindle::fail(mcap_error(cat("channel ", id, " vanished")));
  out.channel = found->second.channel.get();
  // Sequence at byte 2 of the body, log time at 6, publish time at 14; the data is the rest of the
  // record.
  out.sequence = le32(body + 2);
  out.log_time = le64(body + 6);
  out.publish_time = le64(body + 14);
  out.data = ByteView(body + kMessageFixed, static_cast<std::size_t>(length - kMessageFixed));
  return {};
}

// ------------------------------------------------------------------ message indexes

Result<std::unordered_map<std::uint32_t, ChannelTimes>> McapReader::channel_times() {
  std::unordered_map<std::uint32_t, ChannelTimes> out;
  auto listed = chunk_infos();
  if (!listed) return brindle::fail(listed.error());
  Buffer body;
  for (const ChunkInfo& c : **listed) {
    for (const auto& [id, offset] : c.message_indexes) {
      std::uint8_t head[kRecordHeader];
      // Indexes out of range, of another opcode or unparsable are passed over, while read errors
      // are returned.
      if (offset > data_end_ || data_end_ - offset < kRecordHeader) continue;
      auto read = source_->read(offset, {head, kRecordHeader});
      if (!read) return brindle::fail(read.error());
      const std::uint64_t length = le64(head + 1);
      if (head[0] != kMessageIndex || length > data_end_ - offset - kRecordHeader) continue;
      auto got = read_range(offset + kRecordHeader, length, body, "a message index");
      if (!got) return brindle::fail(got.error());
      std::uint16_t channel = 0;
      auto entries = parse_message_index(body.view(), &channel);
      if (!entries || entries->empty()) continue;
      ChannelTimes& t = out[channel];
      for (const auto& [time, at] : *entries) {
        // The first entry of a channel sets both bounds; after that they widen to the earliest and
        // latest time, and every entry is counted.
        if (t.count == 0 || time < t.first) t.first = time;
        if (t.count == 0 || time > t.last) t.last = time;
        ++t.count;
      }
    }
  }
  return out;
}

}  // namespace recording::mcap
