// What the recording-reader fuzz targets check of any reader, whatever the
// container: every message of both orders and of a filtered read is read
// (on past damaged blocks), messages come in log-time order unless the
// reader says an index lied about a block's times, both orders yield the
// same messages when nothing failed, a filter yields a subset, and the
// summary interfaces of `info` answer without crashing.
#pragma once

#include <algorithm>
#include <tuple>
#include <vector>

#include "fuzz_common.hpp"
#include "recording/reader.hpp"

namespace brindle::fuzz {

struct SeenMessage {
  std::uint32_t channel;
  std::uint64_t log_time;
  std::uint64_t size;
  friend bool operator<(const SeenMessage& a, const SeenMessage& b) {
    return std::tie(a.channel, a.log_time, a.size) < std::tie(b.channel, b.log_time, b.size);
  }
  friend bool operator==(const SeenMessage&, const SeenMessage&) = default;
};

// Reads every message the cursor gives, reading on past damaged blocks; says
// whether anything failed. `schemas_known`: every channel of this container
// carries its schema.
inline bool drain(recording::MessageCursor& cursor, std::vector<SeenMessage>& out, bool time_order,
                  bool schemas_known) {
  bool failed = false;
  std::uint64_t last = 0;
  for (int errors = 0; errors < 10000;) {
    recording::MessageRef m;
    const std::size_t before = cursor.failures().size();
    auto got = cursor.next(m);
    if (!got) {
      failed = true;
      ++errors;
      FUZZ_CHECK(!got.error().text.empty(), "an error without a text");
      if (cursor.failures().size() == before) break;  // where the recording breaks off
      continue;
    }
    if (!*got) break;
    FUZZ_CHECK(m.channel != nullptr, "a message without a channel");
    if (schemas_known) FUZZ_CHECK(m.channel->schema != nullptr, "a channel without its schema");
    if (time_order && !cursor.order_broken()) {
      FUZZ_CHECK(m.log_time >= last, "messages out of log-time order");
    }
    last = m.log_time;
    // Touch the payload: it must lie in memory the reader owns.
    volatile std::uint8_t sum = 0;
    for (std::uint8_t b : m.data) sum = static_cast<std::uint8_t>(sum + b);
    out.push_back({m.channel->id, m.log_time, m.data.size()});
  }
  return failed;
}

inline void exercise_reader(recording::RecordingReader& reader, bool schemas_known) {
  std::vector<SeenMessage> by_time, by_file, filtered;
  recording::ReadOptions options;
  auto cursor = reader.messages(options);
  const bool failed_time = cursor ? drain(**cursor, by_time, true, schemas_known) : true;
  options.log_time_order = false;
  cursor = reader.messages(options);
  const bool failed_file = cursor ? drain(**cursor, by_file, false, schemas_known) : true;
  if (!failed_time && !failed_file) {
    std::sort(by_time.begin(), by_time.end());
    std::sort(by_file.begin(), by_file.end());
    FUZZ_CHECK(by_time == by_file, "the two orders yield different messages");
  }
  // A filter keeps a subset: the first channel's topic, a time window.
  recording::ReadOptions narrow;
  const auto channels = reader.channels();
  if (!channels.empty()) narrow.topics = std::unordered_set<std::string>{channels.front()->topic};
  narrow.start = 1;
  narrow.end = std::uint64_t{1} << 62;
  cursor = reader.messages(narrow);
  if (cursor) {
    const bool failed_filtered = drain(**cursor, filtered, true, schemas_known);
    if (!failed_time && !failed_filtered) FUZZ_CHECK(filtered.size() <= by_time.size(), "a filter added messages");
  }
  (void)reader.discover();
  (void)reader.channel_times();
  if (auto chunks = reader.chunks(); chunks && !chunks->empty()) {
    (void)reader.indexed_counts(chunks->front().offset, narrow);
  }
}

}  // namespace brindle::fuzz
