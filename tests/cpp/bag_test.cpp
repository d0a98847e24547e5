// The ROS 1 bag reader: order across chunks, filters, bags without an index,
// cuts and damage, read through the same cursor as every recording.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bag_builder.hpp"
#include "recording/open/open.hpp"
#include "recording/bag/reader.hpp"
#include "recording/reader.hpp"
#include "read_cursor.hpp"

namespace {

using namespace bag_test;
using recording::MemorySource;
using recording::ReadOptions;
using recording::bag::BagReader;

using Seen = std::vector<std::pair<std::string, std::uint64_t>>;  // topic, log time

struct Read {
  Seen messages;
  std::vector<std::string> errors;
  std::vector<std::int32_t> values;  // each payload's "int32 n"
  std::string problem;               // why the index was not used
  bool indexed = false;
};

Read read_all(const Bytes& bag, ReadOptions options = {}, recording::ReaderLimits limits = {}) {
  Read out;
  auto reader = recording::open_reader(std::make_shared<MemorySource>(bag), limits);
  if (!reader) {
    out.errors.push_back(reader.error().text);
    return out;
  }
  out.problem = (*reader)->summary_problem();
  out.indexed = (*reader)->indexed();
  auto cursor = (*reader)->messages(options);
  if (!cursor) {
    out.errors.push_back(cursor.error().text);
    return out;
  }
  recording::testing::read_cursor(**cursor, out.errors, [&](const recording::MessageRef& m) {
    out.messages.emplace_back(m.channel->topic, m.log_time);
    EXPECT_EQ(m.publish_time, m.log_time);
    EXPECT_EQ(m.data.size(), 4u);
    if (m.data.size() == 4) {
      out.values.push_back(static_cast<std::int32_t>(recording::le32(m.data.data())));
    }
  }, 1000);
  return out;
}

const std::vector<Connection> kTwo = {{0, "/a"}, {1, "/b", "test_msgs/Other", "float64 x\n"}};

Message at(std::uint32_t conn, std::uint64_t seconds, std::int32_t n = 0) {
  return {conn, seconds * kSecond + 7, payload(n ? n : static_cast<std::int32_t>(seconds))};
}

// Chunk A (first in the file) holds /a at 10, 30, 50; chunk B holds /b at
// 20, 40 and 5 (out of order within it, and earlier than A).
Bag overlapping(const std::string& compression, bool close) {
  Bag bag(kTwo);
  bag.chunk({{at(0, 10), at(0, 30), at(0, 50)}, compression});
  bag.chunk({{at(1, 20), at(1, 40), at(1, 5)}, compression});
  if (close) bag.close();
  return bag;
}

Seen times(std::initializer_list<std::pair<const char*, std::uint64_t>> list) {
  Seen out;
  for (const auto& [topic, s] : list) out.emplace_back(topic, s * kSecond + 7);
  return out;
}

TEST(BagReader, MergesOverlappingChunksInLogTimeOrder) {
  for (const std::string compression : {"none", "bz2", "lz4"}) {
    for (bool indexed : {true, false}) {
      const Bag bag = overlapping(compression, indexed);
      const Read got = read_all(bag.bytes);
      const std::string label = compression + (indexed ? " indexed" : " unindexed");
      EXPECT_EQ(got.indexed, indexed) << label;
      EXPECT_EQ(got.messages, times({{"/b", 5}, {"/a", 10}, {"/b", 20}, {"/a", 30}, {"/b", 40}, {"/a", 50}}))
          << label;
      EXPECT_EQ(got.values, (std::vector<std::int32_t>{5, 10, 20, 30, 40, 50})) << label;
      // Unclosed, the bag says so after its messages.
      ASSERT_EQ(got.errors.size(), indexed ? 0u : 1u) << label;
      if (!indexed) EXPECT_NE(got.errors[0].find("without its index"), std::string::npos) << got.errors[0];
      ReadOptions file_order;
      file_order.log_time_order = false;
      EXPECT_EQ(read_all(bag.bytes, file_order).messages,
                times({{"/a", 10}, {"/a", 30}, {"/a", 50}, {"/b", 20}, {"/b", 40}, {"/b", 5}}))
          << label;
    }
  }
}

// Buffers come back from the pool with the size they had: an uncompressed
// chunk read after decompressed ones, while an overlapping chunk loads,
// keeps its own records (each payload is its time in seconds).
TEST(BagReader, UncompressedChunksKeepTheirRecordsWhileOthersLoad) {
  for (bool indexed : {true, false}) {
    Bag bag(kTwo);
    bag.chunk({{at(0, 1), at(0, 2), at(0, 3)}, "bz2"});
    bag.chunk({{at(0, 10), at(0, 30)}, "none"});
    bag.chunk({{at(1, 20), at(1, 40)}, "none"});
    bag.chunk({{at(0, 50), at(1, 60)}, "lz4"});
    bag.chunk({{at(0, 70), at(1, 80)}, "none"});
    if (indexed) bag.close();
    const Read got = read_all(bag.bytes);
    EXPECT_EQ(got.values, (std::vector<std::int32_t>{1, 2, 3, 10, 20, 30, 40, 50, 60, 70, 80})) << indexed;
  }
}

TEST(BagReader, ConnectionsAreChannelsWithTheirDefinitions) {
  const Bag bag = overlapping("bz2", true);
  auto reader = BagReader::open(std::make_shared<MemorySource>(bag.bytes));
  ASSERT_TRUE(reader) << reader.error().text;
  BagReader& r = **reader;
  const auto channels = r.channels();
  ASSERT_EQ(channels.size(), 2u);
  const recording::Channel& b = *channels[1];
  EXPECT_EQ(b.id, 1u);
  EXPECT_EQ(b.topic, "/b");
  EXPECT_EQ(b.message_encoding, "ros1");
  ASSERT_NE(b.schema, nullptr);
  EXPECT_EQ(b.schema->name, "test_msgs/Other");
  EXPECT_EQ(b.schema->encoding, "ros1msg");
  EXPECT_EQ(std::string(b.schema->data.begin(), b.schema->data.end()), "float64 x\n");
  EXPECT_EQ(b.schema_id, b.schema->id);
  EXPECT_EQ(b.metadata, (std::vector<std::pair<std::string, std::string>>{
                            {"md5sum", "0123456789abcdef0123456789abcdef"}, {"callerid", "/recorder"}}));
  const recording::Summary& s = r.summary();
  EXPECT_EQ(s.format, "ros1 bag");
  EXPECT_EQ(s.message_count, 6u);
  EXPECT_EQ(s.start_time, 5 * kSecond + 7);
  EXPECT_EQ(s.end_time, 50 * kSecond + 7);
  EXPECT_EQ(s.channel_message_counts, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0, 3}, {1, 3}}));
  auto times = r.channel_times();
  ASSERT_TRUE(times);
  EXPECT_EQ((*times)[1].first, 5 * kSecond + 7);
  EXPECT_EQ((*times)[1].last, 40 * kSecond + 7);
  EXPECT_EQ((*times)[1].count, 3u);
  auto chunks = r.chunks();
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[1].compression, "bz2");
  EXPECT_EQ((*chunks)[1].start_time, 5 * kSecond + 7);
  EXPECT_EQ((*chunks)[1].channels, std::vector<std::uint32_t>{1});
  ReadOptions early;
  early.end = 30 * kSecond;
  EXPECT_EQ(r.indexed_counts((*chunks)[0].offset, early),
            (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0, 1}}));
}

