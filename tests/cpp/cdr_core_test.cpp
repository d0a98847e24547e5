// The CDR walk over positional structures: encapsulation header, alignment,
// primitives, strings, arrays, optional members, the sink questions, the skip
// walk and the safety bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindle/decode/decoder.hpp"
#include "brindle/decode/wire/cdr/cdr_skip.hpp"
#include "brindle/decode/wire/cdr/cdr_wire.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "cdr_payload.hpp"
#include "recording_sink.hpp"

namespace brindle {
namespace {

using namespace testing;
using Ext = Extensibility;

// Each case pairs a payload with its expected events and error text, where an empty error means
// the decode succeeded. The first two bytes pick the encoding: 0x0000/0x0001 plain, 0x0006/0x0007
// XCDR2 plain, 0x0008/0x0009 delimited, 0x0002/0x0003 parameter list and 0x000A/0x000B XCDR2
// parameter list. The even identifiers are read big-endian, so 00 00 00 05 gives 5, and the odd
// ones little-endian. Any other identifier is refused, and the error spells it with four
// upper-case hex digits.
TEST(CdrHeader, ErrorsAndDispatch) {
  // With a header and no body, one_int fails needing 4 bytes at offset 0, while the memberless
  // type succeeds with no events. Error offsets therefore count from the end of the 4-byte header.
  const Schema one_int = schema({type({prim("a", PrimKind::Int32)})});
  const Schema empty = schema({type({})});
  struct Case {
    const Schema* schema;
    std::string_view payload;
    Events events;
    std::string error;
  };
  // Trailing bytes after the last member, such as the ee after the XCDR2 value, are ignored rather
  // than refused.
  const Case cases[] = {
      {&one_int, "00 01 00", {}, "Decode error: CDR payload too short for encapsulation header"},
      {&one_int, "00 04 00 00 05 00 00 00", {},
       "Unsupported schema encoding: CDR encapsulation 0x0004"},
      {&one_int, "12 34 00 00", {}, "Unsupported schema encoding: CDR encapsulation 0x1234"},
      {&one_int, "00 0c 00 00", {}, "Unsupported schema encoding: CDR encapsulation 0x000C"},
      {&one_int, "00 01 00 00", {}, "Decode error: unexpected EOF: needed 4 more bytes at offset 0"},
      {&empty, "00 01 00 00", {}, ""},
      // options bytes carry nothing
      {&one_int, "00 01 ff ff | 05 00 00 00", {"scalar(a,a,Int 5)"}, ""},
      {&one_int, "00 00 00 00 | 00 00 00 05", {"scalar(a,a,Int 5)"}, ""},
      {&one_int, "00 06 00 00 | 00 00 00 05", {"scalar(a,a,Int 5)"}, ""},
      {&one_int, "00 07 00 00 | 05 00 00 00 | ee", {"scalar(a,a,Int 5)"}, ""},
      // delimited root: DHEADER 8, the member, 4 bytes of a later version
      {&one_int, "00 09 00 00 | 08 00 00 00 | 05 00 00 00 | 01 02 03 04", {"scalar(a,a,Int 5)"},
       ""},
      {&one_int, "00 08 00 00 | 00 00 00 04 | 00 00 00 05", {"scalar(a,a,Int 5)"}, ""},
      // parameter list: id 0, length 4, the value, sentinel
      {&one_int, "00 03 00 00 | 00 00 04 00 | 05 00 00 00 | 02 3f 00 00", {"scalar(a,a,Int 5)"},
       ""},
      {&one_int, "00 02 00 00 | 00 00 00 04 | 00 00 00 05 | 3f 02 00 00", {"scalar(a,a,Int 5)"},
       ""},
      // DHEADER 8, EMHEADER LC 2 id 0, the value
      {&one_int, "00 0b 00 00 | 08 00 00 00 | 00 00 00 20 | 05 00 00 00", {"scalar(a,a,Int 5)"},
       ""},
      {&one_int, "00 0a 00 00 | 00 00 00 08 | 20 00 00 00 | 00 00 00 05", {"scalar(a,a,Int 5)"},
       ""},
      // a root declared mutable is still positional under 0x0001
  };
  for (const Case& c : cases) {
    // The same schema and payload pair can both emit events and fail, so events and error are
    // checked separately.
    const Outcome o = run(*c.schema, c.payload);
    EXPECT_EQ(o.events, c.events) << c.payload;
    EXPECT_EQ(o.error, c.error) << c.payload;
  }
}

// The encapsulation identifier alone chooses the framing. A root declared Mutable is still read
// positionally under 0x0001, and a final root is read as a parameter list under 0x0003, here even
// without the sentinel that the dispatch case carries.
TEST(CdrHeader, RootExtensibilityIsNotConsulted) {
  const Schema mutable_root = schema({type({prim("a", PrimKind::Int32)}, Ext::Mutable)});
  EXPECT_EQ(run(mutable_root, "00 01 00 00 05 00 00 00").events, Events{"scalar(a,a,Int 5)"});
  const Schema final_root = schema({type({prim("a", PrimKind::Int32)})});
  EXPECT_EQ(run(final_root, "00 03 00 00 | 00 00 04 00 | 05 00 00 00").events,
            Events{"scalar(a,a,Int 5)"});
}

// UInt8 a sits at body offset 0, so Int64 b must be padded. XCDR1 pads to 8, giving 7 bytes at
// offsets 1-7 and the value at 8. XCDR2 pads to 4, giving 3 bytes at 1-3 and the value at 4. The
// padding bytes' contents are never checked: both ee and 00 are accepted.
TEST(CdrPrimitives, AlignmentAfterUInt8) {
  const Schema s = schema({type({prim("a", PrimKind::UInt8), prim("b", PrimKind::Int64)})});
  struct Case {
    std::string_view payload;
    Events events;
    std::string error;
  };
  // In the failure cases a is still emitted before the error. With a 3-byte body, the 7 padding
  // bytes are missing at offset 1. In the XCDR2 case the padding fits, but only 4 of the 8 value
  // bytes remain at offset 4.
  const Case cases[] = {
      // XCDR1 aligns 8-byte values to 8: offsets 1-7 are padding
      {"00 01 00 00 | 01 | ee ee ee ee ee ee ee | 02 00 00 00 00 00 00 00",
       {"scalar(a,a,UInt 1)", "scalar(b,b,Int 2)"}, ""},
      {"00 00 00 00 | 01 | ee ee ee ee ee ee ee | 00 00 00 00 00 00 00 02",
       {"scalar(a,a,UInt 1)", "scalar(b,b,Int 2)"}, ""},
      // XCDR2 aligns them to 4 (bytes from an independent encoder)
      {"00 07 00 00 | 01 00 00 00 | 02 00 00 00 00 00 00 00",
       {"scalar(a,a,UInt 1)", "scalar(b,b,Int 2)"}, ""},
      {"00 06 00 00 | 01 ee ee ee | 00 00 00 00 00 00 00 02",
       {"scalar(a,a,UInt 1)", "scalar(b,b,Int 2)"}, ""},
      // the padding itself runs out: needed is the padding, at the old offset
      {"00 01 00 00 | 01 00 00", {"scalar(a,a,UInt 1)"},
       "Decode error: unexpected EOF: needed 7 more bytes at offset 1"},
      {"00 07 00 00 | 01 00 00 00 | 02 00 00 00", {"scalar(a,a,UInt 1)"},
       "Decode error: unexpected EOF: needed 8 more bytes at offset 4"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(s, c.payload);
    EXPECT_EQ(o.events, c.events) << c.payload;
    EXPECT_EQ(o.error, c.error) << c.payload;
  }
}

// Every primitive kind in one XCDR1 little-endian body, with alignment padding wherever the next
// value's size demands it.
TEST(CdrPrimitives, EveryKind) {
  const Schema s = schema({type({
      prim("b", PrimKind::Bool), prim("i8", PrimKind::Int8), prim("i16", PrimKind::Int16),
      prim("i32", PrimKind::Int32), prim("u8", PrimKind::UInt8), prim("u16", PrimKind::UInt16),
      prim("u32", PrimKind::UInt32), prim("i64", PrimKind::Int64), prim("u64", PrimKind::UInt64),
      prim("f32", PrimKind::Float32), prim("f64", PrimKind::Float64),
      member("t", ElemType::time()), member("d", ElemType::duration()),
  })});
  // Body offsets: Bool 0, Int8 1, Int16 2, Int32 4, UInt8 8, a pad byte at 9, UInt16 10, UInt32
  // 12, Int64 16, UInt64 24, Float32 32, four pad bytes 36-39 so that Float64 lands on 40, time 48
  // and duration 56. Time and duration are each two 4-byte words.
  const Outcome o = run(s,
                        "00 01 00 00 | 01 | ff | fe ff | ff ff ff ff | fe | ee | ff ff |"
                        " ff ff ff ff | ff ff ff ff ff ff ff ff |"
                        " ff ff ff ff ff ff ff ff | 00 00 c0 3f | ee ee ee ee |"
                        " 00 00 00 00 00 00 f8 3f | ff ff ff ff | 05 00 00 00 |"
                        " 01 00 00 00 | 02 00 00 00");
  EXPECT_EQ(o.error, "");
  // All-ones bytes read as -1 for the signed kinds and as the maximum for the unsigned ones. The
  // time's seconds word ff ff ff ff comes out unsigned, as 4294967295.
  EXPECT_EQ(o.events, (Events{"scalar(b,b,Bool true)", "scalar(i8,i8,Int -1)",
                              "scalar(i16,i16,Int -2)", "scalar(i32,i32,Int -1)",
                              "scalar(u8,u8,UInt 254)", "scalar(u16,u16,UInt 65535)",
                              "scalar(u32,u32,UInt 4294967295)", "scalar(i64,i64,Int -1)",
                              "scalar(u64,u64,UInt 18446744073709551615)",
                              "scalar(f32,f32,Float 1.5)", "scalar(f64,f64,Float 1.5)",
                              "time(t,t,4294967295,5)", "time(d,d,1,2)"}));
}

// Int32 a takes offsets 0-3 and UInt8 b takes 4, so Bool c reads 02 at offset 5. A single Bool
// accepts only 00 and 01, and the error names both the byte and the offset.
TEST(CdrPrimitives, InvalidBoolNamesByteAndOffset) {
  const Schema s = schema(
      {type({prim("a", PrimKind::Int32), prim("b", PrimKind::UInt8), prim("c", PrimKind::Bool)})});
  EXPECT_EQ(run(s, "00 01 00 00 | 01 00 00 00 | 07 | 02").error,
            "Decode error: invalid bool byte 0x02 at offset 5");
}

// The length prefix counts the terminator when one is present. Length 0 and length 1 holding only
// NUL both give the empty string. Length 2 with no NUL still gives "hi". An invalid byte becomes
// U+FFFD (EF BF BD) instead of failing. In every case UInt8 n follows with no alignment.
TEST(CdrStrings, Forms) {
  const Schema s = schema({type({prim("s", PrimKind::String), prim("n", PrimKind::UInt8)})});
  struct Case {
    std::string_view payload;
    std::string text;
  };
  const Case cases[] = {
      {"00 01 00 00 | 00 00 00 00 | 09", ""},
      {"00 01 00 00 | 01 00 00 00 00 | 09", ""},
      {"00 01 00 00 | 02 00 00 00 68 69 | 09", "hi"},            // no terminator
      {"00 01 00 00 | 03 00 00 00 68 69 00 | 09", "hi"},
      {"00 01 00 00 | 03 00 00 00 68 ff 00 | 09", "h\xEF\xBF\xBD"},  // replaced, not an error
      {"00 00 00 00 | 00 00 00 03 68 69 00 | 09", "hi"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(s, c.payload);
    EXPECT_EQ(o.error, "") << c.payload;
    EXPECT_EQ(o.events, (Events{"string(s,s," + c.text + ")", "scalar(n,n,UInt 9)"}))
        << c.payload;
  }
}

// Each case decodes a one-member root whose member is the field shown. Inner sits at schema index
// 1, which is what ElemType::structure(1) refers to.
TEST(CdrArrays, BulkAndElementForms) {
  struct Case {
    FieldLayout field;
    std::string_view payload;
    Events events;
  };
  const StructLayout inner = type({prim("a", PrimKind::Int16)});
  // UInt8 arrays arrive as bytes events, and other numeric arrays as one numeric_array block. Bool
  // sequences arrive element by element as scalars. Nested dimensions (fixed(2) then fixed(3), or
  // fixed(2) then kSeq) become a begin_seq whose rows are blocks; in the kSeq form each row has
  // its own count. The big-endian Float32 block 3f800000 40000000 is expected as 0000803f
  // 00000040, which assumes a little-endian host. In the string sequence, "a" is followed by two
  // pad bytes so that the next length lands on a multiple of 4.
  const Case cases[] = {
      // empty Float64 sequence: the count only, no alignment; x follows at 4
      {prim("v", PrimKind::Float64, {kSeq}), "00 01 00 00 | 00 00 00 00",
       {"numeric_array(,v,8,)"}},
      {prim("d", PrimKind::UInt8, {kSeq}), "00 01 00 00 | 02 00 00 00 | 01 02", {"bytes(,d,0102)"}},
      {prim("d", PrimKind::UInt8, {fixed(3)}), "00 01 00 00 | 01 02 03", {"bytes(,d,010203)"}},
      {prim("b", PrimKind::Bool, {kSeq}), "00 01 00 00 | 02 00 00 00 | 01 00",
       {"begin_seq(b,2)", "scalar(,,Bool true)", "scalar(,,Bool false)", "end_seq()"}},
      // a big-endian block arrives in host order
      {prim("f", PrimKind::Float32, {kSeq}), "00 00 00 00 | 00 00 00 02 | 3f 80 00 00 40 00 00 00",
       {"numeric_array(,f,7,0000803f00000040)"}},
      {prim("i", PrimKind::Int8, {fixed(2)}), "00 00 00 00 | ff 01", {"numeric_array(,i,0,ff01)"}},
      {prim("m", PrimKind::Int32, {fixed(2), fixed(3)}),
       "00 01 00 00 | 01 00 00 00 02 00 00 00 03 00 00 00 | 04 00 00 00 05 00 00 00 06 00 00 00",
       {"begin_seq(m,2)", "numeric_array(,,3,010000000200000003000000)",
        "numeric_array(,,3,040000000500000006000000)", "end_seq()"}},
      {prim("s", PrimKind::String, {kSeq}), "00 01 00 00 | 02 00 00 00 | 02 00 00 00 61 00 ee ee |"
       " 01 00 00 00 62",
       {"begin_seq(s,2)", "string(,,a)", "string(,,b)", "end_seq()"}},
      {member("t", ElemType::time(), {fixed(1)}), "00 01 00 00 | 01 00 00 00 02 00 00 00",
       {"begin_seq(t,1)", "time(,,1,2)", "end_seq()"}},
      {member("q", ElemType::structure(1), {kSeq}), "00 01 00 00 | 02 00 00 00 | 07 00 08 00",
       {"begin_seq(q,2)", "begin_struct()", "scalar(a,a,Int 7)", "end_struct()", "begin_struct()",
        "scalar(a,a,Int 8)", "end_struct()", "end_seq()"}},
      // sequence<long> s[2]: two count-prefixed rows
      {prim("s", PrimKind::Int32, {fixed(2), kSeq}),
       "00 01 00 00 | 01 00 00 00 | 05 00 00 00 | 00 00 00 00",
       {"begin_seq(s,2)", "numeric_array(,,3,05000000)", "numeric_array(,,3,)", "end_seq()"}},
  };
  for (const Case& c : cases) {
    // A fresh schema is built for each case, keeping inner at index 1.
    const Schema s = schema({type({c.field}), inner});
    const Outcome o = run(s, c.payload);
    EXPECT_EQ(o.error, "") << c.payload;
    EXPECT_EQ(o.events, c.events) << c.payload;
  }
}

// id (UInt32), label (String), v (Float64[2]), p (Inner), q (sequence<Inner>)
Schema event_order_schema() {
  // Index 0 is the root. Index 1 is Inner with one Int16 member a, used by both p and the elements
  // of q.
  return schema({type({prim("id", PrimKind::UInt32), prim("label", PrimKind::String),
                       prim("v", PrimKind::Float64, {fixed(2)}),
                       member("p", ElemType::structure(1)),
                       member("q", ElemType::structure(1), {kSeq})}),
                 type({prim("a", PrimKind::Int16)})});
}
// Body offsets: id 0-3; label, length 3 then "hi" and NUL, 4-10; five pad bytes 11-15 so that v
// starts at 16; v[0] = 1.0 and v[1] = 2.0 at 16-31; p.a = 5 at 32; two pad bytes; q's count 1 at
// 36; the element's a = 6 at 40.
constexpr std::string_view kEventOrderPayload =
    "00 01 00 00 | 07 00 00 00 | 03 00 00 00 68 69 00 | ee ee ee ee ee | 00 00 00 00 00 00 f0 3f |"
    " 00 00 00 00 00 00 00 40 | 05 00 | ee ee | 01 00 00 00 | 06 00";

// In a plain run the first event field is the full path and the second the member name. Nested p
// yields "p.a", but members inside a sequence element, and the fixed array v, get an empty path.
TEST(CdrEvents, OrderOfTheWalk) {
  const Outcome o = run(event_order_schema(), kEventOrderPayload);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.events,
            (Events{"scalar(id,id,UInt 7)", "string(label,label,hi)",
                    "numeric_array(,v,8,000000000000f03f0000000000000040)", "begin_struct(p)",
                    "scalar(p.a,a,Int 5)", "end_struct()", "begin_seq(q,1)", "begin_struct()",
                    "scalar(a,a,Int 6)", "end_struct()", "end_seq()"}));
}

// With a FieldSelection the sink is asked wants(path) before each member it might enter. Unwanted
// id, label and p are asked about but emit nothing, and nothing inside p is asked. q is entered
// because "q.a" is selected, and its element's member is asked about as q.a. Wanted values carry
// their full path, unlike in the plain run.
TEST(CdrEvents, ProjectingSinkSeesArrayPaths) {
  const std::string paths[] = {"v", "q.a"};
  const FieldSelection selection(paths);
  const Outcome o = run(event_order_schema(), kEventOrderPayload, true, true, &selection);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.events,
            (Events{"wants(id)", "wants(label)", "wants(v)",
                    "numeric_array(v,v,8,000000000000f03f0000000000000040)", "wants(p)",
                    "wants(q)", "begin_seq(q,1)", "begin_struct()", "wants(q.a)",
                    "scalar(q.a,a,Int 6)", "end_struct()", "end_seq()"}));
}

// Body offsets: a 0; s, length 2 "x" NUL plus 2 pad bytes, 4-11; w the same shape at 12-19; t's
// seconds 3 and nanoseconds 4 at 20-27; four pad bytes so that b.c (2.5) lands on 32; b.nanosec 9
// at 40; v's count 1 and element 10 at 44-51.
TEST(CdrEvents, SinkQuestions) {
  // a (Int32), s (String), w (WString), t (Time), b {c: Float64, n: nanosec UInt32}, v (Int32[])
  const Schema s = schema(
      {type({prim("a", PrimKind::Int32), prim("s", PrimKind::String), prim("w", PrimKind::WString),
             member("t", ElemType::time()), member("b", ElemType::structure(1)),
             prim("v", PrimKind::Int32, {kSeq})}),
       type({prim("c", PrimKind::Float64), prim("nanosec", PrimKind::UInt32)})});
  const std::string_view payload =
      "00 01 00 00 | 01 00 00 00 | 02 00 00 00 78 00 ee ee | 02 00 00 00 79 00 ee ee |"
      " 03 00 00 00 04 00 00 00 | ee ee ee ee | 00 00 00 00 00 00 04 40 | 09 00 00 00 | 01 00 00 00 0a 00 00 00";
  // Without output: no scalars, empty paths for time and nested prefixes.
  const Outcome quiet = run(s, payload, false, false);
  // The quiet run's events carry only structure and time, with an empty time path, so skipping
  // output does not change where later members are read.
  EXPECT_EQ(quiet.error, "");
  EXPECT_EQ(quiet.events, (Events{"time(,t,3,4)", "begin_struct(b)", "end_struct()"}));
  // Stats view: scalars and time values with full paths, no strings or arrays,
  // and the wide string is passed over.
  Result<StatsMap> stats = CdrWire().decode(s, hex(payload));
  // The stats decode needs no sink. The wide string is passed over without error, which the
  // materializing run below cannot do.
  ASSERT_TRUE(stats) << stats.error().display();
  std::vector<std::string> keys;
  // The keys arrive sorted. The nested UInt32 named nanosec appears as b.nsec, and the time t
  // yields three entries: a combined float, t.nsec and t.sec.
  for (const auto& [k, v] : *stats) keys.push_back(k + "=" + to_string(v));
  EXPECT_EQ(keys, (std::vector<std::string>{"a=Int 1", "b.c=Float 2.5", "b.nsec=UInt 9",
                                            "t=Float 3.000000004", "t.nsec=UInt 4",
                                            "t.sec=UInt 3"}));
  // A materializing sink refuses the wide string.
  const Outcome full = run(s, payload);
  // Decoding stops at the wide string, so only a and s are emitted before the error.
  EXPECT_EQ(full.error, "unsupported field, message not decodable: wstring");
  EXPECT_EQ(full.events, (Events{"scalar(a,a,Int 1)", "string(s,s,x)"}));
}

// XCDR2 marks an optional member with a presence byte, padded to 4 before the next Int32. XCDR1
// puts a parameter header before it: a 2-byte id and a 2-byte length, with length 0 meaning
// absent. The bytes 01 3f read little-endian as 0x3F01 and open an 8-byte extended header: a
// 4-byte id, then a 4-byte length. After the loop, a header declaring 2 bytes for an Int32 fails
// at offset 0, counted from the start of that body.
TEST(CdrOptional, BothEncodings) {
  const Schema s = schema({type({optional(prim("a", PrimKind::Int32)), prim("b", PrimKind::Int32)})});
  struct Case {
    std::string_view payload;
    Events events;
  };
  const Case cases[] = {
      // XCDR2: presence byte
      {"00 07 00 00 | 00 ee ee ee | 05 00 00 00", {"scalar(b,b,Int 5)"}},
      {"00 07 00 00 | 01 ee ee ee | 07 00 00 00 | 05 00 00 00",
       {"scalar(a,a,Int 7)", "scalar(b,b,Int 5)"}},
      // XCDR1: parameter header; length 0 is absent
      {"00 01 00 00 | 00 00 00 00 | 05 00 00 00", {"scalar(b,b,Int 5)"}},
      {"00 01 00 00 | 00 00 04 00 | 07 00 00 00 | 05 00 00 00",
       {"scalar(a,a,Int 7)", "scalar(b,b,Int 5)"}},
      // extended header, plain and with flag bits (the latter from an independent encoder)
      {"00 01 00 00 | 01 3f 08 00 | 00 00 00 00 | 04 00 00 00 | 07 00 00 00 | 05 00 00 00",
       {"scalar(a,a,Int 7)", "scalar(b,b,Int 5)"}},
      {"00 01 00 00 | 01 7f 08 00 | 06 00 00 00 | 04 00 00 00 | 07 00 00 00 | 05 00 00 00",
       {"scalar(a,a,Int 7)", "scalar(b,b,Int 5)"}},
      {"00 00 00 00 | 3f 01 00 08 | 00 00 00 00 | 00 00 00 04 | 00 00 00 07 | 00 00 00 05",
       {"scalar(a,a,Int 7)", "scalar(b,b,Int 5)"}},
  };
  for (const Case& c : cases) {
    const Outcome o = run(s, c.payload);
    EXPECT_EQ(o.error, "") << c.payload;
    EXPECT_EQ(o.events, c.events) << c.payload;
  }
  // A body shorter than its value fails inside the body.
  EXPECT_EQ(run(s, "00 01 00 00 | 00 00 02 00 | 07 00 | ee ee | 05 00 00 00").error,
            "Decode error: unexpected EOF: needed 4 more bytes at offset 0");
}

// v's count e8 03 is 1000. Four pad bytes align the Float64 values to 8, and 8000 zero bytes
// follow, then x = 42, w and the Bool. Only x is selected: v is skipped without events, and the
// wide string w, which a materializing sink refuses, is skipped without error.
TEST(CdrSkip, ProjectionPassesUnwantedMembersOver) {
  // v: 1000 Float64 before x; only x is wanted.
  const Schema s = schema({type({prim("v", PrimKind::Float64, {kSeq}), prim("x", PrimKind::Int32),
                                 prim("w", PrimKind::WString), prim("b", PrimKind::Bool)})});
  std::string payload = "00 01 00 00 | e8 03 00 00 | ee ee ee ee";
  for (int i = 0; i < 1000; ++i) payload += " 00 00 00 00 00 00 00 00";
  payload += " | 2a 00 00 00 | 01 00 00 00 77 | 00";
  const std::string wanted[] = {"x"};
  const FieldSelection selection(wanted);
  const Outcome o = run(s, payload, true, true, &selection);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.events,
            (Events{"wants(v)", "wants(x)", "scalar(x,x,Int 42)", "wants(w)", "wants(b)"}));
}

// The cursor reads one lead byte before each skip, so alignment is measured from offset 1, and end
// is the cursor position after the skip. The Bool array holding 02 is accepted, but the single
// Bool is checked.
TEST(CdrSkip, BytesConsumed) {
  // 2: a flat structure (single primitives and a string), whose arrays are
  // passed over in one loop; the bool is still checked there.
  const Schema types = schema({type({}), type({prim("s", PrimKind::String)}),
                               type({prim("b", PrimKind::Bool), prim("x", PrimKind::Int32),
                                     prim("s", PrimKind::String)})});
  struct Case {
    const char* what;
    FieldLayout field;
    bool xcdr2;
    std::string_view body;  // the cursor starts at offset 1 (after one byte)
    std::size_t end;        // position after the skip
    std::string error;
  };
  // Flat struct elements each hold a Bool, three pad bytes, an Int32 and a string. Element 0 runs
  // from 8 to 21 and element 1 from 21 to 33. With count ffffffff the walk simply proceeds element
  // by element until the second Bool at 21 finds no byte. The XCDR2 sequences are jumped by the
  // length in their DHEADER: 6 or 2 bytes past offset 8.
  const Case cases[] = {
      {"3 UInt8, unaligned", prim("a", PrimKind::UInt8, {fixed(3)}), false, "ee 01 02 03", 4, ""},
      {"3 Int32, aligned to 4", prim("a", PrimKind::Int32, {fixed(3)}), false,
       "ee ee ee ee 01 00 00 00 02 00 00 00 03 00 00 00", 16, ""},
      {"0 Int32, no alignment", prim("a", PrimKind::Int32, {fixed(0)}), false, "ee", 1, ""},
      {"sequence<long> s[2]", prim("s", PrimKind::Int32, {fixed(2), kSeq}), false,
       "ee ee ee ee 01 00 00 00 05 00 00 00 02 00 00 00 06 00 00 00 07 00 00 00", 24, ""},
      {"Float64[1], XCDR1 aligns to 8", prim("a", PrimKind::Float64, {fixed(1)}), false,
       "ee ee ee ee ee ee ee ee 01 02 03 04 05 06 07 08", 16, ""},
      {"Float64[1], XCDR2 aligns to 4", prim("a", PrimKind::Float64, {fixed(1)}), true,
       "ee ee ee ee 01 02 03 04 05 06 07 08", 12, ""},
      {"Bool array holding 2", prim("a", PrimKind::Bool, {fixed(2)}), false, "ee 02 02", 3, ""},
      {"single Bool holding 2", prim("a", PrimKind::Bool), false, "ee 02", 1,
       "Decode error: invalid bool byte 0x02 at offset 1"},
      {"string", prim("a", PrimKind::String), false, "ee ee ee ee 02 00 00 00 61 00", 10, ""},
      {"time", member("a", ElemType::time()), false, "ee ee ee ee 01 00 00 00 02 00 00 00", 12,
       ""},
      // XCDR2 strings in a sequence sit in a DHEADER body, jumped by length
      {"sequence<string>, XCDR2", prim("a", PrimKind::String, {kSeq}), true,
       "ee ee ee ee 06 00 00 00 ff ff ff ff ff ff", 14, ""},
      {"sequence<Struct>, XCDR2", member("a", ElemType::structure(1), {kSeq}), true,
       "ee ee ee ee 02 00 00 00 ff ff", 10, ""},
      {"sequence<string>, XCDR1", prim("a", PrimKind::String, {kSeq}), false,
       "ee ee ee ee 01 00 00 00 01 00 00 00 00", 13, ""},
      {"sequence<flat struct>", member("a", ElemType::structure(2), {kSeq}), false,
       "ee ee ee ee 02 00 00 00 (count) 01 ee ee ee 05 00 00 00 01 00 00 00 00 (elem 0) "
       "00 ee ee 06 00 00 00 01 00 00 00 00 (elem 1)",
       33, ""},
      {"sequence<flat struct>, bad bool", member("a", ElemType::structure(2), {kSeq}), false,
       "ee ee ee ee 01 00 00 00 02 ee ee ee 05 00 00 00 01 00 00 00 00", 0,
       "Decode error: invalid bool byte 0x02 at offset 8"},
      {"sequence<flat struct>, count past the end", member("a", ElemType::structure(2), {kSeq}),
       false, "ee ee ee ee ff ff ff ff 01 ee ee ee 05 00 00 00 01 00 00 00 00", 0,
       "Decode error: unexpected EOF: needed 1 more bytes at offset 21"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = hex(c.body);
    cdr::CdrCursor cur(bytes, true, c.xcdr2);
    std::uint8_t lead;
    ASSERT_TRUE(cur.read_u8(lead));
    // The walk state holds the schema's types and the XCDR2 flag, and it records the error when
    // skip_value returns false.
    cdr::WalkState state{types, c.xcdr2};
    const bool ok = cdr::skip_value(state, c.field, cur);
    EXPECT_EQ(ok ? std::string() : state.error.display(), c.error) << c.what;
    // The end position is only meaningful, and only checked, after a successful skip.
    if (ok) EXPECT_EQ(cur.position(), c.end) << c.what;
  }
}

// The header alone suffices: the self-holding type reads no bytes, so only the 256-level depth
// bound can end the walk. The same message is expected from the stats decode and from a projected
// run selecting nothing. In that run, x leads to the self-holding type 1 and is never wanted, so
// skipping unwanted members counts depth too.
TEST(CdrSafety, DepthBound) {
  // A structure that holds itself directly: only the depth bound stops it.
  const Schema s = schema({type({member("self", ElemType::structure(0))})});
  const std::string expected = "Decode error: type nesting exceeds the limit of 256 levels";
  EXPECT_EQ(run(s, "00 01 00 00").error, expected);
  Result<StatsMap> stats = CdrWire().decode(s, hex("00 01 00 00"));
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(), expected);
  const std::string nothing[] = {"other"};
  const FieldSelection selection(nothing);
  const Schema outer = schema({type({member("x", ElemType::structure(1))}),
                               type({member("self", ElemType::structure(1))})});
  EXPECT_EQ(run(outer, "00 01 00 00", true, true, &selection).error, expected);
}

// In every case the count ff ff ff ff claims 4294967295 elements.
TEST(CdrSafety, HugeCounts) {
  const Schema ints = schema({type({prim("v", PrimKind::Int32, {kSeq})})});
  const Schema structs = schema({type({member("v", ElemType::structure(1), {kSeq})}),
                                 type({prim("a", PrimKind::Int32)})});
  // empties is UInt8 x, three pad bytes, then a sequence of the memberless type 1. Empty elements
  // consume no bytes, so they can never run out.
  const Schema empties = schema({type({prim("x", PrimKind::UInt8), member("e", ElemType::structure(1), {kSeq})}), type({})});
  struct Case {
    const Schema* schema;
    std::string_view payload;
    std::string error;
  };
  // 20-byte payloads whose count claims 4294967295 elements
  const Case cases[] = {
      {&ints, "00 01 00 00 | ff ff ff ff | 01 00 00 00 02 00 00 00 03 00 00 00",
       "Decode error: unexpected EOF: needed 17179869180 more bytes at offset 4"},
      {&structs, "00 01 00 00 | ff ff ff ff | 01 00 00 00 02 00 00 00 03 00 00 00",
       "Decode error: unexpected EOF: needed 4 more bytes at offset 16"},
      {&empties, "00 01 00 00 | 01 ee ee ee | ff ff ff ff | 00 00 00 00 00 00 00 00",
       "Decode error: element count 4294967295 exceeds what the remaining 8 bytes can hold"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(*c.schema, c.payload).error, c.error) << c.payload;
    Result<StatsMap> stats = CdrWire().decode(*c.schema, hex(c.payload));
    ASSERT_FALSE(stats);
    // For structs only the failure itself is compared with the stats decode, not the message.
    if (c.schema != &structs) EXPECT_EQ(stats.error().display(), c.error) << c.payload;
  }
  // Three empty structures at the very end still decode.
  const Outcome three = run(empties, "00 01 00 00 | 01 ee ee ee | 03 00 00 00");
  EXPECT_EQ(three.error, "");
  EXPECT_EQ(three.events,
            (Events{"scalar(x,x,UInt 1)", "begin_seq(e,3)", "begin_struct()", "end_struct()",
                    "begin_struct()", "end_struct()", "begin_struct()", "end_struct()",
                    "end_seq()"}));
}

}  // namespace
}  // namespace brindle
