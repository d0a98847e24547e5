// Appendable and mutable types: DHEADER framing, XCDR2 member headers and
// their length codes, XCDR1 parameter lists, member ids, collections of
// non-primitive elements, and the skipping of extensible values. Golden
// payloads marked "independent encoder" were written by a separate XCDR
// implementation from the same types.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindle/decode/decoder.hpp"
#include "brindle/decode/wire/cdr/cdr_framing.hpp"
#include "brindle/decode/wire/cdr/cdr_skip.hpp"
#include "brindle/decode/wire/cdr/cdr_wire.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "brindle/log.hpp"
#include "cdr_payload.hpp"
#include "recording_sink.hpp"

namespace brindle {
namespace {

using namespace testing;
using Ext = Extensibility;

FieldLayout with_id(FieldLayout f, std::uint32_t id) {
  f.member_id = id;
  return f;
}

std::vector<std::string> stats_of(const Schema& s, std::string_view payload) {
  Result<StatsMap> stats = CdrWire().decode(s, hex(payload));
  if (!stats) return {stats.error().display()};
  std::vector<std::string> out;
  for (const auto& [k, v] : *stats) out.push_back(k + "=" + to_string(v));
  return out;
}

// The types written by the independent encoder, by name.
struct Types {
  // In: appendable { int16 x }
  static StructLayout in() { return type({prim("x", PrimKind::Int16)}, Ext::Appendable); }
  // Outer: final { uint8 a; In inner; int32 b }
  static Schema outer() {
    return schema({type({prim("a", PrimKind::UInt8), member("inner", ElemType::structure(1)),
                         prim("b", PrimKind::Int32)}),
                   in()});
  }
  // ARoot: appendable { int32 a; string s }
  static Schema aroot() {
    return schema({type({prim("a", PrimKind::Int32), prim("s", PrimKind::String)}, Ext::Appendable)});
  }
  // MI: mutable { int16 x; string y }
  static StructLayout mi() {
    return type({prim("x", PrimKind::Int16), prim("y", PrimKind::String)}, Ext::Mutable);
  }
  // MX: mutable { @id(10) bool b; int8 i8; int16 i16; float64 f64;
  //               sequence<int32> seq32; In inner; MI mi; @optional int32 opt }
  static Schema mx() {
    return schema({type({with_id(prim("b", PrimKind::Bool), 10), prim("i8", PrimKind::Int8),
                         prim("i16", PrimKind::Int16), prim("f64", PrimKind::Float64),
                         prim("seq32", PrimKind::Int32, {kSeq}),
                         member("inner", ElemType::structure(1)),
                         member("mi", ElemType::structure(2)),
                         optional(prim("opt", PrimKind::Int32))},
                        Ext::Mutable),
                   in(), mi()});
  }
  // HasMut: final { MI m; int32 tail }
  static Schema hasmut() {
    return schema({type({member("m", ElemType::structure(1)), prim("tail", PrimKind::Int32)}), mi()});
  }
  // G: final { sequence<In> s; sequence<string> ss; In arr[2];
  //            sequence<sequence<int32>> seqseq; sequence<int32> arrseq[2];
  //            sequence<int32[2]> seqarr; @optional int32 o }
  static Schema g() {
    return schema({type({member("s", ElemType::structure(1), {kSeq}),
                         prim("ss", PrimKind::String, {kSeq}),
                         member("arr", ElemType::structure(1), {fixed(2)}),
                         prim("seqseq", PrimKind::Int32, {kSeq, kSeq}),
                         prim("arrseq", PrimKind::Int32, {fixed(2), kSeq}),
                         prim("seqarr", PrimKind::Int32, {kSeq, fixed(2)}),
                         optional(prim("o", PrimKind::Int32))}),
                   in()});
  }
  // M: mutable { int32 a; sequence<int64> b; int64 c; string d }
  static Schema m() {
    return schema({type({prim("a", PrimKind::Int32), prim("b", PrimKind::Int64, {kSeq}),
                         prim("c", PrimKind::Int64), prim("d", PrimKind::String)},
                        Ext::Mutable)});
  }
};

TEST(CdrExtensible, IndependentEncoderPayloads) {
  struct Case {
    const char* what;
    Schema schema;
    std::string_view xcdr1;
    std::string_view xcdr2;
    Events events;
  };
  const Case cases[] = {
      {"nested appendable", Types::outer(),
       "00 01 00 00 | 01 | 00 | 02 00 | 03 00 00 00",
       "00 07 00 00 | 01 00 00 00 | 02 00 00 00 (DHEADER) 02 00 | 00 00 | 03 00 00 00",
       {"scalar(a,a,UInt 1)", "begin_struct(inner)", "scalar(inner.x,x,Int 2)", "end_struct()",
        "scalar(b,b,Int 3)"}},
      {"appendable root", Types::aroot(),
       "00 01 00 00 | 05 00 00 00 | 03 00 00 00 68 69 00",
       "00 09 00 00 | 0b 00 00 00 (DHEADER) 05 00 00 00 | 03 00 00 00 68 69 00",
       {"scalar(a,a,Int 5)", "string(s,s,hi)"}},
      {"mutable root with lengths codes 0-6", Types::mx(),
       "00 03 00 00"
       " | 01 7f 08 00 0a 00 00 00 04 00 00 00 | 01 00 00 00"
       " | 01 7f 08 00 0b 00 00 00 04 00 00 00 | ff 00 00 00"
       " | 01 7f 08 00 0c 00 00 00 04 00 00 00 | fe ff 00 00"
       " | 01 7f 08 00 0d 00 00 00 08 00 00 00 | 00 00 00 00 00 00 f8 3f"
       " | 01 7f 08 00 0e 00 00 00 10 00 00 00 | 03 00 00 00 07 00 00 00 08 00 00 00 09 00 00 00"
       " | 01 7f 08 00 0f 00 00 00 04 00 00 00 | 04 00 00 00"
       " | 01 7f 08 00 10 00 00 00 28 00 00 00"
       "   | 01 7f 08 00 00 00 00 00 04 00 00 00 | 06 00 00 00"
       "   | 01 7f 08 00 01 00 00 00 08 00 00 00 | 02 00 00 00 7a 00 00 00 | 02 7f 00 00"
       " | 02 7f 00 00",
       "00 0b 00 00 | 66 00 00 00 (DHEADER)"
       " | 0a 00 00 00 (LC0 id 10) 01 00 00 00"
       " | 0b 00 00 00 (LC0 id 11) ff 00 00 00"
       " | 0c 00 00 10 (LC1 id 12) fe ff 00 00"
       " | 0d 00 00 30 (LC3 id 13) 00 00 00 00 00 00 f8 3f"
       " | 0e 00 00 60 (LC6 id 14) 03 00 00 00 07 00 00 00 08 00 00 00 09 00 00 00"
       " | 0f 00 00 40 (LC4 id 15) 06 00 00 00 | 02 00 00 00 04 00 00 00"
       " | 10 00 00 40 (LC4 id 16) 16 00 00 00 | 12 00 00 00"
       "   | 00 00 00 10 06 00 00 00 | 01 00 00 50 02 00 00 00 7a 00",
       {"scalar(b,b,Bool true)", "scalar(i8,i8,Int -1)", "scalar(i16,i16,Int -2)",
        "scalar(f64,f64,Float 1.5)", "numeric_array(,seq32,3,070000000800000009000000)",
        "begin_struct(inner)", "scalar(inner.x,x,Int 4)", "end_struct()", "begin_struct(mi)",
        "scalar(mi.x,x,Int 6)", "string(mi.y,y,z)", "end_struct()"}},
      {"nested mutable, list ends with the sentinel", Types::hasmut(),
       "00 01 00 00 | 01 7f 08 00 00 00 00 00 04 00 00 00 | 01 00 00 00"
       " | 01 7f 08 00 01 00 00 00 08 00 00 00 | 02 00 00 00 61 00 00 00 | 02 7f 00 00"
       " | 09 00 00 00",
       "00 07 00 00 | 12 00 00 00 (DHEADER) 00 00 00 10 01 00 00 00 | 01 00 00 50 02 00 00 00 61 00"
       " | 00 00 | 09 00 00 00",
       {"begin_struct(m)", "scalar(m.x,x,Int 1)", "string(m.y,y,a)", "end_struct()",
        "scalar(tail,tail,Int 9)"}},
      {"collections of non-primitive elements", Types::g(),
       "00 01 00 00 | 01 00 00 00 01 00 | 00 00 | 01 00 00 00 03 00 00 00 61 62 00 | 00"
       " | 02 00 03 00 | 01 00 00 00 01 00 00 00 01 00 00 00 | 01 00 00 00 04 00 00 00"
       " | 02 00 00 00 05 00 00 00 06 00 00 00 | 01 00 00 00 07 00 00 00 08 00 00 00"
       " | 01 7f 08 00 06 00 00 00 04 00 00 00 09 00 00 00",
       "00 07 00 00"
       " | 0a 00 00 00 (DHEADER s) 01 00 00 00 02 00 00 00 01 00 | 00 00"
       " | 0b 00 00 00 (DHEADER ss) 01 00 00 00 03 00 00 00 61 62 00 | 00"
       " | 0e 00 00 00 (DHEADER arr) 02 00 00 00 02 00 00 00 02 00 00 00 03 00"
       " | 00 00 | 0c 00 00 00 (DHEADER seqseq) 01 00 00 00 01 00 00 00 01 00 00 00"
       " | 14 00 00 00 (DHEADER arrseq) 01 00 00 00 04 00 00 00 02 00 00 00 05 00 00 00 06 00 00 00"
       " | 0c 00 00 00 (DHEADER seqarr) 01 00 00 00 07 00 00 00 08 00 00 00"
       " | 01 00 00 00 09 00 00 00",
       {"begin_seq(s,1)", "begin_struct()", "scalar(x,x,Int 1)", "end_struct()", "end_seq()",
        "begin_seq(ss,1)", "string(,,ab)", "end_seq()", "begin_seq(arr,2)", "begin_struct()",
        "scalar(x,x,Int 2)", "end_struct()", "begin_struct()", "scalar(x,x,Int 3)",
        "end_struct()", "end_seq()", "begin_seq(seqseq,1)", "numeric_array(,,3,01000000)",
        "end_seq()", "begin_seq(arrseq,2)", "numeric_array(,,3,04000000)",
        "numeric_array(,,3,0500000006000000)", "end_seq()", "begin_seq(seqarr,1)",
        "numeric_array(,,3,0700000008000000)", "end_seq()", "scalar(o,o,Int 9)"}},
      {"mutable with an int64 sequence (LC 7) and a string (LC 5)", Types::m(),
       "00 03 00 00 | 01 7f 08 00 00 00 00 00 04 00 00 00 | 01 00 00 00"
       " | 01 7f 08 00 01 00 00 00 18 00 00 00 | 02 00 00 00 00 00 00 00"
       "   02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"
       " | 01 7f 08 00 02 00 00 00 08 00 00 00 | 04 00 00 00 00 00 00 00"
       " | 01 7f 08 00 03 00 00 00 08 00 00 00 | 02 00 00 00 78 00 00 00 | 02 7f 00 00",
       "00 0b 00 00 | 36 00 00 00 | 00 00 00 20 01 00 00 00"
       " | 01 00 00 70 02 00 00 00 (NEXTINT) 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"
       " | 02 00 00 30 04 00 00 00 00 00 00 00 | 03 00 00 50 02 00 00 00 (NEXTINT) 78 00",
       {"scalar(a,a,Int 1)", "numeric_array(,b,5,02000000000000000300000000000000)",
        "scalar(c,c,Int 4)", "string(d,d,x)"}},
  };
  for (const Case& c : cases) {
    for (std::string_view payload : {c.xcdr1, c.xcdr2}) {
      const Outcome o = run(c.schema, payload);
      EXPECT_EQ(o.error, "") << c.what << ": " << payload;
      EXPECT_EQ(o.events, c.events) << c.what << ": " << payload;
    }
  }
}

TEST(CdrExtensible, StatisticsWalkOverIndependentEncoderPayloads) {
  // Every collection of G is passed over (by DHEADER in XCDR2); only o remains.
  const std::string_view g2 =
      "00 07 00 00 | 0a 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 | 0b 00 00 00 01 00 00 00"
      " 03 00 00 00 61 62 00 00 | 0e 00 00 00 02 00 00 00 02 00 00 00 02 00 00 00 03 00 00 00"
      " | 0c 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 | 14 00 00 00 01 00 00 00 04 00 00 00"
      " 02 00 00 00 05 00 00 00 06 00 00 00 | 0c 00 00 00 01 00 00 00 07 00 00 00 08 00 00 00"
      " | 01 00 00 00 09 00 00 00";
  EXPECT_EQ(stats_of(Types::g(), g2), (std::vector<std::string>{"o=Int 9"}));
  const std::string_view mx2 =
      "00 0b 00 00 | 66 00 00 00 | 0a 00 00 00 01 00 00 00 | 0b 00 00 00 ff 00 00 00"
      " | 0c 00 00 10 fe ff 00 00 | 0d 00 00 30 00 00 00 00 00 00 f8 3f"
      " | 0e 00 00 60 03 00 00 00 07 00 00 00 08 00 00 00 09 00 00 00"
      " | 0f 00 00 40 06 00 00 00 02 00 00 00 04 00 00 00 | 10 00 00 40 16 00 00 00 12 00 00 00"
      " 00 00 00 10 06 00 00 00 01 00 00 50 02 00 00 00 7a 00";
  EXPECT_EQ(stats_of(Types::mx(), mx2),
            (std::vector<std::string>{"b=Bool true", "f64=Float 1.5", "i16=Int -2", "i8=Int -1",
                                      "inner.x=Int 4", "mi.x=Int 6"}));
}

// A mutable root under 0x000B: DHEADER (computed) followed by `members`.
std::string mutable_payload(std::string_view members) {
  const std::size_t n = hex(members).size();
  std::string out = "00 0b 00 00 ";
  for (int i = 0; i < 4; ++i) out += cat(hex_byte(static_cast<std::uint8_t>(n >> (8 * i))), " ");
  out += members;
  return out;
}

TEST(CdrExtensible, LengthCodes) {
  struct Case {
    const char* what;
    FieldLayout field;  // gets member id 5
    std::string_view members;
    Events events;
  };
  const Case cases[] = {
      {"LC 0", prim("a", PrimKind::UInt8), "05 00 00 00 | 07", {"scalar(a,a,UInt 7)"}},
      {"LC 1", prim("a", PrimKind::Int16), "05 00 00 10 | 07 00", {"scalar(a,a,Int 7)"}},
      {"LC 2", prim("a", PrimKind::Int32), "05 00 00 20 | 07 00 00 00", {"scalar(a,a,Int 7)"}},
      {"LC 3", prim("a", PrimKind::Float64), "05 00 00 30 | 00 00 00 00 00 00 f8 3f",
       {"scalar(a,a,Float 1.5)"}},
      {"LC 4: NEXTINT is the length only", prim("a", PrimKind::String),
       "05 00 00 40 | 06 00 00 00 | 02 00 00 00 78 00", {"string(a,a,x)"}},
      {"LC 5: NEXTINT is the string's length word", prim("a", PrimKind::String),
       "05 00 00 50 | 02 00 00 00 | 78 00", {"string(a,a,x)"}},
      {"LC 6: NEXTINT is the count", prim("a", PrimKind::Int32, {kSeq}),
       "05 00 00 60 | 03 00 00 00 | 01 00 00 00 02 00 00 00 03 00 00 00",
       {"numeric_array(,a,3,010000000200000003000000)"}},
      {"LC 7: count word directly followed by the elements", prim("a", PrimKind::Int64, {kSeq}),
       "05 00 00 70 | 02 00 00 00 | 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00",
       {"numeric_array(,a,5,01000000000000000200000000000000)"}},
      {"must-understand bit", prim("a", PrimKind::Int32), "05 00 00 a0 | 07 00 00 00",
       {"scalar(a,a,Int 7)"}},
      {"wide string as raw bytes", prim("a", PrimKind::WString), "05 00 00 20 | 61 00 62 00",
       {"bytes(a,a,61006200)"}},
      {"wide string LC 5: the length word is part of the bytes", prim("a", PrimKind::WString),
       "05 00 00 50 | 02 00 00 00 | 61 00", {"bytes(a,a,020000006100)"}},
      {"unknown id skipped by its size, next member decoded", prim("a", PrimKind::Int32),
       "06 00 00 40 | 03 00 00 00 | ff ff ff | ee | 05 00 00 20 | 07 00 00 00",
       {"scalar(a,a,Int 7)"}},
      {"duplicate id decoded twice in wire order", prim("a", PrimKind::Int32),
       "05 00 00 20 | 07 00 00 00 | 05 00 00 20 | 08 00 00 00",
       {"scalar(a,a,Int 7)", "scalar(a,a,Int 8)"}},
      {"stray trailing bytes end the list", prim("a", PrimKind::Int32),
       "05 00 00 20 | 07 00 00 00 | 01 02 03", {"scalar(a,a,Int 7)"}},
  };
  for (const Case& c : cases) {
    const Schema s = schema({type({with_id(c.field, 5)}, Ext::Mutable)});
    const Outcome o = run(s, mutable_payload(c.members));
    EXPECT_EQ(o.error, "") << c.what;
    EXPECT_EQ(o.events, c.events) << c.what;
  }
}

TEST(CdrExtensible, MemberHeadersAndRebuiltBodies) {
  const std::vector<std::uint8_t> body = hex(
      "05 00 00 20 | 01 02 03 04"
      " | 05 00 00 40 | 06 00 00 00 | 01 02 03 04 05 06 | ee ee"
      " | 05 00 00 60 | 03 00 00 00 | 01 00 00 00 02 00 00 00 03 00 00 00"
      " | 05 00 00 f0 | 02 00 00 00 | 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 | 01 02");
  cdr::CdrCursor cur(body, true, true);
  std::vector<cdr::Xcdr2Member> members;
  ASSERT_TRUE(cdr::read_xcdr2_members(cur, members));
  ASSERT_EQ(members.size(), 4u);
  auto hex_of = [](ByteView v) {
    std::string s;
    for (std::uint8_t b : v) s += hex_byte(b);
    return s;
  };
  struct Expect {
    std::uint8_t lc;
    bool must_understand;
    std::string restored;
  };
  const Expect expected[] = {
      {2, false, "01020304"},
      {4, false, "010203040506"},
      {6, false, "03000000010000000200000003000000"},
      {7, true, "020000000102030405060708090a0b0c0d0e0f10"},
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].id, 5u);
    EXPECT_EQ(members[i].length_code, expected[i].lc);
    EXPECT_EQ(members[i].must_understand, expected[i].must_understand);
    EXPECT_EQ(hex_of(cdr::restore_mutable_member_body(members[i])), expected[i].restored);
  }
  // A body running past the DHEADER body fails the whole list.
  const std::vector<std::uint8_t> short_body = hex("05 00 00 40 | 08 00 00 00 | 01 02");
  cdr::CdrCursor short_cur(short_body, true, true);
  std::vector<cdr::Xcdr2Member> none;
  ASSERT_FALSE(cdr::read_xcdr2_members(short_cur, none));
  EXPECT_EQ(short_cur.error().display(),
            "Decode error: unexpected EOF: needed 8 more bytes at offset 8");
}

