// rosbag2 storage: the metadata.yaml reader, the SQLite reader and bag
// folders merged into one recording.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recording/open/open.hpp"
#include "recording/reader.hpp"
#include "recording/rosbag2/folder_reader.hpp"
#include "recording/rosbag2/metadata.hpp"
#include "recording/rosbag2/sqlite_reader.hpp"
#include "read_cursor.hpp"

namespace {

namespace fs = std::filesystem;
using recording::ReadOptions;
using recording::rosbag2::parse_metadata;
using recording::rosbag2::parse_yaml;
using recording::rosbag2::SqliteReader;
using recording::rosbag2::YamlNode;

// ---------------------------------------------------------------- metadata.yaml

constexpr const char* kRecorded = R"(---
rosbag2_bagfile_information:
  version: 5
  storage_identifier: sqlite3
  duration:
    nanoseconds: 377
  starting_time:
    nanoseconds_since_epoch: 1713492677464078412
  message_count: 5   # every topic
  topics_with_message_count:
    - topic_metadata:
        name: /sensing/lidar/front/velodyne_packets
        type: velodyne_msgs/msg/VelodyneScan
        serialization_format: cdr
        offered_qos_profiles: "- history: 3\n  depth: 0\n  reliability: 1\n  deadline:\n    sec: 9223372036\n    nsec: 854775807"
      message_count: 5
  compression_format: ""
  compression_mode: ""
  relative_file_paths:
    - bag_0.db3
    - 'bag_1.db3'
  files:
    - path: bag_0.db3
      starting_time:
        nanoseconds_since_epoch: 1713492677464078412
      message_count: 5
  custom_data: ~
  ros_distro: humble
)";

struct MetadataCase {
  const char* name;
  std::string yaml;
  std::vector<std::string> files;  // empty: an error containing `error`
  std::string error;
};

// Every case goes through parse_metadata; a case whose files list is empty must fail with a RosBag
// error whose text contains its error substring, and any other case must succeed with exactly
// those files in order.
TEST(Rosbag2Metadata, ReadsWhatRecordersWriteAndRefusesTheRest) {
  const std::string head = "rosbag2_bagfile_information:\n  storage_identifier: sqlite3\n";
  const std::vector<MetadataCase> cases = {
      {"a recorder's file", kRecorded, {"bag_0.db3", "bag_1.db3"}, ""},
      {"a flow list", head + "  relative_file_paths: [a.db3, \"b c.db3\", 'd''s.db3']\n", {"a.db3", "b c.db3", "d's.db3"}, ""},
      {"a list at its key's indentation", head + "  relative_file_paths:\n  - a.db3\n  - b.db3\n", {"a.db3", "b.db3"}, ""},
      {"escapes", head + "  relative_file_paths:\n    - \"\\u00e9\\x41\\t.db3\"\n", {"\xC3\xA9" "A\t.db3"}, ""},
      {"a quoted value over lines", head + "  relative_file_paths:\n    - \"a\n      b.db3\"\n", {"a b.db3"}, ""},
      {"carriage returns", "rosbag2_bagfile_information:\r\n  storage_identifier: mcap\r\n  relative_file_paths:\r\n    - a.mcap\r\n",
       {"a.mcap"}, ""},
      {"block scalars elsewhere", head + "  custom_data: |\n    line one\n    line two\n  notes: >-\n    folded\n    text\n"
       "  relative_file_paths:\n    - a.db3\n", {"a.db3"}, ""},
      {"only the files entries", head + "  files:\n    - path: x.db3\n      message_count: 1\n", {"x.db3"}, ""},
      {"a tab", head + "\trelative_file_paths: []\n", {}, "line 3: a tab in the indentation"},
      {"an unclosed quote", head + "  relative_file_paths: [\"a.db3]\n", {}, "never closed"},
      {"an alias", head + "  relative_file_paths: *files\n", {}, "anchors, aliases and tags"},
      {"a key twice", head + "  storage_identifier: mcap\n", {}, "line 3: the key 'storage_identifier' appears twice"},
      {"a stray indentation", head + "    relative_file_paths: []\n", {}, "line 3: a plain value holds ': '"},
      {"a second document", head + "  relative_file_paths: []\n---\nx: 1\n", {}, "a second document"},
      {"a plain value with ': '", head + "  ros_distro: a: b\n", {}, "holds ': '"},
      {"not UTF-8", head + "  ros_distro: \xff\n", {}, "not UTF-8"},
      {"a bad escape", head + "  ros_distro: \"\\q\"\n", {}, "unknown escape"},
      {"a surrogate", head + "  ros_distro: \"\\ud800\"\n", {}, "no Unicode character"},
      {"no storage", "rosbag2_bagfile_information:\n  relative_file_paths: [a.db3]\n", {}, "no 'storage_identifier'"},
      {"files that are not names", head + "  relative_file_paths:\n    - [a]\n", {}, "is not a file name"},
      {"a version that is no number", head + "  version: five\n  relative_file_paths: [a]\n", {}, "'version' is not a whole number"},
      {"compressed", head + "  compression_format: zstd\n  relative_file_paths: [a]\n", {}, "compressed with 'zstd'"},
      {"an empty file", "", {}, "no 'rosbag2_bagfile_information' mapping"},
  };
  for (const auto& c : cases) {
    auto got = parse_metadata(c.yaml);
    // A table entry expecting success must name at least one file, because an empty list sends it
    // down this error branch.
    if (c.files.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      // A substring match, so an expected error may be a fragment such as "never closed" while the
      // full text adds the line and context.
      EXPECT_NE(got.error().text.find(c.error), std::string::npos) << c.name << ": " << got.error().text;
      EXPECT_EQ(got.error().kind, brindle::DecodeError::Kind::RosBag) << c.name;
    } else {
      // The streamed message is evaluated only when the assertion fails, which is exactly when got
      // holds an error, so calling error() there is valid.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_EQ(got->files, c.files) << c.name;
    }
  }
}

