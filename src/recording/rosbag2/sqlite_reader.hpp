// rosbag2's SQLite storage: one `.db3` file with a `topics` table (a channel
// per row), a `messages` table (topic id, receive time, CDR payload) and, in
// newer recorders, `message_definitions` (the schema text per type).
//
// The database is opened read-only and immutable, so that nothing is ever
// written beside it (no journal, no lock) and a file on a read-only mount
// reads as well. Messages come from one statement stepped by the cursor:
// the payload is the blob SQLite lends until the next step, so a message is
// never copied here. Log-time order rides on the recorder's timestamp index;
// a database without one is sorted by SQLite on (timestamp, row) alone and
// each payload fetched by its row, so that memory holds keys, never
// payloads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "recording/reader.hpp"

struct sqlite3;

namespace recording::rosbag2 {

// Whether `head` (the first bytes of a file) is an SQLite database's header.
bool is_sqlite_header(std::span<const std::uint8_t> head);
inline constexpr std::size_t kSqliteHeaderSize = 16;

class SqliteReader final : public RecordingReader {
 public:
  // Opens the database at `path` and reads its topics and definitions.
  // Fails with a RosBag error for a file that is not an SQLite database, is
  // damaged, or lacks the tables of a rosbag2 recording.
  static Result<std::unique_ptr<SqliteReader>> open(const std::string& path);
  ~SqliteReader() override;
  SqliteReader(const SqliteReader&) = delete;
  SqliteReader& operator=(const SqliteReader&) = delete;

  const Summary& summary() const override;
  // Whether log-time order comes from the recorder's timestamp index.
  bool indexed() const override { return time_index_; }
  const std::string& summary_problem() const override { return problem_; }
  std::uint64_t size() const override { return size_; }
  std::vector<const Channel*> channels() const override;
  std::vector<const Schema*> schemas() const override;
  Result<void> prepare() override { return {}; }
  Result<void> discover() override { return {}; }
  Result<std::unique_ptr<MessageCursor>> messages(const ReadOptions& options) override;
  // A database has no chunks: it is read as one part.
  Result<std::vector<ChunkSummary>> chunks() override { return std::vector<ChunkSummary>{}; }
  Result<std::unordered_map<std::uint32_t, ChannelTimes>> channel_times() override;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> indexed_counts(std::uint64_t,
                                                                      const ReadOptions&) override {
    return {};
  }

  const std::string& path() const { return path_; }

 private:
  SqliteReader() = default;
  Result<void> read_tables();
  // Counts, first and last times per topic: one pass over the messages
  // table, made when first asked for.
  Result<void> count() const;
  brindle::DecodeError error(std::string_view doing) const;

  sqlite3* db_ = nullptr;
  std::string path_;
  std::uint64_t size_ = 0;
  bool time_index_ = false;
  std::string problem_;
  std::vector<std::shared_ptr<Channel>> channels_;  // by topic id, ascending
  std::vector<std::shared_ptr<Schema>> schemas_;
  std::vector<const Channel*> by_id_;  // topic id -> channel (null: none)

  mutable Summary summary_;
  mutable bool counted_ = false;
  mutable std::optional<std::unordered_map<std::uint32_t, ChannelTimes>> times_;
};

}  // namespace recording::rosbag2
