// One interface over every kind of recording the add-on reads: MCAP files,
// ROS 1 bags, rosbag2 storage. Each kind has its own reader (the one place
// that knows its bytes); callers see schemas, channels, a summary and a
// message cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recording/model.hpp"
#include "recording/source.hpp"

namespace recording {

// What a recording says of itself before its messages are read.
struct Summary {
  std::string format;   // "mcap", "ros1 bag", "rosbag2"
  std::string profile;  // MCAP profile ("ros2", ...); a bag's "ros1"
  std::string library;  // the writer, when it says
  std::optional<std::uint64_t> message_count;
  std::optional<std::uint64_t> start_time;
  std::optional<std::uint64_t> end_time;
  // Messages per channel, when an index or statistics count them.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> channel_message_counts;
  std::uint64_t attachments = 0;
  std::uint64_t metadata = 0;
};

// A chunk (or other block) as the recording's index or its reading gives it.
struct ChunkSummary {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  std::string compression;  // "" for none
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::vector<std::uint32_t> channels;  // empty: unknown
};

struct ChannelTimes {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t count = 0;
};

class RecordingReader {
 public:
  virtual ~RecordingReader() = default;

  virtual const Summary& summary() const = 0;
  // Whether messages are found through an index the recording carries.
  virtual bool indexed() const = 0;
  // Why an index or summary the recording carries is not used ("" if none).
  virtual const std::string& summary_problem() const = 0;
  virtual std::uint64_t size() const = 0;

  // Schemas and channels known so far.
  virtual std::vector<const Channel*> channels() const = 0;
  virtual std::vector<const Schema*> schemas() const = 0;
  // Reads what an unindexed recording needs read before its messages (its
  // records front to back, once).
  virtual Result<void> prepare() = 0;
  // Also finds channels defined where only reading finds them (inside
  // chunks), so that channels() lists them all.
  virtual Result<void> discover() = 0;

  // A cursor over the messages `options` asks for; the reader outlives it.
  virtual Result<std::unique_ptr<MessageCursor>> messages(const ReadOptions& options) = 0;
  // The chunks, in file order.
  virtual Result<std::vector<ChunkSummary>> chunks() = 0;
  // First and last log time and count per channel, from indexes alone.
  virtual Result<std::unordered_map<std::uint32_t, ChannelTimes>> channel_times() = 0;
  // Messages per channel in [start, end) that the index of the chunk at
  // `offset` lists (for counting what a damaged chunk lost).
  virtual std::vector<std::pair<std::uint32_t, std::uint64_t>> indexed_counts(std::uint64_t offset,
                                                                              const ReadOptions& options) = 0;
};

}  // namespace recording