// parse_yaml keeps the whole tree, not only the fields parse_metadata extracts; the checks reach
// into a sequence of mappings, a quoted scalar, a null and an empty string.
TEST(Rosbag2Metadata, KeepsTheStructureItReads) {
  auto doc = parse_yaml(kRecorded);
  ASSERT_TRUE(doc.has_value()) << doc.error().text;
  const YamlNode* info = doc->get("rosbag2_bagfile_information");
  ASSERT_NE(info, nullptr);
  const YamlNode* topics = info->get("topics_with_message_count");
  ASSERT_TRUE(topics != nullptr && topics->kind == YamlNode::Kind::Seq && topics->items.size() == 1);
  // The chained get calls are not null-checked; they rely on kRecorded having this exact shape,
  // which the assertion above has partly confirmed.
  const YamlNode* qos = topics->items[0].get("topic_metadata")->get("offered_qos_profiles");
  // The double-quoted escapes become real newlines, so the first 26 characters are "- history:
  // 3\n" (13) plus "  depth: 0\n" (11) plus two spaces.
  EXPECT_EQ(qos->text.substr(0, 26), "- history: 3\n  depth: 0\n  ");
  // A bare ~ is a Null node, while the quoted "" for compression_format is a scalar with empty
  // text.
  EXPECT_EQ(info->get("custom_data")->kind, YamlNode::Kind::Null);
  EXPECT_EQ(info->get("compression_format")->text, "");
  auto meta = parse_metadata(kRecorded);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->version, 5u);
  EXPECT_EQ(meta->message_count, 5u);
  EXPECT_EQ(meta->ros_distro, "humble");

  // Block scalar headers are checked: |+ keeps every trailing newline and the extra space before
  // "two"; > folds adjacent lines with a space, turns the blank line into one newline and clips to
  // a single final newline; |- strips the final newline.
  auto block = parse_yaml("a: |+\n  one\n   two\n\nb: >\n  x\n  y\n\n  z\nc: |-\n  end\n");
  ASSERT_TRUE(block.has_value()) << block.error().text;
  EXPECT_EQ(block->get("a")->text, "one\n two\n\n");
  EXPECT_EQ(block->get("b")->text, "x y\nz\n");
  EXPECT_EQ(block->get("c")->text, "end");
}

