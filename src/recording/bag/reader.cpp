/*
 * Reads ROS 1 bags of format 2.0. open checks the magic line and the bag header and, when the
 * header names an index position, reads the connection and chunk info records there into chunk
 * entries and channels. When no usable index was read, prepare runs a single front-to-back scan
 * instead; it finds chunks with the index data after them, connection records and runs of loose
 * message records, and it keeps the first damage it meets in cut_. messages turns chunks and loose
 * runs into blocks filtered by the read options. load gets a block's bytes, prefetched or read at
 * once, and collect lists the wanted message positions in them. Every connection, wherever it is
 * found, goes through add_channel, which shares schemas by type and definition and refuses a
 * connection id defined two ways.
 */
#include "recording/bag/reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "brindle/text.hpp"
#include "recording/decompress.hpp"

namespace recording::bag {

using brindle::cat;

namespace {

// Block kinds, kept in Block::kind and FetchJob. fetch reads a loose run as it is and opens a
// chunk, decompressing it when needed.
constexpr std::uint8_t kChunkBlock = 0;
constexpr std::uint8_t kLooseBlock = 1;
// Runs of message records outside chunks are read back in pieces of about
// this much.
constexpr std::uint64_t kLooseRun = 4u << 20;
// The size of Window's buffer. A range larger than this is read into a buffer of its own, and no
// single window read may ask for more.
constexpr std::size_t kWindow = 1u << 20;
// Connection ids are the channel ids every layer above indexes tables by;
// writers number connections from 0, so a larger id is damage.
constexpr std::uint32_t kMaxConn = 0xFFFF;
// The end time of a chunk whose times are unknown. Together with a start time of 0 it makes such a
// chunk overlap every time range.
constexpr std::uint64_t kNoTime = std::numeric_limits<std::uint64_t>::max();
// The connections a run of loose messages lists, at most.
constexpr std::size_t kRunChannels = 64;

// Fields keep the op as an int, so a header without an op field leaves a value outside 0..255. The
// callers report such a value as "no op field".
bool valid_op(int op) { return op >= 0 && op <= 0xFF; }

// Only these three names are accepted. Any other name is quoted in the error with ill-formed UTF-8
// replaced.
brindle::Result<Compression> compression_of(std::string_view name) {
  if (name == "none") return Compression::None;
  if (name == "bz2") return Compression::Bz2;
  if (name == "lz4") return Compression::Lz4;
  std::string shown;
  brindle::append_utf8_lossy(shown, name);
  return brindle::fail(bag_error(cat("its compression '", shown, "' is not one ROS bags use")));
}

// Reads a front-to-back pass through a window of the file.
class Window {
 public:
  // Keeps the source by reference, so the window must not outlive it. init must succeed before at
  // is called.
  explicit Window(const ByteSource& source) : source_(source) {}

  // The buffer is allocated once, at kWindow bytes, and reused for every refill.
  brindle::Result<void> init() {
    auto made = Buffer::allocate(kWindow, "reading the bag");
    if (!made) return brindle::fail(made.error());
    buffer_ = std::move(*made);
    return {};
  }

  // The bytes [offset, offset + n), n <= kWindow, inside the source.
  brindle::Result<const std::uint8_t*> at(std::uint64_t offset, std::size_t n) {
    // A request that falls outside the bytes held refills the buffer starting at `offset`. With
    // base 0 and 1 MiB held, a 4-byte read at 1048574 ends at 1048578, past 1048576, so the buffer
    // is refilled from 1048574.
    if (offset < base_ || offset + n > base_ + length_) {
      base_ = offset;
      // The buffer holds less than kWindow near the end of the file. The caller guarantees offset
      // + n is within the source, so the n bytes asked for are always among those read.
      length_ = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, source_.size() - offset));
      auto read = source_.read(base_, {buffer_.data(), length_});
      if (!read) return brindle::fail(read.error());
    }
    return buffer_.data() + (offset - base_);
  }

 private:
  const ByteSource& source_;
  Buffer buffer_;
  std::uint64_t base_ = 0;
  std::size_t length_ = 0;
};

// Describes a connection in the "defined twice" error.
std::string conn_text(const std::string& topic, const std::string& type) {
  return cat("'", topic, "' of type '", type, "'");
}

}  // namespace

// Compares only as many bytes as `head` holds, so a short head such as "#ROS" still counts as a
// bag, while an empty head does not.
bool looks_like_bag(ByteView head) {
  const std::size_t n = std::min(head.size(), kMagicStem.size());
  return n > 0 && std::memcmp(head.data(), kMagicStem.data(), n) == 0;
}

// ------------------------------------------------------------------ opening

Result<std::unique_ptr<BagReader>> BagReader::open(std::shared_ptr<const ByteSource> source, ReaderLimits limits) {
  // The limits are stored first because open_chunk reads them later.
  std::unique_ptr<BagReader> reader(new BagReader(std::move(source)));
  reader->limits_ = limits;
  const std::uint64_t size = reader->source_->size();
  std::uint8_t magic[kMagicSize];
  // Reads at most the 13 bytes of the magic line; a shorter file is read whole.
  const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMagicSize));
  auto read = reader->source_->read(0, {magic, got});
  if (!read) return brindle::fail(read.error());
  if (!looks_like_bag({magic, got})) {
    return brindle::fail(bag_error("not a ROS bag (it does not start with '#ROSBAG V')"));
  }
  // A file that stops partway through a correct "#ROSBAG V2.0\n" is reported as cut short rather
  // than as another format version.
  if (got < kMagicSize) {
    if (std::memcmp(magic, kMagic, got) == 0) {
      return brindle::fail(bag_error(cat("the bag breaks off at byte ", size, ", inside its first line")));
    }
  }
  // Any other first line is quoted up to its newline, or in full when no newline appears in the
  // bytes read, and is refused as another version.
  if (got < kMagicSize || std::memcmp(magic, kMagic, kMagicSize) != 0) {
    std::string line;
    const void* end = std::memchr(magic, '\n', got);
    const std::size_t n = end ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - magic) : got;
    brindle::append_utf8_lossy(line, {reinterpret_cast<const char*>(magic), n});
    return brindle::fail(bag_error(cat("a ROS bag whose first line is '", line,
                                       "': only bags of format 2.0 are read")));
  }
  Head head;
  // The limit is the file size, so a bag header that overruns the file is reported as the bag
  // breaking off.
  auto h = reader->read_head(kMagicSize, size, head);
  if (!h) return brindle::fail(h.error());
  if (head.fields.op != kBagHeader) {
    return brindle::fail(bag_error(cat("the record at byte ", kMagicSize, " is not a bag header record")));
  }
  auto parsed = parse_bag_header(head.fields);
  if (!parsed) return brindle::fail(located(kMagicSize, kBagHeader, parsed.error().text));
  reader->header_ = *parsed;
  // Records begin right after the bag header's framing, and both the scan and the index checks
  // measure from here.
  reader->data_start_ = kMagicSize + head.framing.size();
  // An index position of 0 means the bag has no index. read_index records most problems in
  // summary_problem_ and returns success with indexed_ left false, so only a read error of the
  // source makes open fail here.
  if (reader->header_.index_pos != 0) {
    auto index = reader->read_index();
    if (!index) return brindle::fail(index.error());
  }
  Summary& s = reader->summary_;
  s.format = "ros1 bag";
  s.profile = "ros1";
  // Totals are summed from each chunk info's counts. read_index accepted only connection ids up to
  // kMaxConn, so per and seen can be indexed by them directly.
  if (reader->indexed_) {
    std::uint64_t total = 0;
    std::vector<std::uint64_t> per(kMaxConn + 1, 0);
    std::vector<bool> seen(kMaxConn + 1, false);
    for (const ChunkEntry& c : reader->chunks_) {
      for (const auto& [conn, n] : c.counts) {
        per[conn] += n;
        seen[conn] = true;
        total += n;
      }
      // The bag's range runs from the earliest chunk start to the latest chunk end; the first
      // chunk sets both ends.
      s.start_time = s.start_time ? std::min(*s.start_time, c.start_time) : c.start_time;
      s.end_time = s.end_time ? std::max(*s.end_time, c.end_time) : c.end_time;
    }
    s.message_count = total;
    // A bag with no counted messages reports no time range, even when its chunk infos carried
    // times.
    if (total == 0) s.start_time = s.end_time = std::nullopt;
    // Walking ids upward lists channel_message_counts in connection id order, and only connections
    // that some chunk counted appear.
    for (std::uint32_t conn = 0; conn <= kMaxConn; ++conn) {
      if (seen[conn]) s.channel_message_counts.emplace_back(conn, per[conn]);
    }
  }
  return reader;
}

