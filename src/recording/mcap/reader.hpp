// The one place that reads MCAP files: header, summary (schemas, channels,
// chunk indexes, statistics), chunks and loose records, CRCs.
//
// The summary is used when it is whole and consistent (its CRC matches, its
// chunk indexes point inside the data section); otherwise, and for files
// written without chunk indexes or cut short, the data section is read front
// to back once to find its chunks and records, and the messages are then
// read in log-time order all the same. Schemas and channels come from the
// summary and from the data section, wherever a record of them is found.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "recording/merge.hpp"
#include "recording/model.hpp"
#include "recording/mcap/records.hpp"
#include "recording/source.hpp"

namespace recording::mcap {

// A chunk as the summary or the data section describes it.
struct ChunkInfo {
  std::uint64_t offset = 0;  // of the chunk record
  std::uint64_t length = 0;  // of the whole record
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::string compression;
  // channel id -> offset of its message index, when the index lists them
  std::vector<std::pair<std::uint16_t, std::uint64_t>> message_indexes;
};

class McapReader final : public BlockLoader {
 public:
  // Reads the magic, the header and, when present and sound, the summary.
  // Fails only when the source is not an MCAP file at all or its header is
  // damaged.
  static Result<std::unique_ptr<McapReader>> open(std::shared_ptr<const ByteSource> source,
                                                  ReaderLimits limits = {});

  const HeaderRecord& header() const { return header_; }
  // Whether messages are found through the summary's chunk indexes.
  bool indexed() const { return indexed_; }
  // Why the summary is not used, when the file has one ("" otherwise).
  const std::string& summary_problem() const { return summary_problem_; }
  const std::optional<StatisticsRecord>& statistics() const { return statistics_; }
  // The chunks, from the summary or from the front-to-back reading.
  Result<const std::vector<ChunkInfo>*> chunks();
  std::uint64_t size() const { return source_->size(); }
  std::uint64_t attachments() const { return attachments_; }
  std::uint64_t metadata() const { return metadata_; }

  // Schemas and channels known so far (a front-to-back reading, or reading
  // chunks, may find more).
  std::vector<const Channel*> channels() const;
  std::vector<const Schema*> schemas() const;
  // For a file without usable chunk indexes: reads the data section front to
  // back now, so that every channel outside chunks is known.
  Result<void> prepare();
  // Also reads the schema and channel records inside every chunk, so that
  // `channels()` lists every channel of the file before its messages are
  // read. Costs a decompression of each chunk not opened yet when the file
  // has no usable summary; a damaged chunk is passed over (reading it
  // reports it).
  Result<void> discover();
  // How many messages of each channel, logged in [start, end), the message
  // indexes of the chunk at `offset` list (for counting what a damaged
  // chunk lost); empty when it has none.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> indexed_counts(std::uint64_t offset,
                                                                      const ReadOptions& options);

  // A cursor over the messages `options` asks for. The reader must outlive
  // it, and only one cursor reads at a time.
  Result<std::unique_ptr<MessageCursor>> messages(const ReadOptions& options);

  // BlockLoader
  Result<void> load(const Block& block, const ReadOptions& options, LoadedBlock& out) override;
  Result<void> message(const LoadedBlock& block, const Entry& entry, MessageRef& out) override;
  void recycle(Buffer&& bytes) override { pool_.give(std::move(bytes)); }

  // For one channel, the (log time, message count) bounds its message
  // indexes give; nullopt when the chunks carry none. Reads only the
  // message index records.
  struct ChannelTimes {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t count = 0;
  };
  Result<std::unordered_map<std::uint16_t, ChannelTimes>> indexed_channel_times();

 private:
  explicit McapReader(std::shared_ptr<const ByteSource> source) : source_(std::move(source)) {}

  Result<void> read_summary();
  Result<void> scan(bool records_only);
  Result<void> add_schema(SchemaRecord record, std::uint64_t offset);
  Result<void> add_channel(ChannelRecord record, std::uint64_t offset);
  Result<void> read_range(std::uint64_t offset, std::uint64_t length, Buffer& out, std::string_view what);
  // Collects the wanted messages of a run of records (a chunk's, or loose).
  Result<void> collect(ByteView records, std::uint64_t base, bool in_chunk, const ReadOptions& options,
                       LoadedBlock& out);
  // The channel of a message met in the block at `block_offset`: known
  // already, or defined by a record earlier in the file (outside chunks, or
  // in a chunk not opened yet when reading in log-time order).
  const Channel* find_channel(std::uint16_t id, std::uint64_t block_offset);
  // Reads the schema and channel records of the chunk at chunks_[i].
  Result<void> register_chunk_records(std::size_t i);
  // Decompresses the chunk record at `offset` (the whole record `length`).
  Result<ByteView> open_chunk(std::uint64_t offset, std::uint64_t length, Buffer& raw, Buffer& out);
  bool wanted(const Channel& channel, const ReadOptions& options);

  std::shared_ptr<const ByteSource> source_;
  ReaderLimits limits_;
  BufferPool pool_;  // blocks of chunks done with, for the next ones
  HeaderRecord header_;
  std::uint64_t data_start_ = 0;  // after the header record
  std::uint64_t data_end_ = 0;    // where the data section ends (summary, footer or file end)
  bool indexed_ = false;
  bool scanned_ = false;         // the data section was read front to back
  bool records_scanned_ = false;  // its loose schema and channel records were read
  std::string summary_problem_;
  std::optional<StatisticsRecord> statistics_;
  std::vector<ChunkInfo> chunks_;
  std::vector<bool> chunk_records_read_;  // per chunk: its schema and channel records are known
  std::vector<Block> loose_;  // runs of messages outside chunks
  std::optional<brindle::DecodeError> cut_;  // where a front-to-back reading broke off
  std::uint64_t attachments_ = 0;
  std::uint64_t metadata_ = 0;

  struct Known {
    std::shared_ptr<Channel> channel;
    std::uint64_t offset;
  };
  std::unordered_map<std::uint32_t, std::pair<std::shared_ptr<Schema>, std::uint64_t>> schemas_;
  std::unordered_map<std::uint32_t, Known> channels_;
};

}  // namespace recording::mcap
