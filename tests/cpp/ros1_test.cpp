/*
 * Exercises the ROS1 wire decoder against hand-built schemas and little-endian payloads by
 * comparing the event strings a RecordingSink collects, the statistics map from decode, and error
 * displays. Schemas come from small builders that list structs root first. Wire appends packed
 * values to form payloads. walk runs decode_into with a sink set up from a Sinking value and
 * appends the error display as a last event when decoding fails. The cases cover payloads cut at
 * every kind of boundary, sink answers, field selection, error labels, nesting and count bounds,
 * random payloads, and a definition parsed through the factory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "brindle/decode/wire/ros1.hpp"
#include "recording_sink.hpp"

namespace brindle {
namespace {

using testing::RecordingSink;
using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<std::string>;

// Schema building -------------------------------------------------------------

constexpr ElemType P(PrimKind kind) { return ElemType::primitive(kind); }
// The index is a position in the list given to schema, so S(0) names the root itself and gives a
// type that contains itself.
constexpr ElemType S(std::size_t index) { return ElemType::structure(index); }

// Builds a member with a scalar shape and no array dimensions; fixed and seq start from it and
// then replace shape and dims.
FieldLayout single(std::string name, ElemType elem) {
  FieldLayout f;
  f.shape = FieldShape::scalar();
  f.name = std::move(name);
  f.elem = elem;
  return f;
}
// Shape carries the total element count and dims the per-level sizes; for one level they match,
// e.g. fixed("d", u8, 4) gives shape fixed(4) and dims {fixed(4)}.
FieldLayout fixed(std::string name, ElemType elem, std::uint64_t n) {
  FieldLayout f = single(std::move(name), elem);
  f.shape = FieldShape::fixed(n);
  f.dims = {ArrayDim::fixed(n)};
  return f;
}
FieldLayout seq(std::string name, ElemType elem) {
  FieldLayout f = single(std::move(name), elem);
  f.shape = FieldShape::sequence();
  f.dims = {ArrayDim::sequence()};
  return f;
}
// Replaces only the per-level list and keeps the shape, so int32[2][3] is written as fixed(..., 6)
// with dims {2, 3}.
FieldLayout dims(FieldLayout f, std::vector<ArrayDim> d) {
  f.dims = std::move(d);
  return f;
}

// Root first; struct i of the list is index i.
Schema schema(std::vector<std::vector<FieldLayout>> structs) {
  // Every struct is marked Appendable, and compile_members runs once after all of them are in
  // place, so a field may name a later index such as S(2).
  Schema s;
  for (auto& fields : structs) {
    StructLayout layout;
    layout.fields = std::move(fields);
    layout.extensibility = Extensibility::Appendable;
    s.structs.push_back(std::move(layout));
  }
  compile_members(s);
  return s;
}

// Payload building: little-endian, packed.
struct Wire {
  // Bytes appended so far; tests read it directly or through cut.
  Bytes b;
  Wire& u8(std::uint8_t v) { return raw(&v, 1); }
  // raw copies the value's bytes as they sit in memory, so the encoding is little-endian only on a
  // little-endian host.
  Wire& u32(std::uint32_t v) { return raw(&v, 4); }
  Wire& i32(std::int32_t v) { return raw(&v, 4); }
  Wire& f64(double v) { return raw(&v, 8); }
  Wire& f32(float v) { return raw(&v, 4); }
  // A 4-byte length prefix, then the text with no terminator: str("abc") appends 7 bytes.
  Wire& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    return raw(s.data(), s.size());
  }
  Wire& raw(const void* p, std::size_t n) {
    const auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
  // Keeps the first n bytes, clamped to the size, so cutting past the end returns the whole
  // payload.
  Bytes cut(std::size_t n) const { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }
};

// Runs decode_into with a recording sink and returns its events, followed by
// the error display when the walk fails.
struct Sinking {
  // output and materialized are copied onto the RecordingSink; the SinkAnswersShapeTheEvents cases
  // show what turning each off removes from the stream.
  bool output = true;
  bool materialized = true;
  std::optional<std::vector<std::string>> select;  // projecting when set
};

// Builds a fresh Ros1Wire and sink per call, so no state passes between cases.
Events walk(const Schema& s, const Bytes& payload, const Sinking& how = {}) {
  RecordingSink sink;
  sink.output = how.output;
  sink.materialized = how.materialized;
  // Declared outside the if so that it outlives decode_into; the sink keeps only a pointer to it.
  std::optional<FieldSelection> selection;
  if (how.select) {
    selection.emplace(std::span<const std::string>(*how.select));
    sink.selection = &*selection;
  }
  auto r = Ros1Wire().decode_into(s, payload, sink);
  Events out = std::move(sink.events);
  // Events emitted before a failure are kept and the error comes last, which is why several tests
  // read .back().
  if (!r) out.push_back("error: " + r.error().display());
  return out;
}

// Reduces the statistics decode to "ok" or the error display; the map itself is dropped.
std::string stats_error(const Schema& s, const Bytes& payload) {
  auto r = Ros1Wire().decode(s, payload);
  return r ? std::string("ok") : r.error().display();
}

// Cases ------------------------------------------------------------------------

const char* kLostSync = " \xE2\x80\x94 decoder lost sync";

// ab's payload is 11 bytes: 4 for a, a 4-byte count at offsets 4 to 7, then 3 text bytes at 8 to
// 10, so cuts at 2, 6 and 10 land inside a, inside b's count and inside b's text.
TEST(Ros1Wire, EventsForShortAndWholePayloads) {
  const Schema ab = schema({{single("a", P(PrimKind::Int32)), single("b", P(PrimKind::String))}});
  const Bytes abc = Wire().i32(7).str("abc").b;
  const Schema vec = schema({{seq("v", P(PrimKind::Float64))}});
  const Schema pts = schema({{seq("pts", S(1))}, {single("x", P(PrimKind::Int32))}});
  const Schema text_then_byte =
      schema({{single("s", P(PrimKind::String)), single("x", P(PrimKind::UInt8))}});
  struct Case {
    const char* what;
    // Refers to the schemas declared above, which outlive the cases array.
    const Schema& schema;
    Bytes payload;
    Events expected;
  };
  // In "count beyond the bytes left" the count 100 meets two float64 values, 16 bytes, and fails;
  // a count of 3 over the same 16 bytes is cut to two elements instead.
  const Case cases[] = {
      {"whole", ab, abc, {"scalar(a,a,Int 7)", "string(b,b,abc)"}},
      {"cut inside a", ab, Wire{abc}.cut(2), {}},
      {"cut inside b's count", ab, Wire{abc}.cut(6), {"scalar(a,a,Int 7)"}},
      {"cut inside b's text", ab, Wire{abc}.cut(10), {"scalar(a,a,Int 7)"}},
      {"trailing bytes ignored", ab, Wire().i32(7).str("abc").u32(99).b,
       {"scalar(a,a,Int 7)", "string(b,b,abc)"}},
      {"short text takes the rest of the payload", text_then_byte,
       Wire().u32(5).raw("ab", 2).b, {}},
      {"ill-formed text is repaired", ab, Wire().i32(1).str("a\xFF" "b").b,
       {"scalar(a,a,Int 1)", "string(b,b,a\xEF\xBF\xBD" "b)"}},
      {"float64[] cut to two elements", vec, Wire().u32(3).f64(1.0).f64(2.0).b,
       {"numeric_array(,v,8,000000000000f03f0000000000000040)"}},
      {"float64[] cut inside an element", vec, Wire().u32(2).f64(1.0).u32(0).b,
       {"numeric_array(,v,8,000000000000f03f)"}},
      {"count beyond the bytes left", vec, Wire().u32(100).f64(1.0).f64(2.0).b,
       {cat("error: Decode error: array 'v' length 100 > remaining 16 bytes", kLostSync)}},
      {"missing count", vec, Wire().u8(1).b,
       {"error: Decode error: truncated array-length prefix for 'v'"}},
      {"sequence of structs", pts, Wire().u32(2).i32(1).i32(2).b,
       {"begin_seq(pts,2)", "begin_struct()", "scalar(x,x,Int 1)", "end_struct()",
        "begin_struct()", "scalar(x,x,Int 2)", "end_struct()", "end_seq()"}},
      {"sequence of structs runs its count over an exhausted payload", pts,
       Wire().u32(2).i32(1).b,
       {"begin_seq(pts,2)", "begin_struct()", "scalar(x,x,Int 1)", "end_struct()",
        "begin_struct()", "end_struct()", "end_seq()"}},
  };
  // The description is streamed into the failure message so a mismatch names its case.
  for (const Case& c : cases) EXPECT_EQ(walk(c.schema, c.payload), c.expected) << c.what;
}

// One case per element kind and array form, showing whether an array arrives as one bulk event
// (bytes, numeric_array) or element by element between begin_seq and end_seq.
TEST(Ros1Wire, EventsByElementType) {
  struct Case {
    const char* what;
    // Held by value here because each schema is built inline in its case.
    Schema schema;
    Bytes payload;
    Events expected;
  };
  // The expectations show a bool byte of 2 reading as true, multi-dimensional arrays reported row
  // by row, and wstring failing whenever it must be materialised, even as an array element after
  // begin_seq.
  const Case cases[] = {
      {"uint8[4] with 2 bytes left", schema({{fixed("d", P(PrimKind::UInt8), 4)}}),
       Wire().u8(1).u8(2).b, {"bytes(,d,0102)"}},
      {"time", schema({{single("stamp", ElemType::time())}}),
       Bytes{0x01, 0, 0, 0, 0x00, 0x65, 0xCD, 0x1D}, {"time(stamp,stamp,1,500000000)"}},
      {"duration cut short", schema({{single("d", ElemType::duration())}}),
       Bytes{1, 0, 0, 0, 0, 0, 0}, {}},
      {"bool 02 is true", schema({{single("ok", P(PrimKind::Bool))}}), Bytes{2},
       {"scalar(ok,ok,Bool true)"}},
      {"signed and float widths",
       schema({{single("a", P(PrimKind::Int8)), single("b", P(PrimKind::Int16)),
                single("c", P(PrimKind::Int64)), single("d", P(PrimKind::Float32)),
                single("e", P(PrimKind::UInt16))}}),
       Bytes{0xFF, 0xFE, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
             0x00, 0x00, 0xC0, 0x3F, 0xFF, 0xFF},
       {"scalar(a,a,Int -1)", "scalar(b,b,Int -2)", "scalar(c,c,Int -3)",
        "scalar(d,d,Float 1.5)", "scalar(e,e,UInt 65535)"}},
      {"nested struct and time path",
       schema({{single("h", S(1))},
               {single("stamp", ElemType::time()), single("nanosec", P(PrimKind::UInt32))}}),
       Wire().u32(3).u32(4).u32(5).b,
       {"begin_struct(h)", "time(h.stamp,stamp,3,4)", "scalar(h.nsec,nanosec,UInt 5)",
        "end_struct()"}},
      {"bool[3] element by element, cut after one",
       schema({{fixed("flags", P(PrimKind::Bool), 3)}}), Bytes{0},
       {"begin_seq(flags,3)", "scalar(,,Bool false)", "end_seq()"}},
      {"string[] elements", schema({{seq("names", P(PrimKind::String))}}),
       Wire().u32(2).str("x").str("yz").b,
       {"begin_seq(names,2)", "string(,,x)", "string(,,yz)", "end_seq()"}},
      {"time[] elements", schema({{fixed("ts", ElemType::time(), 2)}}),
       Wire().u32(1).u32(2).u32(3).b,
       {"begin_seq(ts,2)", "time(,,1,2)", "end_seq()"}},
      {"int32[2][3] rows",
       schema({{dims(fixed("m", P(PrimKind::Int32), 6),
                     {ArrayDim::fixed(2), ArrayDim::fixed(3)})}}),
       Wire().i32(1).i32(2).i32(3).i32(4).i32(5).i32(6).b,
       {"begin_seq(m,2)", "numeric_array(,,3,010000000200000003000000)",
        "numeric_array(,,3,040000000500000006000000)", "end_seq()"}},
      {"uint8[][] rows with inner counts",
       schema({{dims(seq("rows", P(PrimKind::UInt8)),
                     {ArrayDim::sequence(), ArrayDim::sequence()})}}),
       Wire().u32(2).u32(1).u8(9).u32(0).b,
       {"begin_seq(rows,2)", "bytes(,,09)", "bytes(,,)", "end_seq()"}},
      {"wstring while materialising", schema({{single("w", P(PrimKind::WString))}}),
       Wire().str("x").b,
       {"error: unsupported field, message not decodable: wstring"}},
      {"wstring element", schema({{seq("w", P(PrimKind::WString))}}), Wire().u32(1).str("x").b,
       {"begin_seq(w,1)", "error: unsupported field, message not decodable: wstring"}},
  };
  // Same table-driven loop as above, with the case description attached to each mismatch.
  for (const Case& c : cases) EXPECT_EQ(walk(c.schema, c.payload), c.expected) << c.what;
}

// A value the payload ends inside is left out and takes the rest of the
// payload with it: a later member is never read from the cut value's bytes,
// whether the walk reports it, passes over the cut member for a selection,
// or collects statistics. A payload that ends at a member boundary is read
// as before.
TEST(Ros1Wire, ValueCutShortTakesTheRestOfThePayload) {
  // Two-member root whose second member is always the single uint8 c, so the cases can check that
  // c is never read from a cut value's bytes.
  const auto two = [](FieldLayout first, FieldLayout last) {
    return schema({{std::move(first), std::move(last)}});
  };
  const FieldLayout last = single("c", P(PrimKind::UInt8));
  struct Case {
    const char* what;
    Schema schema;
    Bytes payload;
    Events expected;  // of a full walk; the last member, c, is never among them
  };
  // Each payload ends inside the first member; where the first member is an array, the elements
  // wholly present are still reported, e.g. one float64 of float64[2] when only 3 bytes of the
  // second remain.
  const Case cases[] = {
      {"int32 cut", two(single("a", P(PrimKind::Int32)), last), Wire().u8(7).u8(0).b, {}},
      {"string cut inside its text", two(single("s", P(PrimKind::String)), last),
       Wire().u32(5).raw("ab", 2).b, {}},
      {"string cut inside its count", two(single("s", P(PrimKind::String)), last),
       Wire().u8(1).u8(0).b, {}},
      {"time cut", two(single("t", ElemType::time()), last), Wire().u32(1).u8(7).b, {}},
      {"float64[2] cut inside its second element", two(fixed("v", P(PrimKind::Float64), 2), last),
       Wire().f64(1.0).u8(1).u8(2).u8(3).b,
       {"numeric_array(,v,8,000000000000f03f)"}},
      {"time[2] cut inside its second element", two(fixed("ts", ElemType::time(), 2), last),
       Wire().u32(1).u32(2).u8(1).u8(2).u8(3).b,
       {"begin_seq(ts,2)", "time(,,1,2)", "end_seq()"}},
      {"string[2] cut inside its second count", two(fixed("ss", P(PrimKind::String), 2), last),
       Wire().str("x").u8(1).u8(2).b, {"begin_seq(ss,2)", "string(,,x)", "end_seq()"}},
  };
  // Passed over, an array the payload ends inside is an error instead.
  const auto c_or_error = [](const Events& events) {
    // True when c was reported, or when the walk failed with any error other than an array
    // extending past the payload end.
    return std::ranges::any_of(events, [](const std::string& e) {
      return e.starts_with("scalar(c,") ||
             (e.starts_with("error: ") && !e.contains("extends past payload end"));
    });
  };
  // Every case is checked three ways: a full walk, a walk selecting only c so that the first
  // member is passed over, and a statistics decode.
  for (const Case& c : cases) {
    EXPECT_EQ(walk(c.schema, c.payload), c.expected) << c.what;
    // Positional Sinking: output and materialisation on, with a selection of just "c".
    EXPECT_FALSE(c_or_error(walk(c.schema, c.payload, {true, true, std::vector<std::string>{"c"}})))
        << c.what;
    // A statistics decode may either succeed without a c entry or fail with the past-end error
    // that passing over a cut array gives.
    const Result<StatsMap> stats = Ros1Wire().decode(c.schema, c.payload);
    if (stats) {
      EXPECT_FALSE(stats->contains("c")) << c.what;
    } else {
      EXPECT_TRUE(stats.error().text.contains("extends past payload end")) << c.what;
    }
  }

  // What follows a cut value: single values are left out, a sequence finds
  // no count prefix, a fixed array is cut to nothing.
  const Bytes cut_int = Wire().u8(7).u8(0).u8(0).b;
  // cut_int is 3 bytes, one short of the int32, so a is dropped and d then finds no count prefix
  // to read.
  const Schema then_seq = two(single("a", P(PrimKind::Int32)), seq("d", P(PrimKind::UInt8)));
  EXPECT_EQ(walk(then_seq, cut_int),
            Events{"error: Decode error: truncated array-length prefix for 'd'"});
  const Schema then_fixed =
      two(single("a", P(PrimKind::Int32)), fixed("f", P(PrimKind::UInt8), 2));
  // A fixed array after the cut is still reported, but with no bytes.
  EXPECT_EQ(walk(then_fixed, cut_int), Events{"bytes(,f,)"});
  // Ending at a member boundary is no cut.
  EXPECT_EQ(walk(two(single("a", P(PrimKind::Int32)), last), Wire().i32(7).b),
            Events{"scalar(a,a,Int 7)"});
}

// One payload walked under three sink configurations, showing how the sink's answers change the
// emitted events.
TEST(Ros1Wire, SinkAnswersShapeTheEvents) {
  // root {n: int32, h: {stamp: time, k: int32}, s: string, w: wstring, v: int32[], p: P[]}
  const Schema s = schema({{single("n", P(PrimKind::Int32)), single("h", S(1)),
                            single("s", P(PrimKind::String)), single("w", P(PrimKind::WString)),
                            seq("v", P(PrimKind::Int32)), seq("p", S(2))},
                           {single("stamp", ElemType::time()), single("k", P(PrimKind::Int32))},
                           {single("x", P(PrimKind::Int8)), single("q", S(3))},
                           {single("y", P(PrimKind::Int8))}});
  // Trace: n=1; h.stamp is 2 s and 3 ns; k=4; s "t"; w "w"; v has count 1 and value 5; p has count
  // 1, with x=6 and q.y=7.
  const Bytes payload =
      Wire().i32(1).u32(2).u32(3).i32(4).str("t").str("w").u32(1).i32(5).u32(1).u8(6).u8(7).b;
  struct Case {
    const char* what;
    Sinking how;
    Events expected;
  };
  // Without output scalars vanish and time events carry an empty path; without materialising no
  // strings, arrays or wstring error appear; projecting emits a wants query for each member and
  // enters only p.
  const Case cases[] = {
      {"no output: no scalars, empty time and nested paths",
       {false, true, std::nullopt},
       {"begin_struct(h)", "time(,stamp,2,3)", "end_struct()", "string(s,s,t)",
        "error: unsupported field, message not decodable: wstring"}},
      {"not materialising: no text, no arrays, no wstring failure",
       {true, false, std::nullopt},
       {"scalar(n,n,Int 1)", "begin_struct(h)", "time(h.stamp,stamp,2,3)", "scalar(h.k,k,Int 4)",
        "end_struct()"}},
      {"projecting without output: array path, nested prefix emptied",
       {false, true, std::vector<std::string>{"p"}},
       {"wants(n)", "wants(h)", "wants(s)", "wants(w)", "wants(v)", "wants(p)", "begin_seq(p,1)",
        "begin_struct()", "wants(p.x)", "wants(p.q)", "begin_struct(q)", "wants(y)",
        "end_struct()", "end_struct()", "end_seq()"}},
  };
  // All three configurations share the schema and payload; only the Sinking differs.
  for (const Case& c : cases) EXPECT_EQ(walk(s, payload, c.how), c.expected) << c.what;
}

// Members the selection rejects are queried once and then passed over, their bytes consumed
// without events.
TEST(Ros1Wire, FieldSelectionPassesRejectedMembersOver) {
  // root {header: {stamp: time, frame_id: string, seqs: uint32[]},
  //       pose: {x: float64, y: float64}, pts: P[], tail: int32}; P {x: float32, y: float32}
  const Schema s = schema({{single("header", S(1)), single("pose", S(2)), seq("pts", S(3)),
                            single("tail", P(PrimKind::Int32))},
                           {single("stamp", ElemType::time()),
                            single("frame_id", P(PrimKind::String)),
                            seq("seqs", P(PrimKind::UInt32))},
                           {single("x", P(PrimKind::Float64)), single("y", P(PrimKind::Float64))},
                           {single("x", P(PrimKind::Float32)), single("y", P(PrimKind::Float32))}});
  // Trace: header is stamp 1,2, frame_id "map" and seqs of count 2 (7, 8); pose 0.5, 1.5; pts
  // count 2 of (1,2) and (3,4); tail -9.
  const Bytes payload = Wire()
                            .u32(1).u32(2).str("map").u32(2).u32(7).u32(8)
                            .f64(0.5).f64(1.5)
                            .u32(2).f32(1).f32(2).f32(3).f32(4)
                            .i32(-9)
                            .b;
  // header is rejected and skipped whole, including its seqs array; pts is entered but only y is
  // reported, as pts.x is asked about and not selected.
  const Events expected = {
      "wants(header)", "wants(pose)", "begin_struct(pose)", "wants(pose.x)",
      "scalar(pose.x,x,Float 0.5)", "wants(pose.y)", "end_struct()", "wants(pts)",
      "begin_seq(pts,2)", "begin_struct()", "wants(pts.x)", "wants(pts.y)",
      "scalar(pts.y,y,Float 2)", "end_struct()", "begin_struct()", "wants(pts.x)",
      "wants(pts.y)", "scalar(pts.y,y,Float 4)", "end_struct()", "end_seq()", "wants(tail)",
      "scalar(tail,tail,Int -9)"};
  // Three selections reach a nested scalar, a member inside each sequence element, and a top-level
  // scalar.
  EXPECT_EQ(walk(s, payload, {true, true, std::vector<std::string>{"pose.x", "pts.y", "tail"}}),
            expected);
}

// The four ways an array is met name it differently in its messages.
TEST(Ros1Wire, ArrayMessageLabels) {
  // root {inner: {nanosec: int32[], grid: int32[1][]}, many: Inner[2]}
  const Schema s =
      schema({{single("inner", S(1)), fixed("many", S(1), 2)},
              {seq("nanosec", P(PrimKind::Int32)),
               dims(fixed("grid", P(PrimKind::Int32), 1),
                    {ArrayDim::fixed(1), ArrayDim::sequence()})}});
  // Every case fails at a missing count prefix, so only the label inside the quotes differs.
  const std::string truncated = "Decode error: truncated array-length prefix for ";
  // stats picks stats_error over walk; payload, how and expected then apply to that path.
  struct Case {
    const char* what;
    Bytes payload;
    Sinking how;
    bool stats;
    std::string expected;
  };
  // The expected labels show a member declared nanosec named nsec in dotted paths and bare
  // segments. With u32(0), nanosec is empty and the grid's inner count is the one missing,
  // reported with an empty name.
  const Case cases[] = {
      {"read: the member's name", {}, {}, false, truncated + "'nanosec'"},
      {"read: empty name at an inner level", Wire().u32(0).b, {}, false, truncated + "''"},
      {"not materialising: the dotted path", {}, {true, false, std::nullopt}, false,
       truncated + "'inner.nsec'"},
      {"statistics: the dotted path", {}, {}, true, truncated + "'inner.nsec'"},
      {"rejected: the bare segment", {}, {true, true, std::vector<std::string>{"many"}}, false,
       truncated + "'nsec'"},
      {"inside a skipped structure: the declared name", Wire().u32(0).u32(0).b, {},
       true, truncated + "'nanosec'"},
  };
  for (const Case& c : cases) {
    // .back() is the error walk appended after any events.
    const std::string got = c.stats ? stats_error(s, c.payload) : walk(s, c.payload, c.how).back();
    EXPECT_EQ(got, c.stats ? c.expected : "error: " + c.expected) << c.what;
  }
}

// Statistics-path errors for arrays that cannot fit, plus one payload that fits exactly.
TEST(Ros1Wire, SkippedArrayMessages) {
  // 2^62 int64 elements need 2^65 bytes, which overflows a 64-bit size before any payload is read.
  const Schema s = schema({{fixed("big", P(PrimKind::Int64), std::uint64_t{1} << 62),
                            fixed("f", P(PrimKind::Int32), 4), seq("q", ElemType::time())}});
  const Schema small = schema({{fixed("f", P(PrimKind::Int32), 4), seq("q", ElemType::time())}});
  const Schema skipped = schema({{fixed("e", S(1), 1)}, {seq("q", ElemType::time())}});
  struct Case {
    const char* what;
    const Schema& schema;
    Bytes payload;
    std::string expected;
  };
  // Sequence of times: 16 bytes for f, count 2, then 12 bytes left against 2 × 8 = 16 needed. "all
  // there" gives count 1 and exactly 8 bytes.
  const Case cases[] = {
      {"size overflow", s, {}, "Decode error: array 'big' size overflow"},
      {"fixed array past the end", small, Bytes(8),
       cat("Decode error: array 'f' extends past payload end: needs 16 bytes, 8 remaining",
           kLostSync)},
      {"sequence of times past the end", small,
       Wire().i32(0).i32(0).i32(0).i32(0).u32(2).u32(0).u32(0).u32(0).b,
       cat("Decode error: array 'q' extends past payload end: needs 16 bytes, 12 remaining",
           kLostSync)},
      {"inside a skipped structure", skipped, Wire().u32(1).b,
       cat("Decode error: array 'q' length 1 > remaining 0 bytes", kLostSync)},
      {"all there", small, Wire().i32(0).i32(0).i32(0).i32(0).u32(1).u32(0).u32(0).b, "ok"},
  };
  // Each case is compared with its description attached.
  for (const Case& c : cases) EXPECT_EQ(stats_error(c.schema, c.payload), c.expected) << c.what;
}

// The statistics map holds numeric scalars and time parts only; text, arrays and wstring give no
// entries.
TEST(Ros1Wire, StatisticsMap) {
  // root {h: {stamp: time, seq: uint32}, name: string, v: float64[], ok: bool, d: float32,
  //       w: wstring, e: int8}
  Schema s = schema({{single("h", S(1)), single("name", P(PrimKind::String)),
                      seq("v", P(PrimKind::Float64)), single("ok", P(PrimKind::Bool)),
                      single("d", P(PrimKind::Float32)), single("w", P(PrimKind::WString)),
                      single("e", P(PrimKind::Int8))},
                     {single("stamp", ElemType::time()), single("seq", P(PrimKind::UInt32))}});
  // 46 bytes total; the payload stops right after w, so e is cut off at a member boundary and the
  // decode still succeeds.
  const Bytes payload = Wire()
                            .u32(1).u32(500000000).u32(42)
                            .str("ignored")
                            .u32(2).f64(1).f64(2)
                            .u8(1).f32(0.25f).str("w")
                            .b;  // e is cut off
  // The decoder takes ownership of the schema and wire.
  LayeredDecoder decoder(std::move(s), std::make_unique<Ros1Wire>());
  auto map = decoder.decode(payload);
  ASSERT_TRUE(map) << map.error().display();
  // h.stamp is 1 s plus 500000000 ns = 1.5 as a float, next to its sec and nsec parts.
  const StatsMap expected = {
      {"h.stamp", ScalarValue::from_float(1.5)},
      {"h.stamp.sec", ScalarValue::from_uint(1)},
      {"h.stamp.nsec", ScalarValue::from_uint(500000000)},
      {"h.seq", ScalarValue::from_uint(42)},
      {"ok", ScalarValue::from_bool(true)},
      {"d", ScalarValue::from_float(0.25)},
  };
  EXPECT_EQ(*map, expected);
}

// The cases fit a guard that refuses a count larger than the bytes left after the prefix: 2 with 1
// byte left fails, 2 with 2 bytes left passes.
TEST(Ros1Wire, ReaderCountGuard) {
  struct Case {
    Bytes payload;
    std::string expected;
  };
  const Case cases[] = {
      {{3, 0, 0}, "Decode error: truncated array-length prefix for 'xs'"},
      {{2, 0, 0, 0, 9}, cat("Decode error: array 'xs' length 2 > remaining 1 bytes", kLostSync)},
      {{0xFF, 0xFF, 0xFF, 0xFF},
       cat("Decode error: array 'xs' length 4294967295 > remaining 0 bytes", kLostSync)},
      {{2, 0, 0, 0, 9, 9}, "2"},
  };
  for (const Case& c : cases) {
    // The reader works on the case's payload; "xs" serves only as the label in messages.
    ros1::Reader reader(c.payload);
    auto count = reader.read_seq_count("xs");
    EXPECT_EQ(count ? std::to_string(*count) : count.error().display(), c.expected);
  }
}

// Types that contain themselves end in a clear error instead of a deep stack.
TEST(Ros1Wire, NestingDepthIsBounded) {
  // The limit applies both to a type that directly contains itself and to recursion paid for by
  // payload bytes.
  const std::string too_deep = "Decode error: type nesting exceeds the limit of 256 levels";
  // root {self: root}: no bytes are consumed, so only the depth limit ends the walk.
  const Schema direct = schema({{single("self", S(0))}});
  // Node {kids: Node[]}: each level costs only its 4-byte count.
  const Schema tree = schema({{seq("kids", S(0))}});
  // 1000 counts of 1 then a final 0 ask for 1001 nested levels in 4004 bytes, past the limit.
  Wire deep;
  for (int i = 0; i < 1000; ++i) deep.u32(1);
  deep.u32(0);
  // 11 levels, well under the limit, ending at an empty kids array.
  Wire shallow;
  for (int i = 0; i < 10; ++i) shallow.u32(1);
  shallow.u32(0);
  EXPECT_EQ(walk(direct, {}).back(), "error: " + too_deep);
  EXPECT_EQ(stats_error(direct, {}), too_deep);
  EXPECT_EQ(walk(tree, deep.b).back(), "error: " + too_deep);
  EXPECT_EQ(stats_error(tree, deep.b), too_deep);
  // A selection naming no member still walks into the self-containing root and reaches the limit.
  EXPECT_EQ(walk(direct, {}, {true, true, std::vector<std::string>{"x"}}).back(),
            "error: " + too_deep);
  EXPECT_EQ(stats_error(tree, shallow.b), "ok");
  // The shallow tree completes, ending with the outermost end_seq.
  EXPECT_EQ(walk(tree, shallow.b).back(), "end_seq()");
}

// Huge counts from the schema over an exhausted payload finish at once: the
// elements left cannot change what is reported.
TEST(Ros1Wire, HugeSchemaCountsOverAnExhaustedPayloadAreCheap) {
  // 2^50 elements, far more than could be iterated within the time bound below.
  const std::uint64_t huge = std::uint64_t{1} << 50;
  // Struct 1 is empty and struct 2 holds one byte, covering structure elements that consume
  // nothing and ones that would.
  const Schema s = schema({{fixed("names", P(PrimKind::String), huge),
                            fixed("flags", P(PrimKind::Bool), huge),
                            fixed("ts", ElemType::time(), 3),
                            fixed("empties", S(1), huge), fixed("bytes", S(2), huge)},
                           {},
                           {single("b", P(PrimKind::UInt8))}});
  const auto start = std::chrono::steady_clock::now();
  // names gets one string, then the payload is empty; flags needs one byte per bool, 2^50 bytes
  // against 0, and fails.
  EXPECT_EQ(stats_error(s, Wire().str("a").b),
            cat("Decode error: array 'flags' extends past payload end: needs ", huge,
                " bytes, 0 remaining", kLostSync));
  // Without flags the statistics decode succeeds, so huge counts of strings, empty structures and
  // byte structures over nothing end quickly.
  const Schema no_flags = schema({{fixed("names", P(PrimKind::String), huge),
                                   fixed("empties", S(1), huge), fixed("bytes", S(2), huge)},
                                  {},
                                  {single("b", P(PrimKind::UInt8))}});
  EXPECT_EQ(stats_error(no_flags, Wire().str("a").str("b").b), "ok");
  const Schema leaves = schema({{fixed("names", P(PrimKind::String), huge),
                                 fixed("flags", P(PrimKind::Bool), huge)}});
  // The walk reports the huge counts in begin_seq yet yields one string and no bools.
  EXPECT_EQ(walk(leaves, Wire().str("a").b),
            (Events{cat("begin_seq(names,", huge, ")"), "string(,,a)", "end_seq()",
                    cat("begin_seq(flags,", huge, ")"), "end_seq()"}));
  // Covers all three decodes above.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A fixed array of structures over a payload that has run out still opens
// and closes every element, up to what the remaining bytes could hold plus
// a margin; a schema count far beyond that would only build empty
// structures by the billion, and is refused.
TEST(Ros1Wire, StructureElementsBeyondThePayloadAreBounded) {
  // a takes the only byte, so all three pts elements meet an empty payload.
  const Schema three = schema({{single("a", P(PrimKind::UInt8)), fixed("pts", S(1), 3)},
                               {single("x", P(PrimKind::Float64))}});
  EXPECT_EQ(walk(three, Wire().u8(7).b),
            (Events{"scalar(a,a,UInt 7)", "begin_seq(pts,3)", "begin_struct()", "end_struct()",
                    "begin_struct()", "end_struct()", "begin_struct()", "end_struct()",
                    "end_seq()"}));
  // 2^40 structure elements, beyond what any payload could hold.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  const Schema many = schema({{single("a", P(PrimKind::UInt8)), fixed("pts", S(1), huge)},
                              {single("x", P(PrimKind::Float64))}});
  // 9 bytes: a, then one float64 for the first element.
  const Events events = walk(many, Wire().u8(7).f64(1.5).b);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), cat("error: Decode error: element count ", huge,
                               " exceeds what the remaining 0 bytes can hold"));
  // Index 3 follows scalar a, begin_seq and begin_struct, so the element the payload holds is
  // reported before the refusal.
  EXPECT_EQ(events[3], "scalar(x,x,Float 1.5)") << "elements the payload holds come first";
}

// Arbitrary bytes against a schema with every shape: never a crash, never an
// unbalanced stream on success.
TEST(Ros1Wire, ArbitraryPayloadsAreSafe) {
  // Covers nested structs, a recursive sequence, fixed and variable arrays, strings, bytes, bools,
  // time and duration.
  const Schema s = schema(
      {{single("h", S(1)), seq("pts", S(2)), fixed("m", P(PrimKind::Float32), 3),
        seq("names", P(PrimKind::String)), seq("raw", P(PrimKind::UInt8)),
        fixed("flags", P(PrimKind::Bool), 2), single("tail", P(PrimKind::Int64))},
       {single("stamp", ElemType::time()), single("frame_id", P(PrimKind::String))},
       {single("x", P(PrimKind::Float64)), seq("kids", S(2)),
        fixed("ds", ElemType::duration(), 2)}});
  // A fixed seed makes every round repeatable, and the round number in failures points to its
  // payload.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    // Lengths from 0 to 63 bytes.
    Bytes payload(rng() % 64);
    // Mostly small bytes, so that counts are often plausible and the walk
    // gets deep before it runs out.
    for (auto& byte : payload) {
      // One byte in four is a full random value truncated to 8 bits; the rest are 0, 1 or 2.
      byte = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    }
    // Default, not materialising, and projecting with a nested and a top-level selection.
    for (const Sinking& how : {Sinking{}, Sinking{true, false, std::nullopt},
                               Sinking{true, true, std::vector<std::string>{"pts.x", "h"}}}) {
      const Events events = walk(s, payload, how);
      // A failed walk may stop with structures open, so only successful walks are checked for
      // balance.
      if (!events.empty() && events.back().starts_with("error: ")) continue;
      EXPECT_TRUE(testing::balanced(events)) << round;
    }
    (void)Ros1Wire().decode(s, payload);
  }
}

// From definition text to events and statistics, through the factory.
TEST(Ros1Wire, DefinitionTextEndToEnd) {
  // A root with three dependent definitions split by separator lines, resolved by the names after
  // MSG:.
  const std::string definition =
      "Header header\n"
      "uint8[] data\n"
      "Point[] pts\n"
      "duration wait\n"
      "================================================================================\n"
      "MSG: std_msgs/Header\n"
      "uint32 seq\n"
      "time stamp\n"
      "string frame_id\n"
      "================================================================================\n"
      "MSG: pkg/Point\n"
      "float32 x\n"
      "byte level\n";
  // The encoding name, the definition bytes and the root type name select and build the decoder.
  auto decoder = create_decoder("ros1msg", as_bytes(definition), "pkg/Thing");
  ASSERT_TRUE(decoder) << decoder.error().display();
  // Trace: header seq 9, stamp 1,2, frame_id "map"; data of 2 bytes; pts count 1 with x 0.5 and
  // level byte 0xFE; wait 3 s and 4 ns.
  const Bytes payload = Wire()
                            .u32(9).u32(1).u32(2).str("map")
                            .u32(2).u8(0xAB).u8(0xCD)
                            .u32(1).f32(0.5f).u8(0xFE)
                            .u32(3).u32(4)
                            .b;
  RecordingSink sink;
  ASSERT_TRUE((*decoder)->decode_into(payload, sink));
  // The byte member level is reported as a signed Int, -2 for 0xFE.
  const Events expected = {
      "begin_struct(header)", "scalar(header.seq,seq,UInt 9)", "time(header.stamp,stamp,1,2)",
      "string(header.frame_id,frame_id,map)", "end_struct()", "bytes(,data,abcd)",
      "begin_seq(pts,1)", "begin_struct()", "scalar(x,x,Float 0.5)", "scalar(level,level,Int -2)",
      "end_struct()", "end_seq()", "time(wait,wait,3,4)"};
  EXPECT_EQ(sink.events, expected);
  auto map = (*decoder)->decode(payload);
  ASSERT_TRUE(map) << map.error().display();
  // Only numeric scalars and time parts appear; frame_id, data and pts give no entries.
  const StatsMap stats = {
      {"header.seq", ScalarValue::from_uint(9)},
      {"header.stamp", ScalarValue::from_float(1.0 + 2 * 1e-9)},
      {"header.stamp.sec", ScalarValue::from_uint(1)},
      {"header.stamp.nsec", ScalarValue::from_uint(2)},
      {"wait", ScalarValue::from_float(3.0 + 4 * 1e-9)},
      {"wait.sec", ScalarValue::from_uint(3)},
      {"wait.nsec", ScalarValue::from_uint(4)},
  };
  EXPECT_EQ(*map, stats);

  // Every cut of the payload: what is there is reported, in balance, and the
  // only failures are the count guard's.
  for (std::size_t n = 0; n < payload.size(); ++n) {
    // Every strict prefix, from empty up to one byte short of the full payload.
    const Bytes cut(payload.begin(), payload.begin() + n);
    RecordingSink partial;
    auto r = (*decoder)->decode_into(cut, partial);
    // Errors are matched on .text, which has no "Decode error: " prefix, unlike display().
    if (!r) {
      EXPECT_TRUE(r.error().text.starts_with("truncated array-length prefix") ||
                  r.error().text.starts_with("array '"))
          << r.error().text;
      continue;
    }
    // Counts begin_ events up and end_ events down; a balanced stream ends at zero.
    int open = 0;
    for (const std::string& e : partial.events) {
      open += e.starts_with("begin_") - e.starts_with("end_");
    }
    EXPECT_EQ(open, 0) << "cut at " << n;
    // The statistics decode must also succeed on every cut whose walk succeeded.
    EXPECT_TRUE((*decoder)->decode(cut).has_value()) << "cut at " << n;
  }
}

}  // namespace
}  // namespace brindle