Result<void> BagReader::read_range(std::uint64_t offset, std::uint64_t length, Buffer& out,
                                   std::string_view what) const {
  // Written so that no sum can wrap: `length` is compared with what lies after `offset` only once
  // `offset` is known to be inside the file.
  if (offset > source_->size() || length > source_->size() - offset) {
    return brindle::fail(bag_error(cat(what, " at byte ", offset, " runs past the end of the file")));
  }
  // Sizes `out` to exactly `length` bytes before reading into it.
  auto made = out.reset(length, what);
  if (!made) return made;
  return source_->read(offset, out.span());
}

// Reads a record's header length, then its header together with the data length word, bounded by
// `limit`. The limit is the file size or the start of the next chunk. When the limit is the end of
// the file, an overrun is reported as the bag breaking off; otherwise it is reported as the record
// overrunning the part it lies in.
Result<void> BagReader::read_head(std::uint64_t offset, std::uint64_t limit, Head& out) {
  auto cut = [&](std::string_view inside) {
    return brindle::fail(bag_error(cat("the bag breaks off at byte ", limit, ", inside ", inside,
                                       " of the record at byte ", offset)));
  };
  if (offset > limit || limit - offset < 4) return cut("the header length");
  std::uint8_t word[4];
  auto got = source_->read(offset, {word, 4});
  if (!got) return got;
  out.framing.header_length = le32(word);
  // The bytes after the header length word and up to the limit.
  const std::uint64_t left = limit - offset - 4;
  const bool at_end = limit == source_->size();
  if (out.framing.header_length > left) {
    if (at_end) {
      return brindle::fail(bag_error(cat("the bag breaks off at byte ", limit, ", inside the record at byte ", offset,
                                         " (its header length says ", out.framing.header_length, " bytes)")));
    }
    return brindle::fail(bag_error(cat("the record at byte ", offset, ": its header length (",
                                       out.framing.header_length, ") runs past byte ", limit)));
  }
  // The header and the data length after it, in one read.
  const std::uint64_t with_length = std::uint64_t{out.framing.header_length} + 4;
  // The data length word must also fit before the limit.
  if (with_length > left) return cut("the data length");
  auto read = read_range(offset + 4, with_length, out.header, "a record header");
  if (!read) return read;
  // The data length word sits right after the header in the same buffer, at index header_length.
  out.framing.data_length = le32(out.header.data() + out.framing.header_length);
  // `out` is reused across records, so its fields are cleared before this header is parsed.
  out.fields = Fields{};
  const char* bad = read_fields({out.header.data(), out.framing.header_length}, out.fields);
  if (bad != nullptr) return brindle::fail(bag_error(cat("the record at byte ", offset, ": its header: ", bad)));
  if (!valid_op(out.fields.op)) {
    return brindle::fail(bag_error(cat("the record at byte ", offset, ": its header has no op field")));
  }
  // `left - with_length` cannot wrap, because with_length <= left was checked above.
  if (out.framing.data_length > left - with_length) {
    if (at_end) {
      return brindle::fail(bag_error(cat("the bag breaks off at byte ", limit, ", inside the ",
                                         record_name(static_cast<std::uint8_t>(out.fields.op)), " at byte ", offset,
                                         " (its data length says ", out.framing.data_length, " bytes)")));
    }
    return brindle::fail(located(offset, static_cast<std::uint8_t>(out.fields.op),
                                 cat("it says ", out.framing.data_length, " bytes of data, the part it lies in holds ",
                                     left - with_length, " after its header")));
  }
  return {};
}

