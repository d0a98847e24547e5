// The one place that reads ROS 1 bags (format 2.0): the bag header, the
// index at its end (connection and chunk info records), chunks (none, bz2,
// lz4) and the records inside them.
//
// The index is used when it holds together: it lies inside the file, it
// holds only connection and chunk info records, as many as the bag header
// counts, and every chunk info points at a chunk record that ends before
// the next. Otherwise (a recorder that stopped before writing it, a bag cut
// short, a damaged index) the bag is read front to back once to find its
// chunks and connections, and its messages are then read in log-time order
// all the same, up to where the bag breaks off, which is reported after
// them.
//
// A connection is a channel: its id the connection id, its topic, message
// encoding "ros1", and a schema named by its type ("sensor_msgs/Imu"),
// encoding "ros1msg", holding its message definition. A message's log time
// is its record's time; the bag keeps no publish time or sequence, so the
// publish time is the log time and the sequence 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "recording/bag/records.hpp"
#include "recording/merge.hpp"
#include "recording/prefetch.hpp"
#include "recording/model.hpp"
#include "recording/reader.hpp"
#include "recording/source.hpp"

namespace recording::bag {

// Whether `head` (a recording's first bytes, up to 13) is, or begins, a ROS
// bag's first line.
bool looks_like_bag(ByteView head);

// A chunk as the index or the front-to-back reading finds it.
struct ChunkEntry {
  std::uint64_t offset = 0;  // of the chunk record
  std::uint64_t length = 0;  // of the whole record
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  bool times_known = false;  // an index gave its times
  std::string compression;   // as the bag names it: "none", "bz2", "lz4"
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  // Messages per connection, when an index counts them; empty: unknown.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> counts;
};

class BagReader final : public RecordingReader, public BlockLoader {
 public:
  // Reads the magic, the bag header and, when present and sound, the index.
  // Fails only when the source is not a ROS 1 bag of format 2.0 or its bag
  // header is damaged.
  static Result<std::unique_ptr<BagReader>> open(std::shared_ptr<const ByteSource> source,
                                                 ReaderLimits limits = {});

  const BagHeader& bag_header() const { return header_; }
  // The chunks, from the index or from the front-to-back reading.
  Result<const std::vector<ChunkEntry>*> chunk_entries();

  // RecordingReader
  const Summary& summary() const override { return summary_; }
  bool indexed() const override { return indexed_; }
  const std::string& summary_problem() const override { return summary_problem_; }
  std::uint64_t size() const override { return source_->size(); }
  std::vector<const Channel*> channels() const override;
  std::vector<const Schema*> schemas() const override;
  // For a bag without a usable index: reads it front to back now.
  Result<void> prepare() override;
  // Also reads the connection records inside the chunks of a bag without a
  // usable index: those whose index data names a connection not known yet
  // or that have none (a decompression of each); a damaged chunk is passed
  // over (reading it reports it).
  Result<void> discover() override;
  Result<std::unique_ptr<MessageCursor>> messages(const ReadOptions& options) override;
  Result<std::vector<ChunkSummary>> chunks() override;
  // From the index data records after each chunk (or, lacking them, the
  // chunk's own times and counts).
  Result<std::unordered_map<std::uint32_t, ChannelTimes>> channel_times() override;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> indexed_counts(std::uint64_t offset,
                                                                      const ReadOptions& options) override;

  // BlockLoader
  Result<void> load(const Block& block, const ReadOptions& options, LoadedBlock& out) override;
  Result<void> message(const LoadedBlock& block, const Entry& entry, MessageRef& out) override;
  void recycle(Buffer&& bytes) override;
  void will_load(const std::vector<const Block*>& order) override;
  brindle::DecodeError::Kind error_kind() const override { return brindle::DecodeError::Kind::RosBag; }

 private:
  // A record's framing and header, read from the source.
  struct Head {
    Framing framing;
    Fields fields;
    Buffer header;  // what `fields` point into
  };

  explicit BagReader(std::shared_ptr<const ByteSource> source)
      : source_(std::move(source)), prefetch_([this](const FetchJob& job, Fetched& out) { fetch(job, out); }) {}

  // The record at `offset`, which must end at or before `limit`.
  Result<void> read_head(std::uint64_t offset, std::uint64_t limit, Head& out);
  Result<void> read_range(std::uint64_t offset, std::uint64_t length, Buffer& out, std::string_view what) const;
  // Uses the index at header_.index_pos when it holds together; otherwise
  // says why in summary_problem_.
  Result<void> read_index();
  Result<void> scan();
  Result<void> add_channel(ConnectionRecord record, std::uint64_t offset);
  // Decompresses the chunk record at `offset` (the whole record `length`):
  // its records lie in `raw` (uncompressed) or in `out`, as `in_raw` says.
  // Touches no state of the reader but the prefetcher's pool: prefetch
  // workers run it.
  Result<ByteView> open_chunk(std::uint64_t offset, std::uint64_t length, Buffer& raw, Buffer& out,
                              bool& in_raw) const;
  // A block's bytes: a chunk's records decompressed, or a run of records.
  void fetch(const FetchJob& job, Fetched& out) const;
  Buffer take_buffer(std::uint64_t size) const;
  void give_buffer(Buffer&& b) const;
  // Collects the wanted messages of a run of records (a chunk's, or loose).
  Result<void> collect(ByteView records, std::uint64_t base, bool in_chunk, const ReadOptions& options,
                       LoadedBlock& out);
  const Channel* find_channel(std::uint32_t conn, std::uint64_t block_offset);
  Result<void> register_chunk_records(std::size_t i);
  bool wanted(const Channel& channel, const ReadOptions& options);
  // Calls f(conn, entries) for each sound index data record right after
  // chunks_[i], the entries its data; false when there is none.
  template <class F>
  bool index_records(std::size_t i, F&& f);

  std::shared_ptr<const ByteSource> source_;
  ReaderLimits limits_;
  BagHeader header_;
  std::uint64_t data_start_ = 0;  // after the bag header record
  bool indexed_ = false;
  bool scanned_ = false;
  std::string summary_problem_;
  Summary summary_;
  std::vector<ChunkEntry> chunks_;
  std::vector<bool> chunk_records_read_;  // per chunk: its connection records are known
  std::size_t records_from_ = 0;          // chunks before it have all been read
  std::vector<Block> loose_;              // runs of message records outside chunks
  std::optional<brindle::DecodeError> cut_;

  struct Known {
    std::shared_ptr<Channel> channel;
    std::uint64_t offset = 0;
    std::string type;  // for texts
  };
  std::vector<Known> channels_;  // by connection id; a null channel: none
  std::vector<std::shared_ptr<Schema>> schemas_;
  std::unordered_map<std::string, std::uint32_t> schema_ids_;  // type '\0' definition -> id
  // Last, so that its workers stop before anything they use goes. Also the
  // pool of blocks done with, for the next ones (the workers' too).
  mutable Prefetcher prefetch_;
};

}  // namespace recording::bag