// Filters apply before a chunk is opened when the index tells what it
// holds: chunk B is damaged, and a reading that wants nothing of it never
// finds out.
TEST(BagReader, FiltersTopicsAndTimesBeforeOpeningChunks) {
  struct Case {
    const char* name;
    std::optional<std::unordered_set<std::string>> topics;
    std::optional<std::uint64_t> start, end;
    Seen want;
    std::size_t errors;
  };
  const Case cases[] = {
      {"topic a", std::unordered_set<std::string>{"/a"}, {}, {}, times({{"/a", 10}, {"/a", 30}, {"/a", 50}}), 0},
      {"window inside a", {}, 25 * kSecond, 55 * kSecond, times({{"/a", 30}, {"/a", 50}}), 0},
      {"topic b", std::unordered_set<std::string>{"/b"}, {}, {}, {}, 1},
      {"no topic", std::unordered_set<std::string>{"/none"}, {}, {}, {}, 0},
  };
  Bag bag(kTwo);
  bag.chunk({{at(0, 10), at(0, 30), at(0, 50)}, "bz2"});
  const std::uint64_t b = bag.chunk({{at(1, 2), at(1, 4)}, "bz2"});
  bag.close();
  // Damage chunk B's bz2 stream in its middle.
  bag.bytes[data_length_at(bag.bytes, b) + 4 + 20] ^= 0xFF;
  for (const Case& c : cases) {
    ReadOptions options;
    options.topics = c.topics;
    options.start = c.start;
    options.end = c.end;
    const Read got = read_all(bag.bytes, options);
    EXPECT_EQ(got.messages, c.want) << c.name;
    EXPECT_EQ(got.errors.size(), c.errors) << c.name;
  }
}