// Reads every record from the index position to the end of the file. Any inconsistency goes
// through `problem`, which only sets summary_problem_ and leaves indexed_ false, so prepare later
// falls back to scanning. Only a failed data read or a connection defined two ways makes this
// return an error.
Result<void> BagReader::read_index() {
  const std::uint64_t size = source_->size();
  const std::uint64_t index_pos = header_.index_pos;
  auto problem = [&](std::string text) -> Result<void> {
    summary_problem_ = std::move(text);
    return {};
  };
  // The index must lie among the records, after the bag header and before the end of the file.
  if (index_pos < data_start_ || index_pos >= size) {
    return problem(cat("the bag header places its index at byte ", index_pos, ", outside the file's ", size,
                       " bytes of records"));
  }
  // Gathered apart, and used only once all of it holds together.
  std::vector<std::pair<ConnectionRecord, std::uint64_t>> connections;
  std::vector<ChunkInfoRecord> infos;
  Head head;
  Buffer data;
  // Everything from the index position to the end of the file must be connection or chunk info
  // records.
  for (std::uint64_t off = index_pos; off < size;) {
    auto h = read_head(off, size, head);
    if (!h) return problem(cat("its index: ", h.error().text));
    const int op = head.fields.op;
    if (op != kConnection && op != kChunkInfo) {
      return problem(cat("its index at byte ", index_pos, " holds a ", record_name(static_cast<std::uint8_t>(op)),
                         " at byte ", off));
    }
    // The fields point into head.header, which the next record reuses.
    auto got = read_range(off + head.framing.data_at(), head.framing.data_length, data, "a record's data");
    if (!got) return brindle::fail(got.error());
    if (op == kConnection) {
      auto c = parse_connection(head.fields, data.view());
      if (!c) return problem(cat("its index: ", located(off, kConnection, c.error().text).text));
      // Ids above kMaxConn would overrun the `known` table and the per-connection tables used in
      // open.
      if (c->conn > kMaxConn) {
        return problem(cat("its index: ", located(off, kConnection, cat("its connection id ", c->conn,
                                                                           " is beyond ", kMaxConn)).text));
      }
      connections.emplace_back(std::move(*c), off);
    } else {
      auto c = parse_chunk_info(head.fields, data.view());
      if (!c) return problem(cat("its index: ", located(off, kChunkInfo, c.error().text).text));
      infos.push_back(std::move(*c));
    }
    off += head.framing.size();
  }
  // The counts in the bag header must match what the index holds, so an index that stops short is
  // not trusted.
  if (connections.size() != header_.conn_count || infos.size() != header_.chunk_count) {
    return problem(cat("its index holds ", connections.size(), " connections and ", infos.size(),
                       " chunk infos, its bag header counts ", header_.conn_count, " and ", header_.chunk_count));
  }
  // Records which connection ids the index defines, so the chunk counts below can be checked
  // against them.
  std::vector<bool> known(kMaxConn + 1, false);
  for (const auto& [c, at] : connections) known[c.conn] = true;
  // Sorting by position lets each chunk be bounded by the next one. This also keeps chunks_ in
  // offset order, which the lower_bound searches below rely on.
  std::sort(infos.begin(), infos.end(),
            [](const ChunkInfoRecord& a, const ChunkInfoRecord& b) { return a.chunk_pos < b.chunk_pos; });
  std::vector<ChunkEntry> chunks;
  chunks.reserve(infos.size());
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const ChunkInfoRecord& info = infos[i];
    // Chunks at 100 and 500 with the index at 900: the first chunk's record must fit in [100, 500)
    // and the second's in [500, 900).
    const std::uint64_t next = i + 1 < infos.size() ? infos[i + 1].chunk_pos : index_pos;
    // `chunk_pos >= next` also catches two chunk infos at one position, since the first of them
    // then has next equal to its own position.
    if (info.chunk_pos < data_start_ || info.chunk_pos >= next) {
      return problem(cat("its index places a chunk at byte ", info.chunk_pos, ", outside the bag's records or on another chunk"));
    }
    auto h = read_head(info.chunk_pos, next, head);
    // A failed read and a record that is not a chunk give the same problem; the read error's text
    // is added when there is one.
    if (!h || head.fields.op != kChunk) {
      return problem(cat("its index places a chunk at byte ", info.chunk_pos, ", where no chunk record fits",
                         h ? "" : cat(" (", h.error().text, ")")));
    }
    auto chunk = parse_chunk_header(head.fields);
    if (!chunk) return problem(cat("its index: ", located(info.chunk_pos, kChunk, chunk.error().text).text));
    ChunkEntry e;
    e.offset = info.chunk_pos;
    e.length = head.framing.size();
    // Start and end are put in order, so swapped times in a chunk info still give a valid range.
    e.start_time = std::min(info.start_time, info.end_time);
    e.end_time = std::max(info.start_time, info.end_time);
    e.times_known = true;
    e.compression = std::move(chunk->compression);
    e.compressed_size = head.framing.data_length;
    e.uncompressed_size = chunk->size;
    // Every connection a chunk info counts must be defined in the index.
    for (const auto& [conn, n] : info.counts) {
      if (conn > kMaxConn || !known[conn]) {
        return problem(cat("its index counts messages of connection ", conn, " in the chunk at byte ",
                           info.chunk_pos, ", which it does not define"));
      }
      e.counts.emplace_back(conn, n);
    }
    chunks.push_back(std::move(e));
  }
  // Channels are added only after every check above passed, so an index that fails a check adds
  // none of its connections.
  for (auto& [c, at] : connections) {
    auto added = add_channel(std::move(c), at);
    if (!added) return added;  // one connection defined two ways: the bag contradicts itself
  }
  chunks_ = std::move(chunks);
  // From here on prepare never scans, and discover relies on the index listing every connection.
  indexed_ = true;
  return {};
}

// Schemas are shared by the pair (type, definition). The key joins the two with a NUL byte, so
// type "a" with definition "bc" and type "ab" with definition "c" stay apart. Schema ids start at
// 1 in order of first appearance, and schemas_[id - 1] holds schema `id`.
Result<void> BagReader::add_channel(ConnectionRecord record, std::uint64_t offset) {
  if (record.conn > kMaxConn) {
    return brindle::fail(located(offset, kConnection, cat("its connection id ", record.conn, " is beyond ", kMaxConn)));
  }
  std::string key = record.type;
  key.push_back('\0');
  key.append(record.definition.begin(), record.definition.end());
  std::uint32_t schema_id = 0;
  if (auto found = schema_ids_.find(key); found != schema_ids_.end()) {
    schema_id = found->second;
  } else {
    auto schema = std::make_shared<Schema>();
    schema->id = static_cast<std::uint32_t>(schemas_.size() + 1);
    schema->name = record.type;
    schema->encoding = "ros1msg";
    schema->data = std::move(record.definition);
    schema_id = schema->id;
    schemas_.push_back(std::move(schema));
    schema_ids_.emplace(std::move(key), schema_id);
  }
  // A second record for a known id is accepted only when its topic and schema match, and the first
  // record's channel, offset and metadata are kept. Any difference between the two is an error.
  if (record.conn < channels_.size() && channels_[record.conn].channel) {
    const Known& known = channels_[record.conn];
    const Channel& c = *known.channel;
    if (c.topic != record.topic || c.schema_id != schema_id) {
      return brindle::fail(bag_error(cat("connection ", record.conn, " is defined twice: as ",
                                         conn_text(c.topic, known.type), " at byte ", known.offset,
                                         " and as ", conn_text(record.topic, record.type),
                                         " at byte ", offset)));
    }
    return {};
  }
  auto channel = std::make_shared<Channel>();
  channel->id = record.conn;
  channel->topic = std::move(record.topic);
  channel->message_encoding = "ros1";
  channel->schema_id = schema_id;
  channel->schema = schemas_[schema_id - 1];
  if (!record.md5sum.empty()) channel->metadata.emplace_back("md5sum", std::move(record.md5sum));
  for (auto& kv : record.extra) channel->metadata.push_back(std::move(kv));
  // The table grows to the largest id plus 1, and ids never seen stay as empty Known entries.
  if (record.conn >= channels_.size()) channels_.resize(std::size_t{record.conn} + 1);
  channels_[record.conn] = Known{std::move(channel), offset, std::move(record.type)};
  return {};
}