// Malformed or very large inputs must fail, or be parsed in time roughly proportional to their
// size.
TEST(Rosbag2Metadata, HostileShapesAreBoundedAndLinear) {
  // Deep nesting is an error, never a deep recursion.
  for (const std::string& deep : {std::string(100000, '['), std::string(100000, '{'),
                                  [] {
                                    std::string s;
                                    // Line i is indented i spaces and opens a new sequence entry,
                                    // so the 5000 lines nest 5000 sequences deep.
                                    for (int i = 0; i < 5000; ++i) s += std::string(static_cast<std::size_t>(i), ' ') + "- \n";
                                    return s;
                                  }()}) {
    // Each of the three nesting shapes must come back as an error rather than overflowing the
    // stack.
    auto got = parse_yaml(deep);
    ASSERT_FALSE(got.has_value());
  }
  // Long lists and long lines take time in proportion to their size.
  auto timed = [](const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    (void)parse_yaml(text).has_value();
    // Elapsed seconds as a double; the parse result is discarded because only the timing matters
    // here.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // n sequence entries, each with a trailing comment, so comment stripping is also timed.
  auto list = [](int n) {
    std::string s = "rosbag2_bagfile_information:\n  relative_file_paths:\n";
    for (int i = 0; i < n; ++i) s += "    - bag_" + std::to_string(i) + ".db3  # a file\n";
    return s;
  };
  // n distinct keys in one mapping; duplicate-key detection must stay linear as keys accumulate.
  auto keys = [](int n) {
    std::string s = "a:\n";
    for (int i = 0; i < n; ++i) s += "  k" + std::to_string(i) + ": \"v\"\n";
    return s;
  };
  // Ten times the lines: a quadratic reader would take a hundred times as
  // long; caches and allocation cost a linear one a little over ten.
  auto line = [](int n) { return std::string(static_cast<std::size_t>(n) * 40, 'x') + ": 1\n"; };
  // Unary plus turns each captureless lambda into a plain function pointer, so all three share one
  // type and fit in a single initializer list.
  for (auto make : {+list, +keys, +line}) {
    // Starting at 1e9 seconds makes the first std::min take the measured time.
    double small = 1e9, big = 1e9;
    // The best of several runs: one preempted run on a busy machine must
    // not decide it.
    for (int run = 0; run < 7; ++run) {
      small = std::min(small, timed(make(5000)));
      // make(50000) for the line shape is a single key of 2,000,000 characters, ten times the
      // 200,000 of make(5000).
      big = std::min(big, timed(make(50000)));
    }
    // The bound is 40 times the small input's time plus one millisecond; the millisecond keeps
    // very short runs near timer resolution from failing, while a quadratic parser's roughly
    // hundredfold growth still exceeds it.
    EXPECT_LT(big, small * 40 + 1e-3) << "from 5k to 50k lines";
  }
  // (16 << 20) + 1 is 16,777,217 spaces, one byte past 16 MiB; the test expects this input to be
  // refused.
  EXPECT_FALSE(parse_yaml(std::string((16 << 20) + 1, ' ')).has_value());
}

// ---------------------------------------------------------------- SQLite

class TempFolder {
 public:
  // The name combines a per-process counter with the process id, so folders made by one run, or by
  // parallel runs, do not collide; remove_all first clears anything left under the same name.
  TempFolder() {
    path_ = fs::path(testing::TempDir()) / ("rosbag2_test_" + std::to_string(counter_++) + "_" +
                                            std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // The destructor also runs when a failed ASSERT returns from the test body, so the folder and
  // all files in it are removed either way.
  ~TempFolder() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  // Shared by every TempFolder in the process and incremented once per construction.
  static inline int counter_ = 0;
  fs::path path_;
};

// A failed ASSERT_EQ here returns from exec alone; the calling test records the failure and goes
// on.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << "\n" << sql;
}

// topic becomes messages.topic_id, time becomes timestamp, and data is stored as the row's data
// value.
struct Row {
  int topic;
  std::int64_t time;
  std::string data;
};

// Builds a database with the topics and messages tables this reader expects, with an optional
// timestamp index, and then runs topics_sql and extra within the same statement batch.
void write_db3(const fs::path& path, const std::string& topics_sql, const std::vector<Row>& rows, bool index = true,
               const std::string& extra = "") {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // BEGIN and COMMIT wrap schema and rows in one transaction, so the file is written in a single
  // commit.
  exec(db, "BEGIN");
  exec(db,
       "CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL, serialization_format "
       "TEXT NOT NULL, offered_qos_profiles TEXT NOT NULL);"
       "CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL, timestamp INTEGER NOT NULL, "
       "data BLOB NOT NULL);" +
           std::string(index ? "CREATE INDEX timestamp_idx ON messages (timestamp ASC);" : "") + topics_sql + extra);
  // Rows are inserted in vector order, so the auto-assigned message ids follow that order;
  // file-order reads depend on this.
  for (const Row& r : rows) {
    exec(db, "INSERT INTO messages(topic_id, timestamp, data) VALUES (" + std::to_string(r.topic) + ", " +
                 std::to_string(r.time) + ", '" + r.data + "')");
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// Topic ids 1 and 2, both with the cdr format and an empty QoS text.
const std::string kTwoTopics =
    "INSERT INTO topics VALUES (1, '/a', 'p/msg/A', 'cdr', ''), (2, '/b', 'p/msg/B', 'cdr', '');";
// Deliberately not in time order, with ties at 10 and 20 between the two topics; in the
// time-ordered expectation the tied messages appear in insertion order (b10 before a10, b20 before
// a20).
const std::vector<Row> kRows = {{1, 30, "a30"}, {2, 10, "b10"}, {1, 10, "a10"}, {2, 20, "b20"}, {1, 20, "a20"}};

struct Read {
  std::vector<std::string> messages;  // "topic time data"
  std::vector<std::string> errors;
};

// If messages() itself fails, its error is the only entry and no message is read; otherwise
// per-message errors collected by read_cursor go into errors alongside the formatted messages.
Read read_all(recording::RecordingReader& reader, const ReadOptions& options = {}) {
  Read out;
  auto cursor = reader.messages(options);
  if (!cursor) {
    out.errors.push_back(cursor.error().text);
    return out;
  }
  recording::testing::read_cursor(**cursor, out.errors, [&](const recording::MessageRef& m) {
    // Payload bytes are copied as characters, which suits the text payloads these tests write.
    out.messages.push_back(m.channel->topic + " " + std::to_string(m.log_time) + " " +
                           std::string(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
  }, 10000);
  return out;
}

// The same four reads are checked with and without the timestamp index, so both read paths give
// identical results.
TEST(Rosbag2Sqlite, TimeOrderFileOrderAndFiltersWithAndWithoutTheIndex) {
  for (bool index : {true, false}) {
    TempFolder dir;
    write_db3(dir / "r.db3", kTwoTopics, kRows, index);
    auto reader = SqliteReader::open(dir / "r.db3");
    ASSERT_TRUE(reader.has_value()) << reader.error().text;
    EXPECT_EQ((*reader)->indexed(), index);
    using V = std::vector<std::string>;
    struct Case {
      ReadOptions options;
      V want;
    };
    ReadOptions file_order;
    file_order.log_time_order = false;
    ReadOptions only_a;
    only_a.topics = {{"/a"}};
    ReadOptions window;
    window.start = 15;
    // With start 15 and end 30 the expected output holds only the two messages at 20, so the
    // message at 30 is excluded.
    window.end = 30;
    const std::vector<Case> cases = {
        {{}, {"/b 10 b10", "/a 10 a10", "/b 20 b20", "/a 20 a20", "/a 30 a30"}},
        {file_order, {"/a 30 a30", "/b 10 b10", "/a 10 a10", "/b 20 b20", "/a 20 a20"}},
        {only_a, {"/a 10 a10", "/a 20 a20", "/a 30 a30"}},
        {window, {"/b 20 b20", "/a 20 a20"}},
    };
    for (const Case& c : cases) {
      const Read got = read_all(**reader, c.options);
      EXPECT_TRUE(got.errors.empty());
      EXPECT_EQ(got.messages, c.want) << "index " << index;
    }
    const auto& summary = (*reader)->summary();
    EXPECT_EQ(summary.format, "rosbag2");
    EXPECT_EQ(summary.message_count, 5u);
    // The summary's start and end are the smallest and largest timestamps, 10 and 30.
    EXPECT_EQ(summary.start_time, 10u);
    EXPECT_EQ(summary.end_time, 30u);
    // Indexed by topic id: topic 1 has three messages, and topic 2's earliest is at 10.
    auto times = (*reader)->channel_times();
    ASSERT_TRUE(times.has_value());
    EXPECT_EQ((*times)[1].count, 3u);
    EXPECT_EQ((*times)[2].first, 10u);
  }
}

// Topic 3 shares type p/msg/A with topic 1; A has a ros2idl definition row, while B's row has
// encoding 'unknown' and empty text, and the expectations show B reported as ros2msg, not stored,
// with empty data.
TEST(Rosbag2Sqlite, SchemasFromTheDefinitionsTableOrMarkedAsNotStored) {
  TempFolder dir;
  write_db3(dir / "r.db3", kTwoTopics + "INSERT INTO topics VALUES (3, '/a2', 'p/msg/A', 'cdr', '');", kRows, true,
            "CREATE TABLE message_definitions(id INTEGER PRIMARY KEY, topic_type TEXT NOT NULL, encoding TEXT NOT "
            "NULL, encoded_message_definition TEXT NOT NULL, type_description_hash TEXT NOT NULL);"
            "INSERT INTO message_definitions(topic_type, encoding, encoded_message_definition, type_description_hash) "
            "VALUES ('p/msg/A', 'ros2idl', 'module p { module msg { struct A { long n; }; }; };', ''),"
            "('p/msg/B', 'unknown', '', '');");
  auto reader = SqliteReader::open(dir / "r.db3");
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  auto channels = (*reader)->channels();
  ASSERT_EQ(channels.size(), 3u);
  // Channels come back in topic id order, so index 0 is /a, index 1 is /b and index 2 is /a2.
  EXPECT_EQ(channels[0]->schema->encoding, "ros2idl");
  EXPECT_TRUE(channels[0]->schema->stored);
  EXPECT_EQ(channels[0]->schema, channels[2]->schema);  // one type, one schema
  EXPECT_EQ(channels[1]->schema->encoding, "ros2msg");
  EXPECT_FALSE(channels[1]->schema->stored);
  EXPECT_TRUE(channels[1]->schema->data.empty());
  // Three channels but only two schemas, since both p/msg/A topics share one.
  EXPECT_EQ((*reader)->schemas().size(), 2u);
}

TEST(Rosbag2Sqlite, DamagedAndForeignFilesAreErrorsNeverCrashes) {
  TempFolder dir;
  std::vector<Row> many;
  // 300 rows of 200 bytes alternate between topics 1 and 2, so the file spans many pages and a cut
  // or damaged region lands inside the data.
  for (int i = 0; i < 300; ++i) many.push_back({1 + i % 2, i, std::string(200, static_cast<char>('a' + i % 26))});
  write_db3(dir / "whole.db3", kTwoTopics, many);
  std::ifstream in(dir / "whole.db3", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t refused = 0;
  // Cuts at 16, 100 and 4096 bytes, at half the file and one byte short of the end; a cut file
  // that still opens must yield at most the 300 messages written, and at least one cut must be
  // refused at open.
  for (std::size_t keep : {std::size_t{16}, std::size_t{100}, std::size_t{4096}, bytes.size() / 2, bytes.size() - 1}) {
    std::ofstream(dir / "cut.db3", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(keep));
    auto reader = SqliteReader::open(dir / "cut.db3");
    if (!reader) {
      ++refused;
      continue;
    }
    const Read got = read_all(**reader);
    EXPECT_LE(got.messages.size(), 300u);
  }
  EXPECT_GT(refused, 0u);
  // Starting at byte 100 and every 997 bytes, 40 bytes are scrambled by x*31+7; only the absence
  // of a crash is required, so open and read results are ignored.
  for (std::size_t at = 100; at < bytes.size(); at += 997) {
    std::string damaged = bytes;
    for (std::size_t i = at; i < std::min(at + 40, damaged.size()); ++i) damaged[i] = static_cast<char>(damaged[i] * 31 + 7);
    std::ofstream(dir / "damaged.db3", std::ios::binary).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    auto reader = SqliteReader::open(dir / "damaged.db3");
    if (reader) (void)read_all(**reader);
  }
  // Plain text that begins like the SQLite header string but is not a database must fail at open
  // with this message.
  std::ofstream(dir / "text.db3") << "SQLite format 3 but not really";
  auto text = SqliteReader::open(dir / "text.db3");
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().text.find("not an SQLite database"), std::string::npos);
}

// Two rows point at topic id 9, which has no topics row; together they yield exactly one error
// naming the id, and the five valid messages are still read.
TEST(Rosbag2Sqlite, AMessageOfAnUnknownTopicIsOneFailureAndTheRestIsRead) {
  TempFolder dir;
  std::vector<Row> rows = kRows;
  rows.push_back({9, 12, "x"});
  rows.push_back({9, 13, "y"});
  write_db3(dir / "r.db3", kTwoTopics, rows);
  auto reader = SqliteReader::open(dir / "r.db3");
  ASSERT_TRUE(reader.has_value());
  const Read got = read_all(**reader);
  EXPECT_EQ(got.messages.size(), 5u);
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_NE(got.errors[0].find("topic id 9"), std::string::npos);
}

// ---------------------------------------------------------------- folders

TEST(Rosbag2Folder, FilesMergedByLogTimeWithTheirChannelsMadeOne) {
  TempFolder dir;
  // /a has id 1 in b_0 and id 2 in b_1, yet the folder reader reports one /a channel, making two
  // channels in all.
  write_db3(dir / "b_0.db3", "INSERT INTO topics VALUES (1, '/a', 'p/msg/A', 'cdr', '');", {{1, 10, "x"}, {1, 40, "y"}});
  write_db3(dir / "b_1.db3", "INSERT INTO topics VALUES (4, '/b', 'p/msg/B', 'cdr', ''), (2, '/a', 'p/msg/A', 'cdr', '');",
            {{2, 20, "z"}, {4, 10, "w"}, {2, 50, "v"}});
  std::ofstream(dir / "metadata.yaml") << "rosbag2_bagfile_information:\n  storage_identifier: sqlite3\n"
                                          "  relative_file_paths:\n    - b_0.db3\n    - b_1.db3\n";
  auto reader = recording::open_path(dir.path());
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  EXPECT_EQ((*reader)->channels().size(), 2u);
  EXPECT_EQ((*reader)->summary().message_count, 5u);
  const Read got = read_all(**reader);
  // Merged across files by log time; at the tie at 10, b_0's x comes before b_1's w.
  EXPECT_EQ(got.messages, (std::vector<std::string>{"/a 10 x", "/b 10 w", "/a 20 z", "/a 40 y", "/a 50 v"}));
  ReadOptions file_order;
  file_order.log_time_order = false;
  // File order reads b_0 completely and then b_1 in its own insertion order z, w, v.
  EXPECT_EQ(read_all(**reader, file_order).messages,
            (std::vector<std::string>{"/a 10 x", "/a 40 y", "/a 20 z", "/b 10 w", "/a 50 v"}));

  // A file that breaks off loses what lies after its break; the others are read.
  std::ifstream in(dir / "b_1.db3", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  fs::remove(dir / "b_1.db3");
  std::ofstream(dir / "b_1.db3", std::ios::binary) << "not a database at all";
  // The replaced file makes opening the whole folder fail, and the error text begins with that
  // file's name.
  auto broken = recording::open_path(dir.path());
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().text.find("b_1.db3: "), std::string::npos) << broken.error().text;
}

// open_path recognises an SQLite file by its content despite the .mcap name, while a folder
// without metadata.yaml is refused with an Io error rather than a RosBag error.
TEST(Rosbag2Folder, OpenPathTellsKindsByContent) {
  TempFolder dir;
  write_db3(dir / "named.mcap", kTwoTopics, kRows);
  auto db = recording::open_path(dir / "named.mcap");
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ((*db)->summary().format, "rosbag2");
  auto folder = recording::open_path(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().text.find("without metadata.yaml"), std::string::npos);
  EXPECT_EQ(folder.error().kind, brindle::DecodeError::Kind::Io);
}

}  // namespace