// A recorder that stopped leaves a bag without index (its header says
// index_pos 0), maybe with a chunk it never closed: chunk headers are
// written with sizes 0 and filled in when the chunk closes, so an open
// uncompressed chunk's records follow an empty chunk record.
TEST(BagReader, BagsWithoutIndexAreReadToTheirEnd) {
  Bag bag(kTwo);
  bag.chunk({{at(0, 1), at(1, 2)}, "lz4"});
  bag.chunk({{at(0, 3), at(1, 4)}, "bz2"});
  const std::uint64_t open_at = bag.bytes.size();
  append(bag.bytes, record({{"op", op(0x05)}, {"compression", text("none")}, {"size", u32(0)}}, {}));
  append(bag.bytes, message(at(0, 6)));
  append(bag.bytes, message(at(1, 5)));
  const Read got = read_all(bag.bytes);
  EXPECT_FALSE(got.indexed);
  EXPECT_EQ(got.messages, times({{"/a", 1}, {"/b", 2}, {"/a", 3}, {"/b", 4}, {"/b", 5}, {"/a", 6}}));
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_NE(got.errors[0].find("not closed"), std::string::npos) << got.errors[0];
  // Cut inside the last message: the one before it is still read.
  const Bytes cut(bag.bytes.begin(), bag.bytes.end() - 2);
  const Read partial = read_all(cut);
  EXPECT_EQ(partial.messages, times({{"/a", 1}, {"/b", 2}, {"/a", 3}, {"/b", 4}, {"/a", 6}}));
  ASSERT_EQ(partial.errors.size(), 1u);
  EXPECT_NE(partial.errors[0].find("cut short"), std::string::npos) << partial.errors[0];
  EXPECT_GT(open_at, 0u);
}

// Bytes in memory that remember where each read began.
class CountingSource final : public recording::ByteSource {
 public:
  explicit CountingSource(Bytes bytes) : inner_(std::move(bytes)) {}
  std::uint64_t size() const override { return inner_.size(); }
  recording::Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    starts.push_back(offset);
    return inner_.read(offset, out);
  }
  mutable std::vector<std::uint64_t> starts;

 private:
  MemorySource inner_;
};

// Without an index, the channels are found in the chunks that introduce
// them: a chunk whose index data names only known connections is not opened.
TEST(BagReader, DiscoveringOpensOnlyChunksThatIntroduceConnections) {
  Bag bag({{0, "/a"}, {1, "/b"}, {2, "/c"}});
  const std::uint64_t first = bag.chunk({{at(0, 1)}, "bz2"});
  const std::uint64_t second = bag.chunk({{at(0, 2)}, "bz2"});
  const std::uint64_t third = bag.chunk({{at(1, 3), at(2, 4)}, "lz4"});
  auto source = std::make_shared<CountingSource>(bag.bytes);
  auto reader = BagReader::open(source);
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->discover());
  std::vector<std::string> topics;
  for (const recording::Channel* c : (*reader)->channels()) topics.push_back(c->topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"/a", "/b", "/c"}));
  const auto opened = [&](std::uint64_t at) {
    return std::find(source->starts.begin(), source->starts.end(), at) != source->starts.end();
  };
  EXPECT_TRUE(opened(first));
  EXPECT_FALSE(opened(second));
  EXPECT_TRUE(opened(third));
}