// Channels come out in id order, and ids without a channel are skipped.
std::vector<const Channel*> BagReader::channels() const {
  std::vector<const Channel*> out;
  for (const Known& k : channels_) {
    if (k.channel) out.push_back(k.channel.get());
  }
  return out;
}

std::vector<const Schema*> BagReader::schemas() const {
  std::vector<const Schema*> out;
  out.reserve(schemas_.size());
  for (const auto& s : schemas_) out.push_back(s.get());
  return out;
}

// Caches each channel's verdict in options.wanted_channels: 0 means not yet known, 1 unwanted and
// 2 wanted. The table is filled the first time it is needed and lives as long as those options, so
// each topic is looked up once per channel. The mask keeps the index within the 65536 entries.
bool BagReader::wanted(const Channel& channel, const ReadOptions& options) {
  if (!options.topics) return true;
  if (options.wanted_channels.empty()) options.wanted_channels.assign(std::size_t{kMaxConn} + 1, 0);
  std::uint8_t& w = options.wanted_channels[channel.id & kMaxConn];
  if (w == 0) w = options.topics->contains(channel.topic) ? 2 : 1;
  return w == 2;
}

// ------------------------------------------------------------------ front to back

Result<void> BagReader::prepare() {
  // At most one scan per reader, and none for a reader that read its index.
  if (indexed_ || scanned_) return {};
  return scan();
}

// Walks every record from data_start_ to the end of the file. It stops at the first damage, which
// it keeps in cut_, and still keeps everything found before that point. Only a failed read of the
// source returns an error. At the end it builds chunks_ and loose_ and resets the bookkeeping for
// chunk records.
Result<void> BagReader::scan() {
  scanned_ = true;
  Window window(*source_);
  auto ready = window.init();
  if (!ready) return ready;
  std::vector<ChunkEntry> chunks;
  std::vector<bool> index_sound;  // per chunk: its index data records held together
  std::vector<Block> loose;
  std::vector<bool> loose_tracked;  // per run: its connections are listed
  const std::uint64_t limit = source_->size();
  std::uint64_t off = data_start_;
  Buffer own;
  // Records the damage, and each caller then breaks out of the loop. The reader keeps cut_, and
  // messages hands it to the cursor.
  auto stop = [&](brindle::DecodeError error) { cut_ = std::move(error); };
  auto breaks_off = [&](std::string_view inside) {
    stop(bag_error(cat("the bag breaks off at byte ", limit, ", inside ", inside, " of the record at byte ", off)));
  };
  // Bytes [at, at + n) through the window, or read apart when larger.
  auto bytes = [&](std::uint64_t at, std::uint64_t n) -> Result<const std::uint8_t*> {
    if (n <= kWindow) return window.at(at, static_cast<std::size_t>(n));
    auto got = read_range(at, n, own, "a record");
    if (!got) return brindle::fail(got.error());
    return own.data();
  };
  while (off < limit) {
    // Fewer than 4 bytes are left, too few for a header length.
    if (limit - off < 4) {
      breaks_off("the header length");
      break;
    }
    auto word = window.at(off, 4);
    if (!word) return brindle::fail(word.error());
    const std::uint32_t header_length = le32(*word);
    // Written as a subtraction so that a huge length cannot wrap: `limit - off - 4` cannot go
    // below zero, since off + 4 <= limit here.
    if (header_length > limit - off - 4) {
      stop(bag_error(cat("the record at byte ", off, ": its header length (", header_length,
                         ") runs past the end of the file at byte ", limit)));
      break;
    }
    // The 4-byte data length word must also fit after the header.
    if (limit - off - 4 - header_length < 4) {
      breaks_off("the data length");
      break;
    }
    // A record at 100 with a 40-byte header has its data length word at 144 and its data at 148.
    const std::uint64_t data_at = off + 8 + header_length;
    auto length_word = window.at(data_at - 4, 4);
    if (!length_word) return brindle::fail(length_word.error());
    const std::uint32_t data_length = le32(*length_word);
    // The header is fetched after the data length was copied out, because this read can refill the
    // window or use `own`, and either would move the bytes behind the earlier pointer.
    auto header = bytes(off + 4, header_length);
    if (!header) return brindle::fail(header.error());
    Fields f;
    // From here on, `f` points into the window or into `own`.
    if (const char* bad = read_fields({*header, header_length}, f)) {
      stop(bag_error(cat("the record at byte ", off, ": its header: ", bad, ": the bag is damaged here")));
      break;
    }
    if (!valid_op(f.op)) {
      stop(bag_error(cat("the record at byte ", off, ": its header has no op field: the bag is damaged here")));
      break;
    }
    const auto op = static_cast<std::uint8_t>(f.op);
    // A data length longer than the rest of the file ends the scan at this record.
    if (data_length > limit - data_at) {
      stop(located(off, op, cat("it is cut short: it says ", data_length, " bytes of data, the file holds ",
                                limit - data_at, " after its header")));
      break;
    }
    const std::uint64_t record_end = data_at + data_length;
    // The fields point into the window: each case takes what it needs
    // before reading anything else.
    if (op == kChunk) {
      // Only the compression and the declared size are needed here, and both are copied into the
      // entry before the next read.
      auto header_fields = parse_chunk_header(f);
      if (!header_fields) {
        stop(located(off, op, header_fields.error().text));
        break;
      }
      ChunkEntry c;
      c.offset = off;
      c.length = record_end - off;
      c.compression = std::move(header_fields->compression);
      c.compressed_size = data_length;
      c.uncompressed_size = header_fields->size;
      chunks.push_back(std::move(c));
      // A new chunk's index starts out sound and stays so until an index data record after it
      // fails to hold together.
      index_sound.push_back(true);
    } else if (op == kIndexData) {
      // The index data records right after a chunk give its times and
      // connections; one that does not hold together leaves them unknown.
      auto index = parse_index_data(f, data_length);
      // Index data records before the first chunk are ignored, and once a chunk's index turns
      // unsound, later records for it are ignored too.
      if (!chunks.empty() && index_sound.back()) {
        ChunkEntry& c = chunks.back();
        // A failed parse or a connection id above kMaxConn marks the chunk's index unsound, and
        // the pass after the loop then drops the chunk's times and counts.
        if (!index || index->conn > kMaxConn) {
          index_sound.back() = false;
        } else {
          for (std::uint64_t at = data_at; at < record_end;) {
            // Each piece is rounded down to a whole number of entries and stays within kWindow, so
            // no entry is split across two window reads.
            const std::uint64_t n = std::min<std::uint64_t>(kWindow / kIndexEntry * kIndexEntry, record_end - at);
            auto entries = window.at(at, static_cast<std::size_t>(n));
            if (!entries) return brindle::fail(entries.error());
            for (std::uint64_t i = 0; i < n; i += kIndexEntry) {
              // Only the time at the start of each entry is used; it widens the chunk's range, and
              // the first entry sets both ends.
              const std::uint64_t t = bag_time(*entries + i);
              if (!c.times_known) {
                c.start_time = c.end_time = t;
                c.times_known = true;
              }
              c.start_time = std::min(c.start_time, t);
              c.end_time = std::max(c.end_time, t);
            }
            at += n;
          }
          // Connections with a count of 0 are not listed for the chunk.
          if (index->count > 0) c.counts.emplace_back(index->conn, index->count);
        }
      }
    } else if (op == kConnection) {
      // Read whole, apart from the window: its fields and data together.
      Buffer record;
      auto got = read_range(off, record_end - off, record, "a connection record");
      if (!got) return got;
      Fields g;
      (void)read_fields({record.data() + 4, header_length}, g);
      auto c = parse_connection(g, {record.data() + 8 + header_length, data_length});
      if (!c) {
        stop(located(off, op, c.error().text));
        break;
      }
      // A connection record outside any chunk keeps its own offset, which appears in a "defined
      // twice" error.
      auto added = add_channel(std::move(*c), off);
      if (!added) {
        stop(added.error());
        break;
      }
    } else if (op == kMessageData) {
      // Each message record extends the current run of loose messages or starts a new one.
      MessageHeader m;
      if (!parse_message_header(f, m)) {
        stop(located(off, op, "it lacks its conn or time field"));
        break;
      }
      // A run is contiguous message records, cut every few MiB.
      if (loose.empty() || off - loose.back().offset > kLooseRun ||
          loose.back().offset + loose.back().length != off) {
        Block run;
        run.offset = off;
        run.start_time = run.end_time = m.time;
        run.kind = kLooseBlock;
        loose.push_back(run);
      }
      Block& run = loose.back();
      // The run always ends at the end of the latest record, since only contiguous records join
      // it.
      run.length = record_end - run.offset;
      run.start_time = std::min(run.start_time, m.time);
      run.end_time = std::max(run.end_time, m.time);
      ++run.messages;
      // A run names its connections while they are few; past that it holds
      // "unknown" ones (an empty list), so that each message costs the same.
      if (loose_tracked.size() < loose.size()) loose_tracked.push_back(true);
      if (loose_tracked.back() &&
          std::find(run.channels.begin(), run.channels.end(), m.conn) == run.channels.end()) {
        // The 65th distinct connection in a run empties its list and stops tracking. holds_wanted
        // treats an empty list as possibly wanted, so such a run is never skipped by topic.
        if (run.channels.size() < kRunChannels) {
          run.channels.push_back(m.conn);
        } else {
          run.channels.clear();
          loose_tracked.back() = false;
        }
      }
    }
    // Bag header, chunk info and records of other op codes: nothing to
    // read in them here.
    off = record_end;
  }
  // Unsound chunks lose their index-based times and counts. Chunks without times get the range
  // 0..kNoTime, which every time filter overlaps.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ChunkEntry& c = chunks[i];
    if (!index_sound[i]) {
      c.times_known = false;
      c.counts.clear();
    }
    if (!c.times_known) {
      c.start_time = 0;
      c.end_time = kNoTime;
    }
  }
  // A scan that met no damage still records a bag that never got its index, or one whose index
  // lies beyond the end of the file.
  if (!cut_) {
    if (header_.index_pos == 0) {
      cut_ = bag_error(cat("the bag ends at byte ", limit,
                           " without its index: it was not closed (a recorder that stopped?)"));
    } else if (header_.index_pos >= limit) {
      cut_ = bag_error(cat("the bag breaks off at byte ", limit, ", before its index at byte ", header_.index_pos));
    }
  }
  chunks_ = std::move(chunks);
  loose_ = std::move(loose);
  // No chunk's records have been registered yet, so find_channel starts its search at chunk 0.
  chunk_records_read_.assign(chunks_.size(), false);
  records_from_ = 0;
  return {};
}

