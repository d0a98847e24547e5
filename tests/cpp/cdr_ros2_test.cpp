// "ros2msg" end to end: real ROS 2 message definitions compiled by the ROS
// parser and walked by the CDR walker through `create_decoder`. XCDR1
// payloads were written by rosbags; the XCDR2 ones by an independent XCDR
// encoder from the same types declared appendable, as ROS types are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindle/decode/factory.hpp"
#include "cdr_payload.hpp"
#include "recording_sink.hpp"
#include "stats_text.hpp"

namespace brindle {
namespace {

using namespace testing;

// Line that separates the top-level message from each dependent type in the concatenated
// definitions below; each section after it starts with "MSG: <type>".
const char kSeparator[] =
    "================================================================================\n";

// Definition text of the stamped pose message followed by every type it reaches (Header, Time,
// Pose, Point, Quaternion), so the ROS parser can resolve all nested names from this one string.
std::string pose_stamped_definition() {
  return std::string("std_msgs/Header header\ngeometry_msgs/Pose pose\n") + kSeparator +
         "MSG: std_msgs/Header\nbuiltin_interfaces/Time stamp\nstring frame_id\n" + kSeparator +
         "MSG: builtin_interfaces/Time\nint32 sec\nuint32 nanosec\n" + kSeparator +
         "MSG: geometry_msgs/Pose\ngeometry_msgs/Point position\n"
         "geometry_msgs/Quaternion orientation\n" +
         kSeparator + "MSG: geometry_msgs/Point\nfloat64 x\nfloat64 y\nfloat64 z\n" + kSeparator +
         "MSG: geometry_msgs/Quaternion\nfloat64 x\nfloat64 y\nfloat64 z\nfloat64 w\n";
}

// Definition text of the point cloud message: its PointField section carries uint8 constants,
// which declare no members and so add nothing to the wire or to the expected events.
std::string point_cloud_definition() {
  return std::string(
             "std_msgs/Header header\nuint32 height\nuint32 width\n"
             "sensor_msgs/PointField[] fields\nbool is_bigendian\nuint32 point_step\n"
             "uint32 row_step\nuint8[] data\nbool is_dense\n") +
         kSeparator + "MSG: std_msgs/Header\nbuiltin_interfaces/Time stamp\nstring frame_id\n" +
         kSeparator + "MSG: builtin_interfaces/Time\nint32 sec\nuint32 nanosec\n" + kSeparator +
         "MSG: sensor_msgs/PointField\nuint8 INT8=1\nuint8 UINT8=2\nuint8 INT16=3\n"
         "uint8 UINT16=4\nuint8 INT32=5\nuint8 UINT32=6\nuint8 FLOAT32=7\nuint8 FLOAT64=8\n"
         "string name\nuint32 offset\nuint8 datatype\nuint32 count\n";
}

// Builds the decoder through the public factory from definition text and the full type name; a
// failed build records a non-fatal test failure with the error text.
std::unique_ptr<Decoder> decoder_for(const std::string& definition, std::string_view name) {
  auto made = create_decoder("ros2msg", as_bytes(definition), name);
  EXPECT_TRUE(made) << made.error().display();
  // Returns null on failure so each test's ASSERT_TRUE on the result stops it before any
  // dereference.
  return made ? std::move(*made) : nullptr;
}

// The events of a walk that must succeed.
Events walk(const Decoder& decoder, ByteView payload) {
  RecordingSink sink;
  // A failed walk is only flagged with EXPECT, so the events delivered before the failure are
  // still returned and compared.
  Result<void> r = decoder.decode_into(payload, sink);
  EXPECT_TRUE(r) << r.error().display();
  return sink.events;
}

// Expected events shared by all three encodings. The nanosec field is delivered under the path
// "header.stamp.nsec" while its name stays "nanosec"; strings go to string events, numbers to
// scalar events with their value kind.
const Events kPoseEvents = {
    "begin_struct(header)", "begin_struct(stamp)", "scalar(header.stamp.sec,sec,Int 1)",
    "scalar(header.stamp.nsec,nanosec,UInt 500000000)", "end_struct()",
    "string(header.frame_id,frame_id,map)", "end_struct()", "begin_struct(pose)",
    "begin_struct(position)", "scalar(pose.position.x,x,Float 1)",
    "scalar(pose.position.y,y,Float 2)", "scalar(pose.position.z,z,Float 3)", "end_struct()",
    "begin_struct(orientation)", "scalar(pose.orientation.x,x,Float 0)",
    "scalar(pose.orientation.y,y,Float 0)", "scalar(pose.orientation.z,z,Float 0)",
    "scalar(pose.orientation.w,w,Float 1)", "end_struct()", "end_struct()"};

TEST(CdrRos2, PoseStampedInEveryEncoding) {
  const auto decoder = decoder_for(pose_stamped_definition(), "geometry_msgs/msg/PoseStamped");
  ASSERT_TRUE(decoder);
  // The first two bytes of each payload pick the form: "00 01" little-endian XCDR1, "00 00"
  // big-endian XCDR1, "00 09" XCDR2 with DHEADERs; the walk must deliver the same events for all
  // three.
  const std::string_view payloads[] = {
      // rosbags, little-endian XCDR1
      "00 01 00 00 | 01 00 00 00 00 65 cd 1d | 04 00 00 00 6d 61 70 00 |"
      " 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 40 00 00 00 00 00 00 08 40 |"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 00 00 00 00 00 00 f0 3f",
      // rosbags, big-endian XCDR1
      "00 00 00 00 | 00 00 00 01 1d cd 65 00 | 00 00 00 04 6d 61 70 00 |"
      " 3f f0 00 00 00 00 00 00 40 00 00 00 00 00 00 00 40 08 00 00 00 00 00 00 |"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 3f f0 00 00 00 00 00 00",
      // independent encoder, XCDR2 with a delimited root and a DHEADER per nested type
      "00 09 00 00 | 5c 00 00 00 (PoseStamped) | 14 00 00 00 (Header) 08 00 00 00 (Time)"
      " 01 00 00 00 00 65 cd 1d | 04 00 00 00 6d 61 70 00 | 40 00 00 00 (Pose)"
      " 18 00 00 00 (Point) 00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 40"
      " 00 00 00 00 00 00 08 40 | 20 00 00 00 (Quaternion) 00 00 00 00 00 00 00 00"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 f0 3f",
  };
  // Each payload is checked through both entry points: the event walk and the statistics decode.
  for (std::string_view payload : payloads) {
    const std::vector<std::uint8_t> bytes = hex(payload);
    EXPECT_EQ(walk(*decoder, bytes), kPoseEvents) << payload;
    Result<StatsMap> stats = decoder->decode(bytes);
    ASSERT_TRUE(stats) << stats.error().display();
    // nanosec is 500000000, written little-endian as 00 65 cd 1d and big-endian as 1d cd 65 00;
    // both must yield the same unsigned value.
    EXPECT_EQ(stats->at("header.stamp.nsec"), ScalarValue::from_uint(500000000));
    EXPECT_EQ(stats->at("pose.orientation.w"), ScalarValue::from_float(1.0));
    // The string member frame_id is delivered as an event but gets no statistics entry.
    EXPECT_EQ(stats->count("header.frame_id"), 0u);
  }
}

TEST(CdrRos2, PointCloud2) {
  const auto decoder = decoder_for(point_cloud_definition(), "sensor_msgs/msg/PointCloud2");
  ASSERT_TRUE(decoder);
  const Events expected = {
      "begin_struct(header)", "begin_struct(stamp)", "scalar(header.stamp.sec,sec,Int 7)",
      "scalar(header.stamp.nsec,nanosec,UInt 8)", "end_struct()",
      "string(header.frame_id,frame_id,lidar)", "end_struct()", "scalar(height,height,UInt 1)",
      "scalar(width,width,UInt 2)", "begin_seq(fields,1)", "begin_struct()",
      "string(name,name,x)", "scalar(offset,offset,UInt 0)", "scalar(datatype,datatype,UInt 7)",
      "scalar(count,count,UInt 1)", "end_struct()", "end_seq()",
      "scalar(is_bigendian,is_bigendian,Bool false)", "scalar(point_step,point_step,UInt 4)",
      "scalar(row_step,row_step,UInt 8)", "bytes(,data,0001020304050607)",
      "scalar(is_dense,is_dense,Bool true)"};
  // In XCDR1 the bool and uint8 members are followed by padding bytes so the next uint32 starts on
  // a 4-byte boundary; in XCDR2 the PointField sequence and each element carry their own DHEADER.
  const std::string_view payloads[] = {
      // rosbags, XCDR1
      "00 01 00 00 | 07 00 00 00 08 00 00 00 | 06 00 00 00 6c 69 64 61 72 00 | 00 00 |"
      " 01 00 00 00 02 00 00 00 | 01 00 00 00 | 02 00 00 00 78 00 | 00 00 | 00 00 00 00 | 07 |"
      " 00 00 00 | 01 00 00 00 | 00 | 00 00 00 | 04 00 00 00 08 00 00 00 | 08 00 00 00"
      " 00 01 02 03 04 05 06 07 | 01",
      // independent encoder, XCDR2: the sequence of PointField carries a DHEADER
      "00 09 00 00 | 5d 00 00 00 | 16 00 00 00 (Header) 08 00 00 00 (Time) 07 00 00 00 08 00 00 00"
      " | 06 00 00 00 6c 69 64 61 72 00 | 00 00 | 01 00 00 00 02 00 00 00"
      " | 1c 00 00 00 (sequence DHEADER) 01 00 00 00 | 14 00 00 00 (PointField)"
      " 02 00 00 00 78 00 | 00 00 | 00 00 00 00 | 07 | 00 00 00 | 01 00 00 00"
      " | 00 | 00 00 00 | 04 00 00 00 08 00 00 00 | 08 00 00 00 00 01 02 03 04 05 06 07 | 01",
  };
  for (std::string_view payload : payloads) {
    EXPECT_EQ(walk(*decoder, hex(payload)), expected) << payload;
  }
}

// A type without fields decodes to no members. At the root its placeholder
// byte may be there or not (it is one more trailing byte); nested as a
// member or an element it is on the wire and passed over, so that the
// members after it stay aligned, whether walked, skipped or collected.
TEST(CdrRos2, MemberlessTypes) {
  // Dependent section declaring a type with no fields, appended to definitions that use it.
  const std::string empty = std::string(kSeparator) + "MSG: pkg/Empty\n";
  struct Case {
    std::string definition;
    std::string_view payload;
    Events events;     // or, when empty and `error` is set, the failure
    std::string error;
    std::string stats;
  };
  // First three cases have no members at the root, with or without the trailing placeholder byte.
  // The next four nest the empty type as a member, a fixed array and a sequence; its placeholder
  // byte must be passed over so b stays aligned. The last omits that byte and must fail at offset
  // 0.
  const Case cases[] = {
      {"", "00 01 00 00", {}, "", ""},
      {"", "00 01 00 00 | 00 (placeholder)", {}, "", ""},
      {"# only a comment\nint32 X=1\n", "00 07 00 00 | 00", {}, "", ""},
      {"pkg/Empty e\nint32 b\n" + empty,
       "00 01 00 00 | 00 (e) 00 00 00 | 07 00 00 00 (b)",
       {"begin_struct(e)", "end_struct()", "scalar(b,b,Int 7)"}, "", "b=Int 7"},
      {"pkg/Empty e\nint32 b\n" + empty,
       "00 07 00 00 | 01 00 00 00 (DHEADER) 00 (e) 00 00 00 | 07 00 00 00 (b)",
       {"begin_struct(e)", "end_struct()", "scalar(b,b,Int 7)"}, "", "b=Int 7"},
      {"pkg/Empty[2] e\nuint8 b\n" + empty, "00 01 00 00 | 00 00 (e) | 09 (b)",
       {"begin_seq(e,2)", "begin_struct()", "end_struct()", "begin_struct()", "end_struct()",
        "end_seq()", "scalar(b,b,UInt 9)"},
       "", "b=UInt 9"},
      {"pkg/Empty[] e\nuint8 b\n" + empty, "00 01 00 00 | 02 00 00 00 00 00 (e) | 09 (b)",
       {"begin_seq(e,2)", "begin_struct()", "end_struct()", "begin_struct()", "end_struct()",
        "end_seq()", "scalar(b,b,UInt 9)"},
       "", "b=UInt 9"},
      {"pkg/Empty e\nint32 b\n" + empty, "00 01 00 00", {},
       "Decode error: unexpected EOF: needed 1 more bytes at offset 0", ""},
  };
  // Static so the selection, built once, can refer to the array for the whole loop.
  static const std::string kOnlyB[] = {"b"};
  const FieldSelection only_b(kOnlyB);
  for (const Case& c : cases) {
    const auto decoder = decoder_for(c.definition, "pkg/Msg");
    ASSERT_TRUE(decoder);
    const std::vector<std::uint8_t> payload = hex(c.payload);
    RecordingSink sink;
    // Both entry points run on every payload so the failure case can check that they report the
    // same error text.
    const Result<void> walked = decoder->decode_into(payload, sink);
    const Result<StatsMap> stats = decoder->decode(payload);
    if (!c.error.empty()) {
      ASSERT_FALSE(walked) << c.payload;
      EXPECT_EQ(walked.error().display(), c.error);
      ASSERT_FALSE(stats) << c.payload;
      EXPECT_EQ(stats.error().display(), c.error);
      // An error case has no events or statistics to compare.
      continue;
    }
    ASSERT_TRUE(walked) << c.payload << ": " << walked.error().display();
    EXPECT_EQ(sink.events, c.events) << c.payload;
    ASSERT_TRUE(stats) << c.payload << ": " << stats.error().display();
    // render gives the statistics as text; only b appears because the empty type adds no entries.
    EXPECT_EQ(render(*stats), c.stats) << c.payload;
    // Selected alone, the member after the type is found where it lies.
    RecordingSink selecting;
    // A selection naming only b makes the walk skip the empty type, which tests that its byte is
    // still stepped over when not delivered.
    selecting.selection = &only_b;
    ASSERT_TRUE(decoder->decode_into(payload, selecting)) << c.payload;
    // The selecting sink also records wants(...) queries; they are dropped so that only delivered
    // values are compared.
    std::erase_if(selecting.events, [](const std::string& e) { return e.starts_with("wants("); });
    Events picked;
    // Expected result under selection: the b scalar alone from the full event list, since the
    // empty type's begin and end events are not selected.
    for (const std::string& e : c.events) {
      if (e.starts_with("scalar(b,")) picked.push_back(e);
    }
    EXPECT_EQ(selecting.events, picked) << c.payload;
  }
}

}  // namespace
}  // namespace brindle
