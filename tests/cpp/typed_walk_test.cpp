// A host that instantiates the walkers for its own final sink must see
// exactly the events decode_into delivers, minus the paths it declared it
// does not read.
#include <gtest/gtest.h>

#include "brindle/decode/factory.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "brindle/decode/typed_walk.hpp"
#include "brindle/decode/wire/cdr/cdr_wire.hpp"
#include "recording_sink.hpp"

namespace brindle {
namespace {

using testing::RecordingSink;

// Records like RecordingSink, but declares that it reads no paths unless it
// projects; whatever path it is handed is recorded as given.
class PathlessSink final : public DecodeSink {
 public:
  static constexpr bool kPathsOnlyWhenProjecting = true;

  explicit PathlessSink(const FieldSelection* selection) { inner.selection = selection; }
  bool projecting() override { return inner.projecting(); }
  bool wants_field(std::string_view path) override { return inner.wants_field(path); }
  void scalar(std::string_view p, std::string_view n, ScalarValue v) override {
    inner.scalar(path(p), n, v);
  }
  void time(std::string_view p, std::string_view n, std::uint32_t s, std::uint32_t ns) override {
    inner.time(path(p), n, s, ns);
  }
  void string(std::string_view p, std::string_view n, std::string_view t) override {
    inner.string(path(p), n, t);
  }
  void bytes(std::string_view p, std::string_view n, ByteView d) override {
    inner.bytes(path(p), n, d);
  }
  void numeric_array(std::string_view p, std::string_view n, NumericKind k, ByteView d) override {
    inner.numeric_array(path(p), n, k, d);
  }
  void begin_struct(std::string_view n) override { inner.begin_struct(n); }
  void end_struct() override { inner.end_struct(); }
  void begin_seq(std::string_view n, std::uint64_t c) override { inner.begin_seq(n, c); }
  void end_seq() override { inner.end_seq(); }

  RecordingSink inner;