// Makes sure the connections of an unindexed bag are known before any reading. It opens each chunk
// whose index data does not show that all of its connections are already known.
Result<void> BagReader::discover() {
  auto prepared = prepare();
  if (!prepared) return prepared;
  // The index lists every connection (each chunk info's are checked to be
  // among them).
  if (indexed_) return {};
  // The flags are sized to the chunk list before they are indexed.
  chunk_records_read_.resize(chunks_.size(), false);
  auto known = [&](std::uint32_t conn) { return conn < channels_.size() && channels_[conn].channel; };
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    if (chunk_records_read_[i]) continue;
    // A connection's record lies in the first chunk with its messages, and
    // the index data after a chunk names the connections in it: a chunk
    // that names only known ones need not be opened.
    const ChunkEntry& c = chunks_[i];
    // A chunk with usable index data and only known connections is skipped. Its connection records
    // can only repeat definitions already seen.
    if (c.times_known &&
        std::all_of(c.counts.begin(), c.counts.end(), [&](const auto& entry) { return known(entry.first); })) {
      continue;
    }
    auto read = register_chunk_records(i);
    // Only a connection defined two ways stops discovery. The match is on the error text, and
    // other damage in a chunk is left to be reported when the chunk is read.
    if (!read && read.error().text.find("defined twice") != std::string::npos) return read;
  }
  return {};
}

// ------------------------------------------------------------------ chunks

Result<const std::vector<ChunkEntry>*> BagReader::chunk_entries() {
  // The chunk list exists only after the index was read or the bag was scanned.
  auto prepared = prepare();
  if (!prepared) return brindle::fail(prepared.error());
  return &chunks_;
}

Result<std::vector<ChunkSummary>> BagReader::chunks() {
  auto listed = chunk_entries();
  if (!listed) return brindle::fail(listed.error());
  std::vector<ChunkSummary> out;
  out.reserve((*listed)->size());
  for (const ChunkEntry& c : **listed) {
    ChunkSummary s;
    s.offset = c.offset;
    s.length = c.length;
    // Chunks with unknown times leave both times of the summary empty.
    if (c.times_known) {
      s.start_time = c.start_time;
      s.end_time = c.end_time;
    }
    // Uncompressed chunks show an empty compression name.
    s.compression = c.compression == "none" ? "" : c.compression;
    s.compressed_size = c.compressed_size;
    s.uncompressed_size = c.uncompressed_size;
    // A summary lists only the connections its chunk's counts name.
    for (const auto& [conn, n] : c.counts) s.channels.push_back(conn);
    out.push_back(std::move(s));
  }
  return out;
}