// An index that does not hold together is not used: the bag is read front
// to back instead, every message found, nothing reported lost.
TEST(BagReader, AnIndexThatDoesNotHoldTogetherIsPassedOver) {
  Bag base(kTwo);
  const std::uint64_t first = base.chunk({{at(0, 1), at(1, 2)}, "bz2"});
  const std::uint64_t second = base.chunk({{at(0, 3), at(1, 4)}, "none"});
  const std::uint64_t index_pos = base.close();
  const std::size_t header = 13;
  std::size_t first_info = index_pos;
  for (int i = 0; i < 2; ++i) first_info += 8 + (data_length_at(base.bytes, first_info) - first_info - 4) +
                                            recording::le32(&base.bytes[data_length_at(base.bytes, first_info)]);
  struct Case {
    const char* name;
    std::size_t at;
    int width;
    std::uint64_t value;
    const char* problem;
    const char* error = nullptr;  // an index past the end is also what a cut leaves
  };
  const Case cases[] = {
      {"index past the end", field_at(base.bytes, header, "index_pos"), 8, base.bytes.size() + 10, "outside",
       "before its index"},
      {"index in the header", field_at(base.bytes, header, "index_pos"), 8, 20, "outside"},
      {"index at a chunk", field_at(base.bytes, header, "index_pos"), 8, second, "holds a chunk record"},
      {"one chunk more counted", field_at(base.bytes, header, "chunk_count"), 4, 3, "counts"},
      {"one connection fewer counted", field_at(base.bytes, header, "conn_count"), 4, 1, "counts"},
      {"chunk info inside a chunk", field_at(base.bytes, first_info, "chunk_pos"), 8, first + 3, "no chunk record fits"},
      {"chunk info past the index", field_at(base.bytes, first_info, "chunk_pos"), 8, index_pos + 2, "outside"},
      {"chunk info on the other chunk", field_at(base.bytes, first_info, "chunk_pos"), 8, second, "outside"},
  };
  for (const Case& c : cases) {
    Bytes bag = base.bytes;
    ASSERT_NE(c.at, 0u) << c.name;
    if (c.width == 8) put64(bag, c.at, c.value);
    else put32(bag, c.at, static_cast<std::uint32_t>(c.value));
    const Read got = read_all(bag);
    EXPECT_FALSE(got.indexed) << c.name;
    EXPECT_NE(got.problem.find(c.problem), std::string::npos) << c.name << ": " << got.problem;
    EXPECT_EQ(got.messages, times({{"/a", 1}, {"/b", 2}, {"/a", 3}, {"/b", 4}})) << c.name;
    if (c.error == nullptr) {
      EXPECT_EQ(got.errors, std::vector<std::string>{}) << c.name;
    } else {
      ASSERT_EQ(got.errors.size(), 1u) << c.name;
      EXPECT_NE(got.errors[0].find(c.error), std::string::npos) << c.name << ": " << got.errors[0];
    }
  }
}

// A bag cut anywhere yields the messages of the chunks before the cut, in
// order, then one error; never more messages than the whole bag holds.
TEST(BagReader, ACutBagYieldsWhatLiesBeforeTheCut) {
  for (const std::string compression : {"none", "bz2"}) {
    Bag bag(kTwo);
    std::vector<std::uint64_t> chunk_ends;
    for (std::uint64_t t = 1; t <= 4; ++t) {
      bag.chunk({{at(0, 2 * t), at(1, 2 * t + 1)}, t % 2 ? compression : "lz4"});
      chunk_ends.push_back(bag.bytes.size());
    }
    const std::uint64_t index_pos = bag.close();
    std::size_t last = 0;
    for (std::size_t keep = 0; keep < bag.bytes.size(); ++keep) {
      const Bytes cut(bag.bytes.begin(), bag.bytes.begin() + static_cast<std::ptrdiff_t>(keep));
      const Read got = read_all(cut);
      ASSERT_LE(got.messages.size(), 8u);
      for (std::size_t i = 0; i < got.messages.size(); ++i) {
        ASSERT_EQ(got.messages[i].second, (i + 2) * kSecond + 7) << "cut at " << keep;
      }
      const auto whole = static_cast<std::size_t>(
          std::count_if(chunk_ends.begin(), chunk_ends.end(), [&](std::uint64_t end) { return end <= keep; }));
      ASSERT_GE(got.messages.size(), 2 * whole) << "cut at " << keep;
      ASSERT_GE(got.messages.size(), last) << "cut at " << keep;  // cutting later never loses messages
      last = got.messages.size();
      if (keep < index_pos) ASSERT_FALSE(got.errors.empty()) << "cut at " << keep;
      for (const std::string& e : got.errors) ASSERT_EQ(e.find('\n'), std::string::npos);
    }
    EXPECT_EQ(last, 8u);
  }
}

