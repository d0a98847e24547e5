/*
 * Checks three pieces of the decode sink layer: StatsSink, push_native_endian and FieldSelection.
 * StatsSink turns each time event into three map entries (seconds, nanoseconds and their float
 * sum). A later scalar at the same path overwrites the earlier one, and string events add nothing.
 * push_native_endian appends bytes to its output, reversing each element when the order is not
 * native. FieldSelection::wants accepts a path that is requested, an ancestor of one, or anything
 * below one.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "brindle/decode/wire/materialize.hpp"
#include "brindle/decode/wire/sink.hpp"

namespace brindle {
namespace {

// 1 s plus 500000000 ns yields 1.5 under "t". The string adds no entry, so the map holds exactly
// t.sec, t.nsec, t and a.
TEST(StatsSink, TimeIsStoredAsThreeEntries) {
  StatsSink sink;
  sink.time("t", "t", 1, 500000000);
  sink.scalar("a", "a", ScalarValue::from_int(-3));
  sink.scalar("a", "a", ScalarValue::from_int(4));  // a later value replaces
  sink.string("s", "s", "ignored");
  const StatsMap& map = sink.map();
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map.at("t.sec"), ScalarValue::from_uint(1));
  EXPECT_EQ(map.at("t.nsec"), ScalarValue::from_uint(500000000));
  EXPECT_EQ(map.at("t"), ScalarValue::from_float(1.5));
  EXPECT_EQ(map.at("a"), ScalarValue::from_int(4));
}

// Read as signed 32-bit, 4294967295 would be -1, so the expected sum of about 4294967296.0 shows
// the seconds are taken unsigned.
TEST(StatsSink, TimeSecondsUseUnsignedArithmetic) {
  StatsSink sink;
  sink.time("t", "t", 4294967295u, 999999999u);
  EXPECT_DOUBLE_EQ(sink.map().at("t").f, 4294967295.0 + 999999999.0 * 1e-9);
}

TEST(PushNativeEndian, Cases) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::size_t elem_size;
    bool native;
    std::vector<std::uint8_t> expected;
  };
  // Five bytes with 4-byte elements give one whole element. Swapped, it yields 4,3,2,1 and the
  // fifth byte is dropped. The native copy keeps all five bytes.
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 4, false, {4, 3, 2, 1}},  // trailing partial element dropped
      {{1, 2, 3, 4, 5}, 4, true, {1, 2, 3, 4, 5}},
      {{1, 2, 3, 4}, 2, false, {2, 1, 4, 3}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 8, false, {8, 7, 6, 5, 4, 3, 2, 1}},
      {{}, 8, false, {}},
  };
  for (const Case& c : cases) {
    // The leading 0xAA proves the call appends rather than overwriting.
    std::vector<std::uint8_t> out = {0xAA};
    push_native_endian(out, c.data, c.elem_size, c.native);
    std::vector<std::uint8_t> expected = {0xAA};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected);
  }
}

TEST(FieldSelection, Wants) {
  const std::vector<std::string> requested = {"pose.position.x", "header.stamp.nanosec",
                                              "points.x", "a..b"};
  const FieldSelection selection(requested);
  // "a..b" splits on every dot, so "a", "a." and "a..b" are its ancestors while "a.b" is not.
  const std::pair<const char*, bool> cases[] = {
      {"pose", true},                 // ancestor
      {"pose.position", true},        // ancestor
      {"pose.position.x", true},      // requested
      {"pose.position.y", false},     // sibling
      {"pose.orientation", false},
      {"header", true},
      {"header.stamp.nsec", true},    // "nanosec" is stored as "nsec"
      {"header.stamp.nanosec", false},  // paths never carry "nanosec"
      {"header.frame_id", false},
      {"points", true},
      {"points.x", true},
      {"points.y", false},
      {"Pose.position.x", false},     // exact, case-sensitive segments
      {"pose.position.x.deeper", true},   // below a requested member
      {"pose.position.y.deeper", false},
      {"a", true},
      {"a.", true},                   // empty segment kept
      {"a..b", true},
      {"a.b", false},
      {"", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(selection.wants(path), expected) << path;
  }
}

TEST(FieldSelection, TerminalNodesWantTheirWholeSubtree) {
  const std::vector<std::string> requested = {"pose"};
  const FieldSelection selection(requested);
  EXPECT_TRUE(selection.wants("pose.position.x"));
  EXPECT_TRUE(selection.wants("pose.anything.at.all"));
  EXPECT_FALSE(selection.wants("header"));
}

TEST(FieldSelection, EmptyRequestWantsNothingAndEmptyPathWantsEverything) {
  const FieldSelection none(std::span<const std::string>{});
  EXPECT_FALSE(none.wants("a"));
  EXPECT_FALSE(none.wants(""));
  const std::vector<std::string> everything = {"x.y", ""};
  // A single empty requested path makes every path wanted, even next to "x.y".
  const FieldSelection all(everything);
  EXPECT_TRUE(all.wants("a"));
  EXPECT_TRUE(all.wants("q.r.s"));
}

}  // namespace
}  // namespace brindle