TEST(CdrExtensible, FailingMemberIsLoggedAndDropped) {
  log::CapturingBackend backend;
  log::ScopedBackend scoped(&backend);
  const Schema s = schema({type({with_id(prim("a", PrimKind::Int32), 5),
                                 prim("b", PrimKind::Int32)}, Ext::Mutable)});
  const Outcome o = run(s, mutable_payload("05 00 00 00 | 07 | ee ee ee | 06 00 00 20 | 08 00 00 00"));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.events, (Events{"scalar(b,b,Int 8)"}));
  const auto records = backend.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "brindle::decode::wire::cdr");
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].message,
            "skipping member id=5: Decode error: unexpected EOF: needed 4 more bytes at offset 0");
}

TEST(CdrExtensible, FailedMemberStillClosesWhatItOpened) {
  log::CapturingBackend backend;
  log::ScopedBackend scoped(&backend);
  // mutable { @id(5) Inner a; int32 b }, Inner: final { int32 x; int32 y }
  const Schema s = schema({type({with_id(member("a", ElemType::structure(1)), 5),
                                 prim("b", PrimKind::Int32)}, Ext::Mutable),
                           type({prim("x", PrimKind::Int32), prim("y", PrimKind::Int32)})});
  const Outcome o = run(s, mutable_payload("05 00 00 20 | 01 00 00 00 | 06 00 00 20 | 08 00 00 00"));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.events, (Events{"begin_struct(a)", "scalar(a.x,x,Int 1)", "end_struct()",
                              "scalar(b,b,Int 8)"}));
  ASSERT_EQ(backend.take().size(), 1u);
}