// Damage to chunk B loses its messages only; the reading goes on with C.
TEST(BagReader, DamagedChunksAreReportedAndPassedOver) {
  struct Case {
    const char* name;
    std::string compression;
    std::int64_t size_delta;
    int damage;  // 0 none, 1 a byte of the data, 2 the compression's name, 3 the data length
    const char* error;
  };
  const Case cases[] = {
      {"bz2 yields less than declared", "bz2", 100, 0, "decompresses to"},
      {"bz2 yields more than declared", "bz2", -10, 0, "more than the"},
      {"bz2 damaged", "bz2", 0, 1, "bz2 data"},
      {"lz4 yields less than declared", "lz4", 100, 0, "decompresses to"},
      {"lz4 yields more than declared", "lz4", -10, 0, "more than the"},
      {"lz4 damaged", "lz4", 0, 1, "lz4 data"},
      {"none shorter than declared", "none", 3, 0, "not the"},
      {"declared past the limit", "bz2", std::int64_t{2} << 20, 0, "more than the"},
      {"unknown compression", "bz2", 0, 2, "not one ROS bags use"},
  };
  for (const Case& c : cases) {
    for (bool indexed : {true, false}) {
      Bag bag(kTwo);
      bag.chunk({{at(0, 1), at(1, 2)}, "none"});
      const std::uint64_t b = bag.chunk({{at(0, 3), at(1, 4)}, c.compression, c.size_delta});
      bag.chunk({{at(0, 5), at(1, 6)}, "lz4"});
      if (indexed) bag.close();
      const std::size_t data = data_length_at(bag.bytes, b) + 4;
      // lz4 frames carry no checksum here: damage their magic.
      if (c.damage == 1) bag.bytes[data + 1] ^= 0x55;
      if (c.damage == 2) bag.bytes[field_at(bag.bytes, b, "compression")] = 'x';
      recording::ReaderLimits limits;
      limits.max_chunk_size = 1u << 20;
      const Read got = read_all(bag.bytes, {}, limits);
      const std::string label = std::string(c.name) + (indexed ? " indexed" : " unindexed");
      EXPECT_EQ(got.messages, times({{"/a", 1}, {"/b", 2}, {"/a", 5}, {"/b", 6}})) << label;
      ASSERT_EQ(got.errors.size(), indexed ? 1u : 2u) << label;
      EXPECT_NE(got.errors[0].find(c.error), std::string::npos) << label << ": " << got.errors[0];
      EXPECT_NE(got.errors[0].find("chunk record at byte " + std::to_string(b)), std::string::npos) << got.errors[0];
    }
  }
}

// A chunk whose records cannot start like records (a stream of zeros,
// declaring what it inflates to) is refused after its first bytes, not
// inflated whole.
TEST(BagReader, ChunksOfZerosAreRefusedAtTheirFirstBytes) {
  for (const std::string compression : {"bz2", "lz4"}) {
    Bag bag(kTwo);
    bag.chunk({{at(0, 1)}, "none"});
    const Bytes zeros(std::size_t{64} << 20, 0);
    const std::uint64_t b = bag.bytes.size();
    append(bag.bytes, record({{"op", op(0x05)}, {"compression", text(compression)},
                              {"size", u32(static_cast<std::uint32_t>(zeros.size()))}},
                             compress(compression, zeros)));
    bag.chunk({{at(0, 3)}, "none"});
    const Read got = read_all(bag.bytes);
    EXPECT_EQ(got.messages, times({{"/a", 1}, {"/a", 3}})) << compression;
    ASSERT_FALSE(got.errors.empty()) << compression;
    EXPECT_NE(got.errors[0].find("does not start with a record"), std::string::npos) << got.errors[0];
    EXPECT_NE(got.errors[0].find("chunk record at byte " + std::to_string(b)), std::string::npos) << got.errors[0];
  }
}