// Reads the whole chunk record into `raw`, checks its framing again and returns a view of its
// records. For an uncompressed chunk the view points into `raw` and in_raw is set. Otherwise the
// records are decompressed into `out`, and `raw` is shrunk to 0 bytes.
Result<ByteView> BagReader::open_chunk(std::uint64_t offset, std::uint64_t length, Buffer& raw, Buffer& out,
                                      bool& in_raw) const {
  in_raw = false;
  // 8 bytes are the least a record can take: its two length words.
  if (offset > source_->size() || length > source_->size() - offset || length < 8) {
    return brindle::fail(bag_error(cat("no chunk record fits at byte ", offset)));
  }
  auto got = read_range(offset, length, raw, "a chunk");
  if (!got) return brindle::fail(got.error());
  // The framing was checked when the chunk was found; the bytes are read
  // again, so it is checked again.
  const std::uint32_t header_length = le32(raw.data());
  if (header_length > length - 8) return brindle::fail(bag_error(cat("no chunk record fits at byte ", offset)));
  Fields f;
  const char* bad = read_fields({raw.data() + 4, header_length}, f);
  const std::uint32_t data_length = le32(raw.data() + 4 + header_length);
  // The header, the data and both length words must fill exactly the chunk's length.
  if (bad != nullptr || f.op != kChunk || std::uint64_t{8} + header_length + data_length != length) {
    return brindle::fail(bag_error(cat("no chunk record fits at byte ", offset)));
  }
  auto chunk = parse_chunk_header(f);
  if (!chunk) return brindle::fail(located(offset, kChunk, chunk.error().text));
  auto compression = compression_of(chunk->compression);
  if (!compression) return brindle::fail(located(offset, kChunk, compression.error().text));
  const ByteView data(raw.data() + 8 + header_length, data_length);
  // The declared size is checked against the limit before anything is copied or decompressed.
  if (chunk->size > limits_.max_chunk_size) {
    return brindle::fail(located(offset, kChunk, cat("it declares ", chunk->size, " bytes of records, more than the ",
                                                     limits_.max_chunk_size, " a chunk may hold here")));
  }
  if (*compression == Compression::None) {
    if (data.size() != chunk->size) {
      return brindle::fail(located(offset, kChunk, cat("it holds ", data.size(), " bytes of records, not the ",
                                                       chunk->size, " it says")));
    }
    in_raw = true;
    return data;
  }
  // When `out` is too small, a pooled buffer may take its place. Whichever buffer is left over,
  // the pooled one or `out`'s old one, goes back to the pool.
  if (out.capacity() < chunk->size) {
    Buffer kept = take_buffer(chunk->size);
    if (kept.capacity() != 0) std::swap(out, kept);
    give_buffer(std::move(kept));
  }
  // The records are decompressed into `out`, which should come out at the chunk's declared size.
  auto done = decompress(*compression, data, chunk->size, limits_.max_chunk_size, RecordsStart::Bag, out);
  if (!done) return brindle::fail(located(offset, kChunk, done.error().text));
  // Once decompressed, the chunk's compressed bytes are no longer needed.
  raw.shrink_to(0);
  return out.view();
}

// Registers the connection records of chunk `i`. The chunk is marked as read before it is opened,
// so a chunk that fails is never tried again. The walk stops at the first record whose framing or
// header does not hold together, and it skips connection records that do not parse. Only a
// connection defined two ways comes back as an error.
Result<void> BagReader::register_chunk_records(std::size_t i) {
  chunk_records_read_[i] = true;
  Buffer raw, out;
  bool in_raw = false;
  auto records = open_chunk(chunks_[i].offset, chunks_[i].length, raw, out, in_raw);
  if (!records) return brindle::fail(records.error());
  const std::uint8_t* p = records->data();
  const std::uint64_t size = records->size();
  // `size - pos >= 8` guarantees both length words can be present before either is read.
  for (std::uint64_t pos = 0; size - pos >= 8;) {
    const std::uint32_t header_length = le32(p + pos);
    if (header_length > size - pos - 8) break;
    const std::uint32_t data_length = le32(p + pos + 4 + header_length);
    if (data_length > size - pos - 8 - header_length) break;
    Fields f;
    if (read_fields({p + pos + 4, header_length}, f) != nullptr) break;
    if (f.op == kConnection) {
      if (auto c = parse_connection(f, {p + pos + 8 + header_length, data_length})) {
        // Connections found in a chunk are given the chunk's offset.
        auto added = add_channel(std::move(*c), chunks_[i].offset);
        if (!added) return added;
      }
    }
    pos += std::uint64_t{8} + header_length + data_length;
  }
  return {};
}

// Gives the channel for `conn`. When the connection is not yet known, it opens the unread chunks
// that come before `block_offset`, in order, and stops at the first one that defines it.
const Channel* BagReader::find_channel(std::uint32_t conn, std::uint64_t block_offset) {
  if (conn < channels_.size() && channels_[conn].channel) return channels_[conn].channel.get();
  // Ids above kMaxConn are never registered, so no chunk is opened for them.
  if (conn > kMaxConn) return nullptr;
  // A connection's record comes before its first message in the file: in
  // an earlier chunk that reading in log-time order has not opened yet.
  chunk_records_read_.resize(chunks_.size(), false);
  // Chunks before the first unread one need no look: each miss starts there,
  // so that all misses together read each chunk's records once.
  while (records_from_ < chunks_.size() && chunk_records_read_[records_from_]) ++records_from_;
  // Only chunks that lie before the block holding the message are searched.
  for (std::size_t i = records_from_; i < chunks_.size() && chunks_[i].offset < block_offset; ++i) {
    if (chunk_records_read_[i]) continue;
    auto read = register_chunk_records(i);
    (void)read;  // a damaged chunk is reported when its own turn comes
    // Returns as soon as the connection is registered, so later chunks stay unread.
    if (conn < channels_.size() && channels_[conn].channel) return channels_[conn].channel.get();
  }
  return nullptr;
}

// ------------------------------------------------------------------ messages