TEST(CdrExtensible, ParameterListIds) {
  // XCDR1 mutable root: a (id 5), b (id 7)
  const Schema s = schema({type({with_id(prim("a", PrimKind::Int32), 5), prim("x", PrimKind::Int32),
                                 prim("b", PrimKind::Int32)}, Ext::Mutable)});
  struct Case {
    std::string_view payload;
    Events events;
  };
  const Case cases[] = {
      // must-understand bit 0x4000 dropped
      {"00 03 00 00 | 05 40 04 00 | 07 00 00 00 | 02 3f 00 00", {"scalar(a,a,Int 7)"}},
      // extended id word 0x40000007 gives id 7
      {"00 03 00 00 | 01 3f 08 00 | 07 00 00 40 | 04 00 00 00 | 09 00 00 00 | 02 7f 00 00",
       {"scalar(b,b,Int 9)"}},
      // a parameter body padded by its writer; the next header is aligned
      {"00 03 00 00 | 06 00 01 00 | 01 | ee ee ee | 05 00 04 00 | 07 00 00 00",
       {"scalar(a,a,Int 7)"}},
      // no sentinel, 1-3 stray bytes: the list just ends
      {"00 03 00 00 | 05 00 04 00 | 07 00 00 00 | 01 02", {"scalar(a,a,Int 7)"}},
  };
  for (const Case& c : cases) {
    const Outcome o = run(s, c.payload);
    EXPECT_EQ(o.error, "") << c.payload;
    EXPECT_EQ(o.events, c.events) << c.payload;
  }
}