// Lengths that no record can have: read front to back, the bag breaks off
// there with one error, after the messages before it.
TEST(BagReader, DamagedLengthsStopTheReadingWhereTheyLie) {
  struct Case {
    const char* name;
    int field;  // 0 header length, 1 data length
    std::uint32_t value;
    const char* error;
  };
  const Case cases[] = {
      {"header length huge", 0, 0xFFFFFFF0u, "header length"},
      {"header length zero", 0, 0, "no op field"},
      {"header length one short", 0, 3, "bag is damaged here"},
      {"data length huge", 1, 0xFFFFFFF0u, "cut short"},
  };
  for (const Case& c : cases) {
    Bag bag(kTwo);
    bag.chunk({{at(0, 1), at(1, 2)}, "bz2"});
    const std::uint64_t b = bag.chunk({{at(0, 3), at(1, 4)}, "none"});
    bag.chunk({{at(0, 5)}, "none"});
    bag.close();
    if (c.field == 0) {
      const std::uint32_t real = recording::le32(&bag.bytes[b]);
      put32(bag.bytes, b, c.value ? c.value : 0);
      if (c.value == 3) put32(bag.bytes, b, real - 3);
    } else {
      put32(bag.bytes, data_length_at(bag.bytes, b), c.value);
    }
    const Read got = read_all(bag.bytes);
    EXPECT_FALSE(got.indexed) << c.name;
    EXPECT_EQ(got.messages, times({{"/a", 1}, {"/b", 2}})) << c.name;
    ASSERT_EQ(got.errors.size(), 1u) << c.name;
    EXPECT_NE(got.errors[0].find(c.error), std::string::npos) << c.name << ": " << got.errors[0];
    EXPECT_NE(got.errors[0].find(std::to_string(b)), std::string::npos) << c.name << ": " << got.errors[0];
  }
}

TEST(BagReader, RecordsInsideAChunkThatDoNotHoldTogetherLoseTheChunk) {
  struct Case {
    const char* name;
    Bytes records;
    const char* error;
  };
  const Bytes good = message(at(0, 3));
  Bytes long_data = good;
  put32(long_data, data_length_at(long_data, 0), 1000);
  const Case cases[] = {
      {"data past the records", long_data, "runs past its records"},
      {"records end in a length", Bytes(good.begin(), good.end() - 6), "runs past its records"},
      {"message without time", record({{"op", op(0x02)}, {"conn", u32(0)}}, payload(1)), "lacks its conn or time"},
      {"message of no connection", message({7, 3 * kSecond, payload(3)}), "names connection 7"},
      {"connection redefined", connection({0, "/elsewhere"}), "connection 0 is defined twice"},
      {"no op", record({{"conn", u32(0)}}, {}), "no op field"},
  };
  for (const Case& c : cases) {
    for (bool indexed : {true, false}) {
      Bag bag(kTwo);
      bag.chunk({{at(0, 1), at(1, 2)}, "none"});
      const std::uint64_t b = bag.bytes.size();
      append(bag.bytes, record({{"op", op(0x05)}, {"compression", text("none")},
                                {"size", u32(static_cast<std::uint32_t>(c.records.size()))}},
                               c.records));
      // Its index data, so that a reading front to back knows its times too.
      Bytes entry = time(3 * kSecond);
      append(entry, u32(0));
      append(bag.bytes, record({{"op", op(0x04)}, {"ver", u32(1)}, {"conn", u32(0)}, {"count", u32(1)}}, entry));
      bag.infos.push_back({b, 3 * kSecond, 3 * kSecond, {{0, 1}}});
      bag.chunk({{at(0, 5), at(1, 6)}, "bz2"});
      if (indexed) bag.close();
      const Read got = read_all(bag.bytes);
      const std::string label = std::string(c.name) + (indexed ? " indexed" : " unindexed");
      EXPECT_EQ(got.messages, times({{"/a", 1}, {"/b", 2}, {"/a", 5}, {"/b", 6}})) << label;
      ASSERT_GE(got.errors.size(), 1u) << label;
      EXPECT_NE(got.errors[0].find(c.error), std::string::npos) << label << ": " << got.errors[0];
      EXPECT_NE(got.errors[0].find("chunk record at byte " + std::to_string(b)), std::string::npos) << got.errors[0];
    }
  }
}