Result<std::unique_ptr<MessageCursor>> BagReader::messages(const ReadOptions& options) {
  // Blocks are built from chunks_ and loose_, which exist only after prepare.
  auto prepared = prepare();
  if (!prepared) return brindle::fail(prepared.error());
  std::vector<Block> blocks;
  // Without a block list every block is chosen; otherwise a block is chosen only when its offset
  // is listed.
  auto chosen = [&](std::uint64_t offset) {
    return !options.blocks ||
           std::find(options.blocks->begin(), options.blocks->end(), offset) != options.blocks->end();
  };
  // A block is passed over only when an index names every connection in
  // it, each known, none wanted.
  auto holds_wanted = [&](const std::vector<std::uint32_t>& ids) {
    // An empty list means a block's connections are unknown, and with no topic filter every block
    // holds something wanted.
    if (ids.empty() || !options.topics) return true;
    for (std::uint32_t id : ids) {
      // A connection id not yet known may turn out to be wanted, so it keeps the block.
      if (id >= channels_.size() || !channels_[id].channel || wanted(*channels_[id].channel, options)) return true;
    }
    return false;
  };
  // A chunk's block counts the messages its index data gave. It gets no connection list when the
  // index was unsound or missing, and then it is kept whatever the topics.
  for (const ChunkEntry& c : chunks_) {
    Block b;
    b.offset = c.offset;
    b.length = c.length;
    b.start_time = c.start_time;
    b.end_time = c.end_time;
    b.kind = kChunkBlock;
    for (const auto& [conn, n] : c.counts) {
      b.channels.push_back(conn);
      b.messages += n;
    }
    // A chunk with unknown times spans 0..kNoTime, so the time filter never drops it.
    if (!chosen(b.offset) || !options.overlaps(b.start_time, b.end_time) || !holds_wanted(b.channels)) continue;
    blocks.push_back(std::move(b));
  }
  // Loose runs come after all chunks in the list. The cursor also receives cut_, the damage the
  // scan met.
  for (const Block& run : loose_) {
    if (chosen(run.offset) && options.overlaps(run.start_time, run.end_time) && holds_wanted(run.channels)) {
      blocks.push_back(run);
    }
  }
  return std::unique_ptr<MessageCursor>(new MergeCursor(*this, std::move(blocks), options, cut_));
}

// Buffers pass through prefetch_, so the prefetch workers and this thread draw on one pool.
Buffer BagReader::take_buffer(std::uint64_t size) const { return prefetch_.take_buffer(size); }

void BagReader::give_buffer(Buffer&& b) const { prefetch_.give_buffer(std::move(b)); }

void BagReader::recycle(Buffer&& bytes) { give_buffer(std::move(bytes)); }

// Fills `out` for one block, and it runs on prefetch workers as well as in load. A loose run's
// records are read as they lie in the file. A chunk is opened, and the buffer that does not end up
// holding the records is left in out.spare for the pool.
void BagReader::fetch(const FetchJob& job, Fetched& out) const {
  if (job.kind == kLooseBlock) {
    out.bytes = take_buffer(job.length);
    auto got = read_range(job.offset, job.length, out.bytes, "a run of records");
    if (!got) out.error = got.error();
    out.size = out.bytes.size();
    return;
  }
  Buffer raw = take_buffer(job.length);
  // The pooled buffer that decompressed records go into.
  out.bytes = take_buffer(0);
  bool in_raw = false;
  auto records = open_chunk(job.offset, job.length, raw, out.bytes, in_raw);
  if (!records) {
    out.error = records.error();
    out.spare = std::move(raw);
    return;
  }
  // An uncompressed chunk's records stay in the record's own bytes.
  if (in_raw) std::swap(out.bytes, raw);
  out.spare = std::move(raw);
  // The offset is taken after the swap, so it is measured within out.bytes; an empty record list
  // gives 0.
  out.begin = records->empty() ? 0 : static_cast<std::size_t>(records->data() - out.bytes.data());
  out.size = records->size();
}

// Starts prefetching the blocks in the given order, or cancels prefetching when the source is not
// thread_free or fewer than two blocks are to be read.
void BagReader::will_load(const std::vector<const Block*>& order) {
  // Workers read only sources that need no lock of the caller's (a file,
  // memory), and only what the index (or the front-to-back reading) placed.
  if (!source_->thread_free() || order.size() < 2) {
    prefetch_.cancel();
    return;
  }
  std::vector<FetchJob> jobs;
  jobs.reserve(order.size());
  for (const Block* b : order) {
    // A chunk costs its record length plus its decompressed size, found by binary search, since
    // chunks_ is kept in offset order.
    std::uint64_t cost = b->length;
    if (b->kind == kChunkBlock) {
      auto it = std::lower_bound(chunks_.begin(), chunks_.end(), b->offset,
                                 [](const ChunkEntry& c, std::uint64_t at) { return c.offset < at; });
      if (it != chunks_.end() && it->offset == b->offset) cost += it->uncompressed_size;
    }
    jobs.push_back({b->offset, b->length, cost, b->kind});
  }
  prefetch_.start(std::move(jobs));
}

// Uses the prefetched result for this block when there is one, and otherwise fetches it now on
// this thread. The spare buffer goes back to the pool, and out.bytes takes the block's bytes even
// when the fetch failed.
Result<void> BagReader::load(const Block& block, const ReadOptions& options, LoadedBlock& out) {
  Fetched f;
  if (auto ready = prefetch_.take(block.offset)) {
    f = std::move(*ready);
  } else {
    fetch({block.offset, block.length, 0, block.kind}, f);
  }
  give_buffer(std::move(f.spare));
  out.bytes = std::move(f.bytes);
  if (f.error) return brindle::fail(*f.error);
  // collect registers every connection record in this chunk, so find_channel need not open it
  // again.
  if (block.kind == kChunkBlock) {
    // Its connection records are known from now on.
    auto it = std::lower_bound(chunks_.begin(), chunks_.end(), block.offset,
                               [](const ChunkEntry& c, std::uint64_t at) { return c.offset < at; });
    if (it != chunks_.end() && it->offset == block.offset) {
      chunk_records_read_.resize(chunks_.size(), false);
      chunk_records_read_[static_cast<std::size_t>(it - chunks_.begin())] = true;
    }
  }
  return collect({out.bytes.data() + f.begin, f.size}, block.offset, block.kind == kChunkBlock, options, out);
}