TEST(CdrExtensible, EffectiveMemberIds) {
  using Table = std::vector<std::pair<std::uint32_t, std::size_t>>;
  const std::vector<FieldLayout> explicit_then_next = {with_id(prim("a", PrimKind::Int8), 10),
                                                       prim("b", PrimKind::Int8)};
  const std::vector<FieldLayout> sequential = {prim("a", PrimKind::Int8), prim("b", PrimKind::Int8),
                                               prim("c", PrimKind::Int8)};
  const std::vector<FieldLayout> restart = {prim("a", PrimKind::Int8),
                                            with_id(prim("b", PrimKind::Int8), 100),
                                            prim("c", PrimKind::Int8)};
  EXPECT_EQ(cdr::effective_member_ids(explicit_then_next), (Table{{10, 0}, {11, 1}}));
  EXPECT_EQ(cdr::effective_member_ids(sequential), (Table{{0, 0}, {1, 1}, {2, 2}}));
  EXPECT_EQ(cdr::effective_member_ids(restart), (Table{{0, 0}, {100, 1}, {101, 2}}));
  EXPECT_EQ(cdr::field_for_member_id(restart, 101), std::optional<std::size_t>(2));
  EXPECT_EQ(cdr::field_for_member_id(restart, 1), std::nullopt);
}

