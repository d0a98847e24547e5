// A rosbag2 folder: metadata.yaml and the files it lists (SQLite databases,
// MCAP files), read as one recording.
//
// Each file keeps its own reader; the folder merges their messages by log
// time (ties to the file listed first), or gives them file after file in
// file order. Channels of the files are made one when they agree on topic,
// encoding and schema, and numbered anew, since each file numbers its own.
// A file that cannot be read past some point loses what lies after it; the
// other files are read on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "recording/reader.hpp"
#include "recording/rosbag2/metadata.hpp"

namespace recording::rosbag2 {

// Opens one file of a bag folder, whatever its kind: the reader of any
// recording sits above this folder and hands itself down.
using MemberOpener = std::function<Result<std::unique_ptr<RecordingReader>>(const std::string& path, ReaderLimits)>;

class FolderReader final : public RecordingReader {
 public:
  // Reads `folder`/metadata.yaml and opens every file it lists with
  // `open_member`.
  static Result<std::unique_ptr<FolderReader>> open(const std::string& folder, ReaderLimits limits,
                                                    const MemberOpener& open_member);

  // Counts when every file counts its messages; made when first asked for,
  // since a database counts by reading its messages table through.
  const Summary& summary() const override;
  bool indexed() const override;
  const std::string& summary_problem() const override { return problem_; }
  std::uint64_t size() const override { return size_; }
  std::vector<const Channel*> channels() const override;
  std::vector<const Schema*> schemas() const override;
  Result<void> prepare() override;
  Result<void> discover() override;
  Result<std::unique_ptr<MessageCursor>> messages(const ReadOptions& options) override;
  // Chunks are a file's own; the folder is read as one part.
  Result<std::vector<ChunkSummary>> chunks() override { return std::vector<ChunkSummary>{}; }
  Result<std::unordered_map<std::uint32_t, ChannelTimes>> channel_times() override;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> indexed_counts(std::uint64_t, const ReadOptions&) override {
    return {};
  }

  const BagMetadata& metadata() const { return metadata_; }

  // The folder's channel for a channel of member `member` (made on first
  // sight: a file may find channels only while it is read).
  const Channel* map(std::size_t member, const Channel* channel);

  struct Member {
    std::string name;  // as metadata.yaml lists it
    std::unique_ptr<RecordingReader> reader;
    std::unordered_map<const Channel*, const Channel*> channels;  // the member's -> the folder's
  };
  const std::vector<Member>& members() const { return members_; }

 private:
  FolderReader() = default;
  void map_known();
  void make_summary();

  BagMetadata metadata_;
  std::vector<Member> members_;
  mutable Summary summary_;
  mutable bool summarized_ = false;
  std::string problem_;
  std::uint64_t size_ = 0;
  // What makes two files' channels one: topic, message encoding, schema.
  using ChannelKey =
      std::tuple<std::string, std::string, std::string, std::string, std::vector<std::uint8_t>, bool>;
  std::map<ChannelKey, const Channel*> by_key_;
  using SchemaKey = std::tuple<std::string, std::string, std::vector<std::uint8_t>, bool>;
  std::map<SchemaKey, std::shared_ptr<Schema>> schema_by_key_;
  std::vector<std::shared_ptr<Channel>> channels_;
  std::vector<std::shared_ptr<Schema>> schemas_;
};

}  // namespace recording::rosbag2
