// The MCAP reader: order, filters and the bounds it keeps on damaged files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mcap_builder.hpp"
#include "recording/crc32.hpp"
#include "recording/mcap/reader.hpp"
#include "read_cursor.hpp"

namespace {

using namespace mcap_test;
using recording::MemorySource;
using recording::ReadOptions;
using recording::mcap::McapReader;

// Messages as (topic, log time) in the order the cursor gave them, and every error text from open,
// messages() or the cursor.
struct Read {
  std::vector<std::pair<std::string, std::uint64_t>> messages;  // topic, log time
  std::vector<std::string> errors;
};

// An error from open or from messages() ends the read with that one error and no messages;
// otherwise read_cursor reads on, bounded at 1000 messages and errors together, so a file that
// keeps reporting damage still ends the loop.
Read read_all(const Bytes& file, ReadOptions options = {}, recording::ReaderLimits limits = {}) {
  Read out;
  auto reader = McapReader::open(std::make_shared<MemorySource>(file), limits);
  if (!reader) {
    out.errors.push_back(reader.error().text);
    return out;
  }
  auto cursor = (*reader)->messages(options);
  if (!cursor) {
    out.errors.push_back(cursor.error().text);
    return out;
  }
  recording::testing::read_cursor(
      **cursor, out.errors, [&](const recording::MessageRef& m) { out.messages.emplace_back(m.channel->topic, m.log_time); },
      1000);
  return out;
}

// Two channels; chunk A (in the file first) holds times 10, 30, 50 and chunk
// B holds 20, 40 and 5 (out of order within it, and earlier than A).
struct Overlapping {
  File file;
  std::vector<std::pair<std::uint64_t, ChunkSpec>> chunks;