TEST(CdrExtensible, DheaderLongerAndShorterThanTheKnownMembers) {
  // T: appendable { int32 a; int32 b }; root: final { T t; int32 after }
  const Schema s = schema({type({member("t", ElemType::structure(1)), prim("after", PrimKind::Int32)}),
                           type({prim("a", PrimKind::Int32), prim("b", PrimKind::Int32)},
                                Ext::Appendable)});
  const Outcome longer =
      run(s, "00 07 00 00 | 0c 00 00 00 | 01 00 00 00 02 00 00 00 | ff ff ff ff | 03 00 00 00");
  EXPECT_EQ(longer.error, "");
  EXPECT_EQ(longer.events, (Events{"begin_struct(t)", "scalar(t.a,a,Int 1)", "scalar(t.b,b,Int 2)",
                                   "end_struct()", "scalar(after,after,Int 3)"}));
  const Outcome shorter = run(s, "00 07 00 00 | 04 00 00 00 | 01 00 00 00 | 02 00 00 00");
  EXPECT_EQ(shorter.error, "Decode error: unexpected EOF: needed 4 more bytes at offset 4");
  // Without output the body is jumped over by its length.
  const Outcome quiet =
      run(s, "00 07 00 00 | 0c 00 00 00 | 01 00 00 00 02 00 00 00 | ff ff ff ff | 03 00 00 00",
          false, false);
  EXPECT_EQ(quiet.events, (Events{"begin_struct(t)", "end_struct()"}));
  // The 0x000B root with DHEADER 0: nothing, and no error.
  const Schema m = schema({type({prim("a", PrimKind::Int32)}, Ext::Mutable)});
  EXPECT_EQ(run(m, "00 0b 00 00 | 00 00 00 00").events, Events{});
  EXPECT_EQ(run(m, "00 0b 00 00 | 00 00 00 00").error, "");
}