// An index whose times say a chunk starts later than it does: every message
// is still read, and the broken order is said once, as a bag error.
TEST(BagReader, ChunkInfoTimesThatLieAreReported) {
  Bag bag(kTwo);
  bag.chunk({{at(0, 1), at(1, 2)}, "none"});
  bag.chunk({{at(0, 3), at(1, 4)}, "none"});
  bag.infos[1].start = 0;  // opened first, before chunk A
  bag.infos[0].start = 10 * kSecond;
  bag.infos[0].end = 12 * kSecond;
  bag.close();
  recording::MessageRef m;
  auto reader = recording::open_reader(std::make_shared<MemorySource>(bag.bytes));
  ASSERT_TRUE(reader);
  auto cursor = (*reader)->messages({});
  ASSERT_TRUE(cursor);
  std::size_t n = 0;
  std::vector<std::string> errors;
  for (int i = 0; i < 20; ++i) {
    auto got = (*cursor)->next(m);
    if (!got) {
      errors.push_back(got.error().display());
      continue;
    }
    if (!*got) break;
    ++n;
  }
  EXPECT_EQ(n, 4u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("ROS bag error: ", 0), 0u) << errors[0];
  EXPECT_TRUE((*cursor)->order_broken());
}

TEST(BagReader, WhatIsNotABagOfFormat2IsRefusedAtOpen) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"#ROSBAG V1.2\n" + std::string(100, '\0'), "first line is '#ROSBAG V1.2'"},
      {"#ROSBAG V2.0\n", "breaks off at byte 13"},
      {"#ROSBAG V2", "breaks off at byte 10, inside its first line"},
      {"#ROS", "breaks off at byte 4"},
      {"#ROSBAG V2.0\n" + std::string(30, '\0'), "no op field"},
  };
  for (const Case& c : cases) {
    const Read got = read_all(Bytes(c.bytes.begin(), c.bytes.end()));
    ASSERT_EQ(got.errors.size(), 1u) << c.bytes;
    EXPECT_NE(got.errors[0].find(c.error), std::string::npos) << c.bytes << ": " << got.errors[0];
    EXPECT_EQ(got.errors[0].find("MCAP"), std::string::npos) << got.errors[0];
  }
  // A bag header of every length up to its own: a clear error each time.
  const Bag bag(kTwo);
  for (std::size_t n = 13; n < 4096; n += 97) {
    const Read got = read_all(Bytes(bag.bytes.begin(), bag.bytes.begin() + static_cast<std::ptrdiff_t>(n)));
    ASSERT_EQ(got.errors.size(), 1u) << n;
    EXPECT_NE(got.errors[0].find("breaks off"), std::string::npos) << n << ": " << got.errors[0];
  }
}

// Message records outside chunks (a writer that does not chunk) are read
// as runs of loose records, merged with the chunks by time.
TEST(BagReader, MessagesOutsideChunksAreRead) {
  Bag bag(kTwo);
  append(bag.bytes, connection(kTwo[0]));
  append(bag.bytes, message(at(0, 4)));
  append(bag.bytes, message(at(0, 1)));
  bag.chunk({{at(1, 2), at(1, 3)}, "lz4"});
  const Read got = read_all(bag.bytes);
  EXPECT_EQ(got.messages, times({{"/a", 1}, {"/b", 2}, {"/b", 3}, {"/a", 4}}));
  EXPECT_EQ(got.errors.size(), 1u);  // not closed
}

}  // namespace