  // The schema is written only in chunk A, so channel 2 in chunk B relies on a schema the reader
  // met in an earlier chunk; each chunk is kept with the value file.add returned for it and handed
  // with its spec to finish.
  explicit Overlapping(const std::string& compression, bool summary) {
    ChunkSpec a{10, 50, {}, compression};
    for (auto r : {schema(1, "t/msg/N", "int32 n"), channel(1, 1, "/a"), message(1, 10), message(1, 30), message(1, 50)}) {
      a.records.insert(a.records.end(), r.begin(), r.end());
    }
    ChunkSpec b{5, 40, {}, compression};
    for (auto r : {channel(2, 1, "/b"), message(2, 20), message(2, 40), message(2, 5)}) {
      b.records.insert(b.records.end(), r.begin(), r.end());
    }
    chunks.emplace_back(file.add(chunk(a)), a);
    chunks.emplace_back(file.add(chunk(b)), b);
    file.finish(chunks, {}, summary);
  }
};

TEST(McapReader, MergesOverlappingChunksInLogTimeOrder) {
  // All four combinations of compression and summary must give the same order.
  for (const std::string compression : {"", "zstd"}) {
    for (bool summary : {true, false}) {
      const Overlapping o(compression, summary);
      const Read got = read_all(o.file.bytes);
      // The streamed text is built only when the expectation fails, that is when errors is not
      // empty, so front() has an element.
      EXPECT_TRUE(got.errors.empty()) << got.errors.front();
      const std::vector<std::pair<std::string, std::uint64_t>> want = {
          {"/b", 5}, {"/a", 10}, {"/b", 20}, {"/a", 30}, {"/b", 40}, {"/a", 50}};
      EXPECT_EQ(got.messages, want) << "compression '" << compression << "', summary " << summary;
      ReadOptions file_order;
      file_order.log_time_order = false;
      // File order takes A's records, then B's as written, 5 after 40 included: nothing is sorted,
      // not even within a chunk.
      const std::vector<std::pair<std::string, std::uint64_t>> in_file = {
          {"/a", 10}, {"/a", 30}, {"/a", 50}, {"/b", 20}, {"/b", 40}, {"/b", 5}};
      EXPECT_EQ(read_all(o.file.bytes, file_order).messages, in_file);
    }
  }
}

TEST(McapReader, FiltersTopicsAndTimes) {
  const Overlapping o("zstd", true);
  ReadOptions options;
  // Trace: the topic leaves /b's 20, 40 and 5; start 6 drops 5, and the expected result also drops
  // 40, so end itself is not included.
  options.topics = std::unordered_set<std::string>{"/b"};
  options.start = 6;
  options.end = 40;
  const std::vector<std::pair<std::string, std::uint64_t>> want = {{"/b", 20}};
  EXPECT_EQ(read_all(o.file.bytes, options).messages, want);
}

// Damage to chunk B loses its messages only; the reading goes on.
TEST(McapReader, DamagedChunksAreReportedAndPassedOver) {
  // declared_delta travels in ChunkSpec to the chunk builder and shifts the size the chunk
  // declares; error is a piece of text the reported error must contain.
  struct Case {
    const char* name;
    std::string compression;
    bool crc_ok;
    std::int64_t declared_delta;
    const char* error;
  };
  const Case cases[] = {
      {"crc mismatch", "", false, 0, "its CRC does not match"},
      {"zstd yields less than declared", "zstd", true, 100, "decompresses to"},
      {"zstd frame says more than declared", "zstd", true, -10, "more than the"},
      {"huge declared size", "zstd", true, std::int64_t{1} << 50, "more than the"},
  };
  for (const Case& c : cases) {
    File file;
    ChunkSpec a{10, 10, {}, ""};
    for (auto r : {schema(1, "t/msg/N", "int32 n"), channel(1, 1, "/a"), message(1, 10)}) {
      a.records.insert(a.records.end(), r.begin(), r.end());
    }
    ChunkSpec b{20, 20, message(1, 20), c.compression};
    b.declared_delta = c.declared_delta;
    ChunkSpec bad = b;
    if (!c.crc_ok) bad.records.back() ^= 0xFF;  // the CRC was taken of the records before
    std::vector<std::pair<std::uint64_t, ChunkSpec>> chunks;
    chunks.emplace_back(file.add(chunk(a)), a);
    // For the CRC case the written chunk gets its final byte flipped, while the spec handed to
    // finish stays intact.
    Bytes damaged = chunk(b);
    if (!c.crc_ok) damaged[damaged.size() - 1] ^= 0xFF;
    chunks.emplace_back(file.add(damaged), b);
    file.finish(chunks);
    const Read got = read_all(file.bytes);
    // Only chunk A's message at 10 survives, with exactly one error that names both the cause and
    // where the chunk lies.
    ASSERT_EQ(got.messages.size(), 1u) << c.name;
    ASSERT_EQ(got.errors.size(), 1u) << c.name;
    EXPECT_NE(got.errors[0].find(c.error), std::string::npos) << c.name << ": " << got.errors[0];
    EXPECT_NE(got.errors[0].find("Chunk record at byte"), std::string::npos) << got.errors[0];
  }
}

// A file cut anywhere yields the messages before the cut, in order, then
// one error; never more messages than the whole file holds.
TEST(McapReader, ACutFileYieldsWhatLiesBeforeTheCut) {
  File file;
  std::vector<std::pair<std::uint64_t, ChunkSpec>> chunks;
  file.add(schema(1, "t/msg/N", "int32 n"));
  file.add(channel(1, 1, "/a"));
  for (std::uint64_t t = 1; t <= 6; ++t) {
    // Odd times go into zstd chunks and even ones stay uncompressed, so the cuts land in both
    // kinds of chunk.
    ChunkSpec c{t * 10, t * 10, message(1, t * 10), t % 2 ? "zstd" : ""};
    chunks.emplace_back(file.add(chunk(c)), c);
  }
  file.finish(chunks);
  std::size_t last = 0;
  // Every length from 8 bytes up to one byte short of the whole file is tried.
  for (std::size_t keep = 8; keep < file.bytes.size(); ++keep) {
    const Bytes cut(file.bytes.begin(), file.bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    const Read got = read_all(cut);
    ASSERT_LE(got.messages.size(), 6u);
    // What is read must be a prefix of 10, 20, …, 60: the i-th message carries (i + 1) * 10.
    for (std::size_t i = 0; i < got.messages.size(); ++i) ASSERT_EQ(got.messages[i].second, (i + 1) * 10);
    // The count may only stay or grow as the cut moves later.
    ASSERT_GE(got.messages.size(), last > 0 ? last - 0 : 0);  // cutting later never loses messages
    last = got.messages.size();
    // Any cut before 20 bytes past the last chunk's position from file.add must report an error;
    // later cuts are not checked for errors.
    if (keep < chunks.back().first + 20) ASSERT_FALSE(got.errors.empty()) << "cut at " << keep;
  }
  // The final cut, one byte short of the file, still yields all six messages.
  EXPECT_EQ(last, 6u);
}

// Channel 1 comes back with topic /b: the message before is delivered, the one after is not, and
// the single error quotes both topics.
TEST(McapReader, ChannelsRedefinedDifferentlyAreRefused) {
  File file;
  file.add(schema(1, "t/msg/N", "int32 n"));
  file.add(channel(1, 1, "/a"));
  file.add(message(1, 1));
  file.add(channel(1, 1, "/b"));
  file.add(message(1, 2));
  file.finish({}, {}, false);
  const Read got = read_all(file.bytes);
  ASSERT_EQ(got.messages.size(), 1u);
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_NE(got.errors[0].find("channel 1 is defined twice"), std::string::npos) << got.errors[0];
  EXPECT_NE(got.errors[0].find("'/a'"), std::string::npos);
  EXPECT_NE(got.errors[0].find("'/b'"), std::string::npos);
}

// Buffers come back from the pool with the size they had: an uncompressed
// chunk read after a decompressed one, while another overlapping chunk is
// loaded, must keep its own records (they once came from a buffer the pool
// had already handed on).
TEST(McapReader, UncompressedChunksKeepTheirRecordsWhileOthersLoad) {
  // Builds a Message record (op 0x05) laid out as MCAP does, with channel 1, sequence 0, log and
  // publish time, then 1000 bytes from a linear congruential step taking the state's bits 16 to 23
  // per byte, so each seed gives different data far larger than the 4-byte payloads.
  auto big = [](std::uint64_t time, std::uint8_t seed) {
    Bytes b;
    u16(b, 1);
    u32(b, 0);
    u64(b, time);
    u64(b, time);
    std::uint32_t x = seed;
    for (int i = 0; i < 1000; ++i) {
      x = x * 1103515245 + 12345;
      b.push_back(static_cast<std::uint8_t>(x >> 16));
    }
    Bytes r;
    record(r, 0x05, b);
    return r;
  };
  File file;
  std::vector<std::pair<std::uint64_t, ChunkSpec>> chunks;
  // A is compressed and holds the large messages at 1 to 3; B (10 to 30) and C (20 to 40) are
  // uncompressed and overlap, so log-time order alternates 10 B, 20 C, 30 B, 40 C and needs both
  // loaded at once.
  ChunkSpec a{1, 3, {}, "zstd"};
  for (auto r : {schema(1, "t/msg/N", "int32 n"), channel(1, 1, "/a"), big(1, 1), big(2, 2), big(3, 3)}) {
    a.records.insert(a.records.end(), r.begin(), r.end());
  }
  ChunkSpec b{10, 30, {}, ""};
  for (auto r : {message(1, 10, 0xB1), message(1, 30, 0xB3)}) b.records.insert(b.records.end(), r.begin(), r.end());
  ChunkSpec c{20, 40, {}, ""};
  for (auto r : {message(1, 20, 0xC2), message(1, 40, 0xC4)}) c.records.insert(c.records.end(), r.begin(), r.end());
  for (const ChunkSpec* s : {&a, &b, &c}) chunks.emplace_back(file.add(chunk(*s)), *s);
  file.finish(chunks);
  auto reader = McapReader::open(std::make_shared<MemorySource>(file.bytes));
  ASSERT_TRUE(reader);
  auto cursor = (*reader)->messages({});
  ASSERT_TRUE(cursor);
  const std::vector<std::pair<std::uint64_t, std::uint8_t>> want = {{10, 0xB1}, {20, 0xC2}, {30, 0xB3}, {40, 0xC4}};
  std::vector<std::pair<std::uint64_t, std::uint8_t>> got;
  recording::MessageRef m;
  // Read directly, not through read_cursor, so any error stops the test instead of being
  // collected.
  while (true) {
    auto next = (*cursor)->next(m);
    ASSERT_TRUE(next) << next.error().text;
    if (!*next) break;
    // Times below 10 are A's large messages and are skipped; a message whose data is not 4 bytes
    // long is recorded with 0, so a record holding another chunk's bytes fails the comparison.
    if (m.log_time >= 10) got.emplace_back(m.log_time, m.data.size() == 4 ? m.data[0] : 0);
  }
  EXPECT_EQ(got, want);
}

TEST(McapReader, FilesThatAreNotMcapAreRefusedAtOpen) {
  // Every length from 0 to 39 of 'x' bytes, the empty input included, must fail at open with
  // exactly one error.
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes junk(n, 'x');
    const Read got = read_all(junk);
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_NE(got.errors[0].find("not an MCAP file"), std::string::npos) << got.errors[0];
  }
}

}  // namespace

namespace {

TEST(Crc32, FoldedAndTableCrcsAgreeAtEveryLengthAndOffset) {
  // 4096 + 64 bytes, so every offset up to 15 with length up to 600 stays inside, and the whole
  // buffer is longer than any part.
  std::vector<std::uint8_t> data(4096 + 64);
  std::uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  // The CRC of "123456789", as every CRC-32 implementation gives it.
  const std::string check = "123456789";
  EXPECT_EQ(recording::crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
  // Each start offset from 0 to 15 with every length from 0 to 600 is compared, with the default
  // and with an explicit second argument, so the two routines must agree on unaligned starts and
  // on tails of every size.
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t n = 0; n <= 600; ++n) {
      const std::span<const std::uint8_t> part(data.data() + offset, n);
      ASSERT_EQ(recording::crc32(part), recording::crc32_by_tables(part)) << offset << " " << n;
      ASSERT_EQ(recording::crc32(part, 0xDEADBEEF), recording::crc32_by_tables(part, 0xDEADBEEF));
    }
  }
  // The whole 4160-byte buffer, longer than any part checked above.
  const std::span<const std::uint8_t> all(data);
  EXPECT_EQ(recording::crc32(all), recording::crc32_by_tables(all));
}

}  // namespace