TEST(CdrExtensible, HashedMemberIds) {
  Schema s = schema({type({prim("a", PrimKind::Int32), prim("b", PrimKind::Int32)}, Ext::Mutable)});
  s.structs[0].autoid_hash = true;
  const std::string payload = mutable_payload("01 00 00 20 | 07 00 00 00");
  EXPECT_EQ(run(s, payload).error, "unsupported field, message not decodable: @autoid(HASH)");
  // The statistics view decodes it with sequential ids.
  EXPECT_EQ(stats_of(s, payload), (std::vector<std::string>{"b=Int 7"}));
  const std::string_view xcdr1 = "00 03 00 00 | 01 00 04 00 | 07 00 00 00 | 02 3f 00 00";
  EXPECT_EQ(stats_of(s, xcdr1), (std::vector<std::string>{"b=Int 7"}));
}

TEST(CdrExtensible, SkippingExtensibleValues) {
  log::CapturingBackend backend;
  log::ScopedBackend scoped(&backend);
  // 0: mutable { int32 a }   1: final union (int32 d) { case 3: string s; case 4: int16 h }
  // 2: final union (float32 d) { case 1: int32 i }
  Schema types = schema({type({prim("a", PrimKind::Int32)}, Ext::Mutable),
                         type({prim("d", PrimKind::Int32), prim("s", PrimKind::String),
                               prim("h", PrimKind::Int16)}),
                         type({prim("d", PrimKind::Float32), prim("i", PrimKind::Int32)})});
  types.structs[1].is_union = true;
  types.structs[1].union_layout = UnionLayout{std::nullopt, {{3, 1}, {4, 2}}};
  types.structs[2].is_union = true;
  types.structs[2].union_layout = UnionLayout{std::nullopt, {{1, 1}}};
  struct Case {
    const char* what;
    ElemType elem;
    bool xcdr2;
    std::string_view bytes;
    std::size_t end;
  };
  const Case cases[] = {
      {"XCDR2 mutable: DHEADER and its body, unread", ElemType::structure(0), true,
       "06 00 00 00 | ff ff ff ff ff ff | 09", 10},
      {"XCDR1 mutable: up to just after the sentinel", ElemType::structure(0), false,
       "00 00 04 00 | 07 00 00 00 | 02 3f 00 00 | 09 09 09 09", 12},
      {"final union, arm 3 is a string", ElemType::structure(1), false,
       "03 00 00 00 | 03 00 00 00 61 62 00 | 09", 11},
      {"final union, no arm selected", ElemType::structure(1), false, "07 00 00 00 | 09", 4},
      {"float discriminator: nothing consumed", ElemType::structure(2), false,
       "00 00 80 3f | 05 00 00 00", 0},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = hex(c.bytes);
    cdr::CdrCursor cur(bytes, true, c.xcdr2);
    cdr::WalkState state{types, c.xcdr2};
    ASSERT_TRUE(cdr::skip_scalar(state, c.elem, cur)) << c.what << ": " << state.error.display();
    EXPECT_EQ(cur.position(), c.end) << c.what;
  }
  const auto records = backend.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message,
            "IDL: cannot skip positional union for statistics; sibling fields may misalign");
}

TEST(CdrExtensible, UnionMembersDecodedAndPassedOverByStatistics) {
  // root: final { U u; int32 after }, U: final union (int32 d) { case 1: int64 v }
  Schema s = schema({type({member("u", ElemType::structure(1)), prim("after", PrimKind::Int32)}),
                     type({prim("d", PrimKind::Int32), prim("v", PrimKind::Int64)})});
  s.structs[1].is_union = true;
  s.structs[1].union_layout = UnionLayout{std::nullopt, {{1, 1}}};
  const std::string_view payload =
      "00 01 00 00 | 01 00 00 00 | ee ee ee ee | 05 00 00 00 00 00 00 00 | 09 00 00 00";
  EXPECT_EQ(run(s, payload).events,
            (Events{"begin_struct(u)", "scalar(,d,Int 1)", "scalar(u.v,v,Int 5)", "end_struct()",
                    "scalar(after,after,Int 9)"}));
  EXPECT_EQ(stats_of(s, payload), (std::vector<std::string>{"after=Int 9"}));
}

}  // namespace
}  // namespace brindle