 private:
  // Without a selection the path is meaningless; record it as empty.
  std::string_view path(std::string_view p) const {
    return inner.selection != nullptr ? p : std::string_view();
  }
};

// The events with the path argument of value events blanked.
std::vector<std::string> without_paths(std::vector<std::string> events) {
  for (std::string& e : events) {
    for (const char* head : {"scalar(", "time(", "string(", "bytes(", "numeric_array("}) {
      const std::string h = head;
      if (e.rfind(h, 0) == 0) e.erase(h.size(), e.find(',') - h.size());
    }
  }
  return events;
}

constexpr const char* kDefinition =
    "Header header\n"
    "Point[] points\n"
    "float64[3] v\n"
    "string label\n"
    "uint8[] data\n"
    "================================================================================\n"
    "MSG: std_msgs/Header\n"
    "uint32 seq\n"
    "time stamp\n"
    "string frame_id\n"
    "================================================================================\n"
    "MSG: geometry_msgs/Point\n"
    "float64 x\n"
    "float64 y\n";

// One payload per wire format for kDefinition.
std::vector<std::uint8_t> ros1_payload() {
  std::vector<std::uint8_t> p;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto f64 = [&](double d) {
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u32(7);                          // header.seq
  u32(1), u32(500);                // header.stamp
  u32(3), p.insert(p.end(), {'m', 'a', 'p'});  // header.frame_id
  u32(2), f64(1), f64(2), f64(3), f64(4);      // points
  f64(5), f64(6), f64(7);                      // v
  u32(2), p.insert(p.end(), {'h', 'i'});       // label
  u32(3), p.insert(p.end(), {1, 2, 3});        // data
  return p;
}

struct Case {
  const char* encoding;
  WalkerKind kind;
  std::vector<std::uint8_t> payload;
};

std::vector<Case> cases() {
  std::vector<std::uint8_t> cdr = {0x00, 0x01, 0x00, 0x00};  // XCDR1 little-endian
  // The ROS 2 reading of the same text: sec/nanosec are int32/uint32 words
  // too, so only alignment differs; pad the ROS 1 bytes where CDR aligns.
  std::vector<std::uint8_t> body = ros1_payload();
  // frame_id ends at 4+8+4+3 = 19; the points count aligns to 20, each
  // float64 to 8 (the count ends at 24, already aligned).
  body.insert(body.begin() + 19, 0);
  // After points (24 + 32 = 56) v is aligned; label ends at 56+24+4+2 = 86,
  // the data count aligns to 88.
  body.insert(body.begin() + 86, {0, 0});
  cdr.insert(cdr.end(), body.begin(), body.end());
  return {{"ros1msg", WalkerKind::Ros1, ros1_payload()}, {"ros2msg", WalkerKind::Cdr, cdr}};
}

TEST(TypedWalk, SameEventsAsDecodeIntoWithoutUnreadPaths) {
  const std::vector<std::vector<std::string>> selections = {
      {}, {""}, {"header.stamp", "points.y", "data"}, {"nothing.here"}};
  for (const Case& c : cases()) {
    auto decoder = create_decoder(c.encoding, as_bytes(kDefinition), "pkg/Msg");
    ASSERT_TRUE(decoder.has_value()) << decoder.error().display();
    ASSERT_EQ((*decoder)->walker_kind(), c.kind);
    for (int projecting = 0; projecting < 2; ++projecting) {
      for (const std::vector<std::string>& paths : selections) {
        const FieldSelection selection(paths);
        const FieldSelection* chosen = projecting ? &selection : nullptr;
        RecordingSink reference;
        reference.selection = chosen;
        ASSERT_TRUE((*decoder)->decode_into(c.payload, reference).has_value()) << c.encoding;
        PathlessSink typed(chosen);
        ASSERT_TRUE(decode_into_as(**decoder, c.payload, typed).has_value());
        if (projecting) {
          EXPECT_EQ(typed.inner.events, reference.events) << c.encoding;
        } else {
          EXPECT_EQ(typed.inner.events, without_paths(reference.events)) << c.encoding;
          EXPECT_GT(typed.inner.events.size(), 10u);
        }
        if (!projecting) break;
      }
    }
  }
}

TEST(TypedWalk, OtherDecodersGoThroughDecodeInto) {
  auto decoder = create_decoder("json", {}, "");
  ASSERT_TRUE(decoder.has_value());
  EXPECT_EQ((*decoder)->walker_kind(), WalkerKind::Other);
  EXPECT_EQ(walked_schema(**decoder), nullptr);
  PathlessSink sink(nullptr);
  auto done = decode_into_as(**decoder, as_bytes("{}"), sink);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text, "full materialization is not supported for this decoder");
}

// The walker kind is fixed by the wire a decoder is built with, not found
// out later; a wire known only by its interface gets the generic call.
TEST(TypedWalk, WalkerKindComesWithTheWire) {
  const LayeredDecoder cdr(Schema{{StructLayout{}}, 0}, std::make_unique<CdrWire>());
  const LayeredDecoder ros1(Schema{{StructLayout{}}, 0}, std::make_unique<Ros1Wire>());
  const LayeredDecoder opaque(Schema{{StructLayout{}}, 0},
                              std::unique_ptr<WireDecoder>(std::make_unique<Ros1Wire>()));
  EXPECT_EQ(cdr.walker_kind(), WalkerKind::Cdr);
  EXPECT_EQ(ros1.walker_kind(), WalkerKind::Ros1);
  EXPECT_EQ(opaque.walker_kind(), WalkerKind::Other);
  EXPECT_EQ(walked_schema(cdr), &cdr.schema());
  EXPECT_EQ(walked_schema(opaque), nullptr);
}

// The walkers read each structure's member records: a schema built by hand
// and never compiled is refused with an error, not read as having no
// members. A decoder compiles the schema it is given.
TEST(TypedWalk, AnUncompiledSchemaIsRefused) {
  Schema raw;
  FieldLayout x;
  x.name = "x";
  x.elem = ElemType::primitive(PrimKind::UInt8);
  raw.structs.emplace_back().fields.push_back(x);
  const std::vector<std::uint8_t> payload = {0x00, 0x01, 0x00, 0x00, 0x07};
  for (const bool ros1 : {false, true}) {
    PathlessSink sink(nullptr);
    const ByteView bytes = ros1 ? ByteView(payload).subspan(4) : ByteView(payload);
    const Result<void> done = ros1 ? ros1::walk_payload(raw, bytes, sink)
                                   : cdr::walk_payload(raw, bytes, sink);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text, kUncompiledSchema);
  }
  const LayeredDecoder decoder(raw, std::make_unique<CdrWire>());
  EXPECT_TRUE(decoder.schema().compiled);
  const Result<StatsMap> stats = decoder.decode(payload);
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(stats->at("x"), ScalarValue::from_uint(7));
}

}  // namespace
}  // namespace brindle
