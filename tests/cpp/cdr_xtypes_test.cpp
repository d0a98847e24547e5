// The XTypes types in the CDR walks, from IDL text: maps, bitsets, bitmasks,
// bit-bound enumerations and long double, each walked whole, passed over by
// a field selection (the member after it must still read right) and by the
// statistics walk, in both byte orders and both XCDR versions; and members
// whose type has no reading, which fail a positional structure and are
// passed over in a member list.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brindle/decode/schema/idl/idl_parser.hpp"
#include "brindle/decode/wire/cdr/cdr_wire.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "brindle/text.hpp"
#include "cdr_writer.hpp"
#include "recording_sink.hpp"
#include "stats_text.hpp"

namespace brindle {
namespace {

using namespace testing;

struct Form {
  bool le;
  bool xcdr2;
  std::string name() const { return cat(le ? "LE" : "BE", xcdr2 ? " XCDR2" : " XCDR1"); }
};
constexpr Form kForms[] = {{true, false}, {false, false}, {true, true}, {false, true}};

Schema parse(std::string_view idl, std::string_view root = "T") {
  Result<Schema> s = IdlParser().parse(as_bytes(idl), root);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  return s ? std::move(*s) : Schema{};
}

std::vector<std::string> events(const Schema& s, const std::vector<std::uint8_t>& payload,
                                const FieldSelection* selection = nullptr) {
  RecordingSink sink;
  sink.selection = selection;
  const Result<void> r = CdrWire().decode_into(s, payload, sink);
  if (!r) sink.events.push_back("error: " + r.error().display());
  std::vector<std::string> out;
  for (std::string& e : sink.events) {
    if (!e.starts_with("wants(")) out.push_back(std::move(e));
  }
  return out;
}

// One type per row: its IDL (a member `v` of it, followed by `long after`),
// how to write a value of it, the events of `v`, and the statistics of the
// whole message.
struct Row {
  std::string name;
  std::string idl;
  void (*write)(CdrWriter&, const Form&);
  std::vector<std::string> v_events;
  std::string stats;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      {"map<short, string>",
       "@final struct T { map<short, string> v; long after; };",
       [](CdrWriter& w, const Form&) { w.u32(2).i16(3).str("a").i16(-1).str("bc"); },
       {"begin_map(v,2)", "scalar(key,key,Int 3)", "string(value,value,a)", "scalar(key,key,Int -1)",
        "string(value,value,bc)", "end_map()"},
       "after=Int 77"},
      {"map<string, appendable struct>",
       "@appendable struct I { long x; }; @final struct T { map<string, I> v; long after; };",
       [](CdrWriter& w, const Form& f) {
         w.u32(1).str("k");
         if (f.xcdr2) w.dheader();
         w.i32(-4);
         if (f.xcdr2) w.close();
       },
       {"begin_map(v,1)", "string(key,key,k)", "begin_struct(value)", "scalar(value.x,x,Int -4)",
        "end_struct()", "end_map()"},
       "after=Int 77"},
      {"bitset of 33 bits",
       "bitset B { bitfield<3> a; bitfield<1, boolean> f; bitfield<4>; bitfield<25, long> s; };"
       " @final struct T { B v; long after; };",
       [](CdrWriter& w, const Form&) { w.u64(5u | 1u << 3 | std::uint64_t{0x1FFFFFF} << 8); },
       {"begin_struct(v)", "scalar(v.a,a,UInt 5)", "scalar(v.f,f,Bool true)", "scalar(v.s,s,Int -1)",
        "end_struct()"},
       "after=Int 77 | v.a=UInt 5 | v.f=Bool true | v.s=Int -1"},
      {"bitmask of 12 bits",
       "@bit_bound(12) bitmask M { f0, f1 }; @final struct T { M v; long after; };",
       [](CdrWriter& w, const Form&) { w.u16(3); },
       {"scalar(v,v,UInt 3)"},
       "after=Int 77 | v=UInt 3"},
      {"8-bit enumeration",
       "@bit_bound(8) enum E { A, B, @value(200) C }; @final struct T { E v; long after; };",
       [](CdrWriter& w, const Form& f) {
         if (f.xcdr2) {
           w.u8(200);
         } else {
           w.i32(200);
         }
       },
       {"scalar(v,v,Int 200)"},
       "after=Int 77 | v=Int 200"},
      {"16-bit enumeration with a negative value, in a sequence",
       "@bit_bound(16) enum E { @value(-2) A, B }; @final struct T { sequence<E> v; long after; };",
       [](CdrWriter& w, const Form& f) {
         if (f.xcdr2) {
           w.dheader().u32(2).i16(-2).i16(-1).close();
         } else {
           w.u32(2).i32(-2).i32(-1);
         }
       },
       // two Int32 values, -2 and -1, in host order
       {"numeric_array(,v,3,feffffffffffffff)"},
       "after=Int 77"},
      {"long double",
       "@final struct T { octet o; long double v; long after; };",
       [](CdrWriter& w, const Form& f) {
         // aligned like an 8-byte value; the 16 bytes in the payload's order
         w.u8(9);
         if (f.le) {
           w.u64(0).u64(0x3FFF800000000000u);
         } else {
           w.u64(0x3FFF800000000000u).u64(0);
         }
       },
       {"scalar(o,o,UInt 9)", "scalar(v,v,Float 1.5)"},
       "after=Int 77 | o=UInt 9 | v=Float 1.5"},
  };
  return kRows;
}

TEST(CdrXTypes, WalkedWholePassedOverAndCounted) {
  const std::vector<std::string> after{"after"};
  const FieldSelection only_after(after);
  for (const Row& row : rows()) {
    const Schema s = parse(row.idl);
    for (const Form& form : kForms) {
      SCOPED_TRACE(cat(row.name, " ", form.name()));
      CdrWriter w(form.le, form.xcdr2);
      row.write(w, form);
      w.i32(77);
      const std::vector<std::uint8_t> payload = w.payload();
      std::vector<std::string> want = row.v_events;
      want.push_back("scalar(after,after,Int 77)");
      EXPECT_EQ(events(s, payload), want);
      EXPECT_EQ(events(s, payload, &only_after), (std::vector<std::string>{"scalar(after,after,Int 77)"}));
      const Result<StatsMap> stats = CdrWire().decode(s, payload);
      ASSERT_TRUE(stats.has_value()) << stats.error().display();
      EXPECT_EQ(render(*stats), row.stats);
    }
  }
}

TEST(CdrXTypes, MembersWithoutAReading) {
  const Schema positional = parse("@final struct T { long a; any m; long z; };");
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name());
    CdrWriter w(form.le, form.xcdr2);
    w.i32(1).i32(2).i32(3);
    const std::string error =
        "error: Decode error: member 'm' of 'T' cannot be read: its type 'any' has no CDR reading";
    EXPECT_EQ(events(positional, w.payload()),
              (std::vector<std::string>{"scalar(a,a,Int 1)", error}));
    const std::vector<std::string> z{"z"};
    const FieldSelection only_z(z);
    EXPECT_EQ(events(positional, w.payload(), &only_z), (std::vector<std::string>{error}));
    const Result<StatsMap> stats = CdrWire().decode(positional, w.payload());
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().display(), error.substr(7));
  }
  // A member list passes it over by its header.
  const Schema listed = parse("@mutable struct T { long a; any m; long z; };");
  CdrWriter w(true, true);
  w.dheader().emheader(0).i32(1).close().emheader(1).u64(99).close().emheader(2).i32(3).close().close();
  EXPECT_EQ(events(listed, w.payload(0x000B)),
            (std::vector<std::string>{"scalar(a,a,Int 1)", "scalar(z,z,Int 3)"}));
}

TEST(CdrXTypes, AMapCutShortInAMemberListIsClosed) {
  const Schema s = parse("@mutable struct T { map<long, string> m; long z; };");
  CdrWriter w(true, true);
  // m announces two entries and holds one; z follows in its own member
  w.dheader().emheader(0).u32(2).i32(1).str("a").close().emheader(1).i32(5).close().close();
  EXPECT_EQ(events(s, w.payload(0x000B)),
            (std::vector<std::string>{"begin_map(m,2)", "scalar(key,key,Int 1)",
                                      "string(value,value,a)", "end_map()", "scalar(z,z,Int 5)"}));
}

}  // namespace
}  // namespace brindle