// Lists the messages in a block's records as (time, position) entries, positions counted from the
// start of out.bytes. Unlike register_chunk_records, any framing or header fault here fails the
// whole block.
Result<void> BagReader::collect(ByteView records, std::uint64_t base, bool in_chunk, const ReadOptions& options,
                                LoadedBlock& out) {
  // Positions are kept relative to the block's bytes; a chunk's records may
  // start inside them (an uncompressed chunk keeps its whole record).
  const std::uint64_t origin = static_cast<std::uint64_t>(records.data() - out.bytes.data());
  const std::uint8_t* p = records.data();
  const std::uint64_t size = records.size();
  auto where = [&](std::uint64_t at) {
    return in_chunk ? cat("the chunk record at byte ", base, " (", at, " bytes into its records)")
                    : cat("the record at byte ", base + at);
  };
  for (std::uint64_t pos = 0; pos < size;) {
    if (size - pos < 8) {
      return brindle::fail(bag_error(cat(where(pos), ": its records end inside a record's lengths")));
    }
    const std::uint32_t header_length = le32(p + pos);
    if (header_length > size - pos - 8) {
      return brindle::fail(bag_error(cat(where(pos), ": a record's header runs past its records")));
    }
    const std::uint32_t data_length = le32(p + pos + 4 + header_length);
    if (data_length > size - pos - 8 - header_length) {
      return brindle::fail(bag_error(cat(where(pos), ": a record's data runs past its records")));
    }
    Fields f;
    if (const char* bad = read_fields({p + pos + 4, header_length}, f)) {
      return brindle::fail(bag_error(cat(where(pos), ": a record's header: ", bad)));
    }
    if (f.op == kMessageData) {
      MessageHeader m;
      if (!parse_message_header(f, m)) {
        return brindle::fail(bag_error(cat(where(pos), ": a message data record lacks its conn or time field")));
      }
      // Messages outside the time range are dropped before any channel lookup, so they never make
      // find_channel open chunks.
      if (options.wants_time(m.time)) {
        // May open earlier chunks to find the connection's record.
        const Channel* channel = find_channel(m.conn, base);
        if (channel == nullptr) {
          return brindle::fail(bag_error(cat(where(pos), ": a message data record names connection ", m.conn,
                                             ", which no connection record defines")));
        }
        // The entry keeps the record's start, measured from the start of out.bytes, which is where
        // message looks it up.
        if (wanted(*channel, options)) out.entries.push_back({m.time, origin + pos});
      }
    } else if (f.op == kConnection) {
      auto c = parse_connection(f, {p + pos + 8 + header_length, data_length});
      if (!c) return brindle::fail(bag_error(cat(where(pos), ": a connection record: ", c.error().text)));
      // Inside a chunk a connection takes the chunk's offset; in a loose run it takes the file
      // offset of its own record.
      auto added = add_channel(std::move(*c), in_chunk ? base : base + pos);
      if (!added) return brindle::fail(bag_error(cat(where(pos), ": ", added.error().text)));
    } else if (!valid_op(f.op)) {
      return brindle::fail(bag_error(cat(where(pos), ": a record's header has no op field")));
    }
    pos += std::uint64_t{8} + header_length + data_length;
  }
  return {};
}

// Parses the record again without checks, relying on collect having checked it whole; only the
// channel lookup is tested again. Both times come from the record's one time field, and the
// sequence is always 0.
Result<void> BagReader::message(const LoadedBlock& block, const Entry& entry, MessageRef& out) {
  // The record was checked whole when its block was collected.
  const std::uint8_t* record = block.bytes.data() + entry.position;
  const std::uint32_t header_length = le32(record);
  Fields f;
  (void)read_fields({record + 4, header_length}, f);
  MessageHeader m;
  (void)parse_message_header(f, m);
  const std::uint32_t data_length = le32(record + 4 + header_length);
  if (m.conn >= channels_.size() || !channels_[m.conn].channel) {
    return brindle::fail(bag_error(cat("connection ", m.conn, " vanished")));
  }
  out.channel = channels_[m.conn].channel.get();
  out.sequence = 0;
  out.log_time = m.time;
  out.publish_time = m.time;
  out.data = ByteView(record + 8 + header_length, data_length);
  return {};
}

// ------------------------------------------------------------------ index data

template <class F>
bool BagReader::index_records(std::size_t i, F&& f) {
  // The last chunk is bounded by the index when one was read, and by the end of the file
  // otherwise.
  const std::uint64_t end = i + 1 < chunks_.size() ? chunks_[i + 1].offset
                            : indexed_               ? header_.index_pos
                                                     : source_->size();
  bool any = false;
  Head head;
  Buffer data;
  for (std::uint64_t off = chunks_[i].offset + chunks_[i].length; off < end;) {
    if (!read_head(off, end, head) || head.fields.op != kIndexData) break;
    auto index = parse_index_data(head.fields, head.framing.data_length);
    if (!index) break;
    if (!read_range(off + head.framing.data_at(), head.framing.data_length, data, "an index data record")) break;
    f(index->conn, data.view());
    any = true;
    off += head.framing.size();
  }
  return any;
}

// Gathers each connection's first and last time and message count from the index data after every
// chunk. A chunk without index data contributes its counted connections, with the chunk's own
// range standing for each of them.
Result<std::unordered_map<std::uint32_t, ChannelTimes>> BagReader::channel_times() {
  std::unordered_map<std::uint32_t, ChannelTimes> out;
  auto listed = chunk_entries();
  if (!listed) return brindle::fail(listed.error());
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const bool found = index_records(i, [&](std::uint32_t conn, ByteView entries) {
      // Skipped so that a record with no entries adds no connection with a count of 0.
      if (entries.empty()) return;
      ChannelTimes& t = out[conn];
      // A count of 0 marks a fresh entry, and the first time read sets both of its ends.
      for (std::size_t at = 0; at < entries.size(); at += kIndexEntry) {
        const std::uint64_t time = bag_time(&entries[at]);
        if (t.count == 0 || time < t.first) t.first = time;
        if (t.count == 0 || time > t.last) t.last = time;
        ++t.count;
      }
    });
    // A chunk with index data records has been counted already, and a chunk whose times are
    // unknown adds nothing.
    if (found || !chunks_[i].times_known) continue;
    // No index data records: the chunk's own range stands for each of its
    // connections.
    for (const auto& [conn, n] : chunks_[i].counts) {
      if (n == 0) continue;
      ChannelTimes& t = out[conn];
      if (t.count == 0 || chunks_[i].start_time < t.first) t.first = chunks_[i].start_time;
      if (t.count == 0 || chunks_[i].end_time > t.last) t.last = chunks_[i].end_time;
      t.count += n;
    }
  }
  return out;
}

// Counts, per connection, the messages of the chunk at `offset` whose times the options want, read
// from the index data records after it. When no such records exist, the chunk's own counts are
// used only when both ends of its range are wanted. An offset that is not a chunk gives an empty
// list.
std::vector<std::pair<std::uint32_t, std::uint64_t>> BagReader::indexed_counts(std::uint64_t offset,
                                                                               const ReadOptions& options) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), offset,
                             [](const ChunkEntry& c, std::uint64_t at) { return c.offset < at; });
  if (it == chunks_.end() || it->offset != offset) return out;
  const std::size_t i = static_cast<std::size_t>(it - chunks_.begin());
  const bool found = index_records(i, [&](std::uint32_t conn, ByteView entries) {
    std::uint64_t n = 0;
    // The bool from wants_time adds 1 for each wanted entry and 0 for the rest.
    for (std::size_t at = 0; at < entries.size(); at += kIndexEntry) n += options.wants_time(bag_time(&entries[at]));
    out.emplace_back(conn, n);
  });
  if (!found && it->times_known && options.wants_time(it->start_time) && options.wants_time(it->end_time)) {
    out.assign(it->counts.begin(), it->counts.end());
  }
  return out;
}

}  // namespace recording::bag
