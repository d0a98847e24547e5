// Whole ROS 1 bags through the recording reader: opening (the bag header,
// the index and its checks), the front-to-back reading of bags without a
// usable index, chunks decompressed ahead on worker threads, the merge in
// log-time order and in file order, topic and time filters, and the index
// data reading of `info`. The whole input is the bag.
//
// Besides crashes and sanitizer reports: messages come in log-time order
// unless the reader says an index lied about a chunk's times, both orders
// yield the same messages when nothing failed, a filter yields a subset,
// and a chunk costs no more memory than the check below allows (chunks are
// capped for the fuzzer, as a program would cap them for a small machine).
#include <algorithm>
#include <tuple>

#include "fuzz_common.hpp"
#include "recording/bag/reader.hpp"

namespace {

using namespace recording;

struct Seen {
  std::uint32_t channel;
  std::uint64_t log_time;
  std::uint64_t size;
  friend bool operator<(const Seen& a, const Seen& b) {
    return std::tie(a.channel, a.log_time, a.size) < std::tie(b.channel, b.log_time, b.size);
  }
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Reads every message the cursor gives, reading on past damaged blocks; says
// whether anything failed.
bool drain(MessageCursor& cursor, std::vector<Seen>& out, bool time_order) {
  bool failed = false;
  std::uint64_t last = 0;
  for (int errors = 0; errors < 10000;) {
    MessageRef m;
    const std::size_t before = cursor.failures().size();
    auto got = cursor.next(m);
    if (!got) {
      failed = true;
      ++errors;
      FUZZ_CHECK(!got.error().text.empty(), "an error without a text");
      if (cursor.failures().size() == before) break;  // where the bag breaks off
      continue;
    }
    if (!*got) break;
    FUZZ_CHECK(m.channel != nullptr, "a message without a channel");
    FUZZ_CHECK(m.channel->schema != nullptr, "a bag channel without its schema");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindle::fuzz;
  MemoryWatch::install();
  MemoryWatch::reset();
  {
    const ExactBytes exact({data, size});
    const auto view = exact.view();
    auto source = std::make_shared<MemorySource>(std::vector<std::uint8_t>(view.begin(), view.end()));
    ReaderLimits limits;
    limits.max_chunk_size = std::uint64_t{16} << 20;
    auto opened = bag::BagReader::open(source, limits);
    if (opened) {
      bag::BagReader& reader = **opened;
      std::vector<Seen> by_time, by_file, filtered;
      ReadOptions options;
      auto cursor = reader.messages(options);
      const bool failed_time = cursor ? drain(**cursor, by_time, true) : true;
      options.log_time_order = false;
      cursor = reader.messages(options);
      const bool failed_file = cursor ? drain(**cursor, by_file, false) : true;
      if (!failed_time && !failed_file) {
        std::sort(by_time.begin(), by_time.end());
        std::sort(by_file.begin(), by_file.end());
        FUZZ_CHECK(by_time == by_file, "the two orders yield different messages");
      }
      // A filter keeps a subset: the first channel's topic, a time window.
      ReadOptions narrow;
      const auto channels = reader.channels();
      if (!channels.empty()) narrow.topics = std::unordered_set<std::string>{channels.front()->topic};
      narrow.start = 1;
      narrow.end = std::uint64_t{1} << 62;
      cursor = reader.messages(narrow);
      if (cursor) {
        const bool failed_filtered = drain(**cursor, filtered, true);
        if (!failed_time && !failed_filtered) FUZZ_CHECK(filtered.size() <= by_time.size(), "a filter added messages");
      }
      (void)reader.discover();
      (void)reader.channel_times();
      if (auto chunks = reader.chunks(); chunks && !chunks->empty()) {
        (void)reader.indexed_counts(chunks->front().offset, narrow);
      }
    }
  }
  check_memory(size);
  return 0;
}
