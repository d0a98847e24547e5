// Unions in the CDR walk: final, appendable and mutable unions in both byte
// orders and both XCDR versions, every discriminator kind, unions inside
// arrays and optional members, field selection through a union, unions that
// cannot be read, and the bytes a skipped union occupies.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "brindle/decode/wire/cdr/cdr_skip.hpp"
#include "brindle/decode/wire/cdr/cdr_union.hpp"
#include "brindle/decode/wire/cdr/cdr_wire.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "brindle/log.hpp"
#include "brindle/text.hpp"
#include "cdr_payload.hpp"
#include "cdr_writer.hpp"
#include "recording_sink.hpp"

namespace brindle {
namespace {

using namespace testing;
using Ext = Extensibility;

constexpr std::string_view kWarn =
    "IDL: cannot skip positional union for statistics; sibling fields may misalign";

// The four forms every positional case is checked in.
struct Form {
  bool le;
  bool xcdr2;
  std::string name() const { return cat(le ? "LE" : "BE", xcdr2 ? " XCDR2" : " XCDR1"); }
};
constexpr Form kForms[] = {{true, false}, {false, false}, {true, true}, {false, true}};

StructLayout union_type(std::vector<FieldLayout> fields, std::vector<UnionArm> arms,
                        std::optional<std::size_t> default_arm, Ext ext = Ext::Final) {
  StructLayout u = type(std::move(fields), ext);
  u.is_union = true;
  u.union_layout = UnionLayout{default_arm, std::move(arms)};
  return u;
}

FieldLayout named_type(FieldLayout f, std::string type_name) {
  f.type_name = std::move(type_name);
  return f;
}

// 0 root: final { uint8 pre; U u; float64 post }
// 1 U: union switch (int32) { case 1: int16 a; case 2: string b;
//                             case 3: case 4: Inner s; [default: float64 c] }
// 2 Inner: final { int32 x; int32 y }
Schema shapes(Ext ext, bool with_default) {
  return schema(
      {type({prim("pre", PrimKind::UInt8), named_type(member("u", ElemType::structure(1)), "U"),
             prim("post", PrimKind::Float64)}),
       union_type({prim("$discriminator", PrimKind::Int32), prim("a", PrimKind::Int16),
                   prim("b", PrimKind::String), member("s", ElemType::structure(2)),
                   prim("c", PrimKind::Float64)},
                  {{1, 1}, {2, 2}, {3, 3}, {4, 3}},
                  with_default ? std::optional<std::size_t>(4) : std::nullopt, ext),
       type({prim("x", PrimKind::Int32), prim("y", PrimKind::Int32)})});
}

// The union's value for each discriminator of `shapes`, as written and as
// delivered (between the pre and post members).
struct Arm {
  const char* what;
  std::int32_t disc;
  bool with_default;
  void (*write)(CdrWriter&);
  Events events;
};
const Arm kArms[] = {
    {"int16 arm", 1, false, [](CdrWriter& w) { w.i16(-2); },
     {"scalar(,$discriminator,Int 1)", "scalar(u.a,a,Int -2)"}},
    {"string arm", 2, false, [](CdrWriter& w) { w.str("hi"); },
     {"scalar(,$discriminator,Int 2)", "string(u.b,b,hi)"}},
    {"structure arm under its second label", 4, false, [](CdrWriter& w) { w.i32(7).i32(8); },
     {"scalar(,$discriminator,Int 4)", "begin_struct(s)", "scalar(u.s.x,x,Int 7)",
      "scalar(u.s.y,y,Int 8)", "end_struct()"}},
    {"no label matches: the default arm", 7, true, [](CdrWriter& w) { w.f64(2.5); },
     {"scalar(,$discriminator,Int 7)", "scalar(u.c,c,Float 2.5)"}},
    {"no label matches, no default: the discriminator alone", 7, false, [](CdrWriter&) {},
     {"scalar(,$discriminator,Int 7)"}},
};

Events framed(const Events& inner) {
  Events e = {"scalar(pre,pre,UInt 5)", "begin_struct(u)"};
  e.insert(e.end(), inner.begin(), inner.end());
  e.push_back("end_struct()");
  e.push_back("scalar(post,post,Float 1.5)");
  return e;
}

TEST(CdrUnion, GoldenBytes) {
  // One form written out, to pin the writer the other tests use.
  CdrWriter w(true, false);
  w.u8(5).i32(1).i16(-2).f64(1.5);
  const std::vector<std::uint8_t> golden =
      hex("00 01 00 00 | 05 (pre) 00 00 00 | 01 00 00 00 (discriminator) | fe ff (a)"
          " | 00 00 00 00 00 00 (padding to 8) | 00 00 00 00 00 00 f8 3f (post)");
  EXPECT_EQ(w.payload(), golden);
  EXPECT_EQ(run(shapes(Ext::Final, false), golden).events, framed(kArms[0].events));
}

TEST(CdrUnion, FinalAndAppendableInEveryForm) {
  for (const Ext ext : {Ext::Final, Ext::Appendable}) {
    for (const Form form : kForms) {
      // Only an appendable union under XCDR2 carries a DHEADER.
      const bool delimited = ext == Ext::Appendable && form.xcdr2;
      for (const Arm& arm : kArms) {
        CdrWriter w(form.le, form.xcdr2);
        w.u8(5);                   // pre
        if (delimited) w.dheader();
        w.i32(arm.disc);           // discriminator
        arm.write(w);              // the selected arm, if any
        if (delimited) w.close();
        w.f64(1.5);                // post
        const Outcome o = run(shapes(ext, arm.with_default), w.payload());
        const std::string what = cat(form.name(), ext == Ext::Final ? " final " : " appendable ",
                                     arm.what);
        EXPECT_EQ(o.error, "") << what;
        EXPECT_EQ(o.events, framed(arm.events)) << what;
      }
    }
  }
}

TEST(CdrUnion, MutableAsMemberLists) {
  for (const Form form : kForms) {
    CdrWriter w(form.le, form.xcdr2);
    w.u8(5);  // pre
    std::uint16_t id = w.plain_id();
    if (form.xcdr2) {
      w.dheader();
      w.emheader(0).i32(4).close();          // discriminator, member id 0
      w.emheader(3).i32(7).i32(8).close();   // s, member id 3
      w.emheader(9).i32(1).close();          // unknown to the schema: passed over
      w.close();
    } else {
      w.param(0).i32(4).close();             // discriminator
      w.param(3).i32(7).i32(8).close();      // s
      w.sentinel();
    }
    w.f64(1.5);  // post
    const Outcome o = run(shapes(Ext::Mutable, false), w.payload(id));
    EXPECT_EQ(o.error, "") << form.name();
    EXPECT_EQ(o.events, framed({"scalar(,$discriminator,Int 4)",
                                "begin_struct(s)", "scalar(u.s.x,x,Int 7)",
                                "scalar(u.s.y,y,Int 8)", "end_struct()"}))
        << form.name();
  }
}

TEST(CdrUnion, DiscriminatorKinds) {
  struct Case {
    const char* what;
    PrimKind kind;
    std::int64_t label;  // the arm's case label
    void (*write)(CdrWriter&);
    std::string delivered;  // the discriminator as delivered
  };
  const Case cases[] = {
      {"boolean TRUE", PrimKind::Bool, 1, [](CdrWriter& w) { w.boolean(true); }, "Bool true"},
      {"boolean FALSE", PrimKind::Bool, 0, [](CdrWriter& w) { w.boolean(false); }, "Bool false"},
      {"char", PrimKind::Int8, 97, [](CdrWriter& w) { w.u8('a'); }, "Int 97"},
      {"negative int8", PrimKind::Int8, -3, [](CdrWriter& w) { w.u8(0xfd); }, "Int -3"},
      {"octet", PrimKind::UInt8, 200, [](CdrWriter& w) { w.u8(200); }, "UInt 200"},
      {"short", PrimKind::Int16, -300, [](CdrWriter& w) { w.i16(-300); }, "Int -300"},
      {"unsigned short", PrimKind::UInt16, 65535, [](CdrWriter& w) { w.u16(65535); },
       "UInt 65535"},
      {"enumeration (unsigned 32-bit)", PrimKind::UInt32, 2, [](CdrWriter& w) { w.u32(2); },
       "UInt 2"},
      {"long long", PrimKind::Int64, -5, [](CdrWriter& w) { w.i64(-5); }, "Int -5"},
      {"unsigned long long all ones selects -1", PrimKind::UInt64, -1,
       [](CdrWriter& w) { w.u64(~0ull); }, "UInt 18446744073709551615"},
      {"float truncated toward zero", PrimKind::Float32, -2, [](CdrWriter& w) { w.f32(-2.75f); },
       "Float -2.75"},
  };
  for (const Case& c : cases) {
    // root: final { U u; uint8 tail }; U: union (kind) { case label: int32 hit; case
    // label + 1: int8 other }
    const Schema s = schema(
        {type({member("u", ElemType::structure(1)), prim("tail", PrimKind::UInt8)}),
         union_type({prim("$discriminator", c.kind), prim("hit", PrimKind::Int32),
                     prim("other", PrimKind::Int8)},
                    {{c.label, 1}, {c.label + 1, 2}}, std::nullopt)});
    for (const Form form : kForms) {
      CdrWriter w(form.le, form.xcdr2);
      c.write(w);  // discriminator
      w.i32(9);    // hit
      w.u8(3);     // tail
      const Outcome o = run(s, w.payload());
      EXPECT_EQ(o.error, "") << c.what << ", " << form.name();
      EXPECT_EQ(o.events,
                (Events{"begin_struct(u)", cat("scalar(,$discriminator,", c.delivered, ")"),
                        "scalar(u.hit,hit,Int 9)", "end_struct()", "scalar(tail,tail,UInt 3)"}))
          << c.what << ", " << form.name();
    }
  }
}

TEST(CdrUnion, EdgeCases) {
  // root: final { U u; int32 after }
  auto with = [](StructLayout u) {
    return schema({type({member("u", ElemType::structure(1)), prim("after", PrimKind::Int32)}),
                   std::move(u)});
  };
  // Two arms list label 1: the first wins.
  const Schema duplicate = with(union_type(
      {prim("$discriminator", PrimKind::Int32), prim("first", PrimKind::Int32),
       prim("second", PrimKind::Int32)},
      {{1, 1}, {1, 2}}, std::nullopt));
  EXPECT_EQ(run(duplicate, "00 01 00 00 | 01 00 00 00 | 02 00 00 00 (first) | 03 00 00 00").events,
            (Events{"begin_struct(u)", "scalar(,$discriminator,Int 1)",
                    "scalar(u.first,first,Int 2)", "end_struct()", "scalar(after,after,Int 3)"}));

  // A boolean discriminator byte other than 0 and 1 fails.
  const Schema boolean = with(union_type(
      {prim("$discriminator", PrimKind::Bool), prim("t", PrimKind::Int32)}, {{1, 1}},
      std::nullopt));
  const Outcome bad_bool = run(boolean, "00 01 00 00 | 02 | ee ee ee | 05 00 00 00");
  EXPECT_EQ(bad_bool.error, "Decode error: invalid bool byte 0x02 at offset 0");
  EXPECT_EQ(bad_bool.events, Events{});

  // An arm that runs out of bytes: the union was opened and its discriminator
  // delivered; nothing closes it.
  const Outcome short_arm = run(duplicate, "00 01 00 00 | 01 00 00 00 | 02 00");
  EXPECT_EQ(short_arm.error, "Decode error: unexpected EOF: needed 4 more bytes at offset 4");
  EXPECT_EQ(short_arm.events, (Events{"begin_struct(u)", "scalar(,$discriminator,Int 1)"}));

  // An appendable union whose DHEADER covers more than the discriminator and
  // arm (a later version of the type): the rest of the body goes with it.
  Schema appendable = duplicate;
  appendable.structs[1].extensibility = Ext::Appendable;
  const Outcome longer = run(appendable,
                             "00 07 00 00 | 0c 00 00 00 (DHEADER) | 01 00 00 00 | 02 00 00 00"
                             " | ff ff ff ff (newer) | 03 00 00 00 (after)");
  EXPECT_EQ(longer.error, "");
  EXPECT_EQ(longer.events,
            (Events{"begin_struct(u)", "scalar(,$discriminator,Int 1)",
                    "scalar(u.first,first,Int 2)", "end_struct()", "scalar(after,after,Int 3)"}));
  // A DHEADER shorter than the arm fails inside its body.
  EXPECT_EQ(run(appendable, "00 07 00 00 | 06 00 00 00 | 01 00 00 00 | 02 00 | 03 00 00 00").error,
            "Decode error: unexpected EOF: needed 4 more bytes at offset 4");
  // Under XCDR1 the same union has no DHEADER.
  EXPECT_EQ(run(appendable, "00 01 00 00 | 01 00 00 00 | 02 00 00 00 | 03 00 00 00").events,
            longer.events);
}

// root: final { sequence<U> v; U w[2]; uint8 tail } with U of `shapes`.
Schema arrays_of(Ext ext) {
  Schema s = shapes(ext, false);
  s.structs[0] = type({member("v", ElemType::structure(1), {kSeq}),
                       member("w", ElemType::structure(1), {fixed(2)}),
                       prim("tail", PrimKind::UInt8)});
  return s;
}

void write_arrays(CdrWriter& w, bool xcdr2, Ext ext) {
  // In XCDR2 a collection of unions sits in a DHEADER; an appendable union
  // element has one of its own.
  const bool each = xcdr2 && ext == Ext::Appendable;
  if (xcdr2) w.dheader();
  w.u32(2);                                        // v: count
  if (each) w.dheader();
  w.i32(1).i16(-2);                                // v[0]: a
  if (each) w.close().dheader();
  w.i32(2).str("hi");                              // v[1]: b
  if (each) w.close();
  if (xcdr2) w.close().dheader();
  if (each) w.dheader();
  w.i32(7);                                        // w[0]: no arm
  if (each) w.close().dheader();
  w.i32(3).i32(4).i32(5);                          // w[1]: s
  if (each) w.close();
  if (xcdr2) w.close();
  w.u8(6);                                         // tail
}

TEST(CdrUnion, ElementsOfArrays) {
  for (const Ext ext : {Ext::Final, Ext::Appendable}) {
    for (const Form form : kForms) {
      CdrWriter w(form.le, form.xcdr2);
      write_arrays(w, form.xcdr2, ext);
      const Outcome o = run(arrays_of(ext), w.payload());
      EXPECT_EQ(o.error, "") << form.name();
      EXPECT_EQ(o.events,
                (Events{"begin_seq(v,2)", "begin_struct()", "scalar(,$discriminator,Int 1)",
                        "scalar(a,a,Int -2)", "end_struct()", "begin_struct()",
                        "scalar(,$discriminator,Int 2)", "string(b,b,hi)", "end_struct()",
                        "end_seq()", "begin_seq(w,2)", "begin_struct()",
                        "scalar(,$discriminator,Int 7)", "end_struct()", "begin_struct()",
                        "scalar(,$discriminator,Int 3)", "begin_struct(s)", "scalar(s.x,x,Int 4)",
                        "scalar(s.y,y,Int 5)", "end_struct()", "end_struct()", "end_seq()",
                        "scalar(tail,tail,UInt 6)"}))
          << form.name();
      // A projecting sink sees the array's path as each element's name and
      // the arms under it.
      const std::string paths[] = {"v.b", "w.s.y", "tail"};
      const FieldSelection selection(paths);
      const Outcome p = run(arrays_of(ext), w.payload(), true, true, &selection);
      EXPECT_EQ(p.error, "") << form.name();
      EXPECT_EQ(p.events,
                (Events{"wants(v)", "begin_seq(v,2)", "begin_struct(v)",
                        "scalar(,$discriminator,Int 1)", "wants(v.a)", "end_struct()",
                        "begin_struct(v)", "scalar(,$discriminator,Int 2)", "wants(v.b)",
                        "string(v.b,b,hi)", "end_struct()", "end_seq()", "wants(w)",
                        "begin_seq(w,2)", "begin_struct(w)", "scalar(,$discriminator,Int 7)",
                        "end_struct()", "begin_struct(w)", "scalar(,$discriminator,Int 3)",
                        "wants(w.s)", "begin_struct(s)", "wants(w.s.x)", "wants(w.s.y)",
                        "scalar(w.s.y,y,Int 5)", "end_struct()", "end_struct()", "end_seq()",
                        "wants(tail)", "scalar(tail,tail,UInt 6)"}))
          << form.name();
    }
  }
}

TEST(CdrUnion, SelectionReachesIntoArms) {
  // The arm s (discriminator 3) of u, in XCDR1 little-endian.
  CdrWriter w(true, false);
  w.u8(5).i32(3).i32(7).i32(8).f64(1.5);
  struct Case {
    std::vector<std::string> paths;
    Events events;
  };
  const Case cases[] = {
      // a member of a structure-typed arm, by its full path
      {{"u.s.x"},
       {"wants(pre)", "wants(u)", "begin_struct(u)", "scalar(,$discriminator,Int 3)", "wants(u.s)",
        "begin_struct(s)", "wants(u.s.x)", "scalar(u.s.x,x,Int 7)", "wants(u.s.y)", "end_struct()",
        "end_struct()", "wants(post)"}},
      // another arm than the one on the wire: the discriminator alone, and
      // the arm on the wire is passed over exactly
      {{"u.a", "post"},
       {"wants(pre)", "wants(u)", "begin_struct(u)", "scalar(,$discriminator,Int 3)", "wants(u.s)",
        "end_struct()", "wants(post)", "scalar(post,post,Float 1.5)"}},
      // the whole union
      {{"u"},
       {"wants(pre)", "wants(u)", "begin_struct(u)", "scalar(,$discriminator,Int 3)", "wants(u.s)",
        "begin_struct(s)", "wants(u.s.x)", "scalar(u.s.x,x,Int 7)", "wants(u.s.y)",
        "scalar(u.s.y,y,Int 8)", "end_struct()", "end_struct()", "wants(post)"}},
  };
  for (const Case& c : cases) {
    const FieldSelection selection(c.paths);
    const Outcome o = run(shapes(Ext::Final, false), w.payload(), true, true, &selection);
    EXPECT_EQ(o.error, "") << c.paths[0];
    EXPECT_EQ(o.events, c.events) << c.paths[0];
  }
  // A mutable union: its members are offered under its path too, but the
  // discriminator comes with the union whatever the selection.
  CdrWriter m(true, true);
  m.u8(5).dheader();
  m.emheader(0).i32(3).close().emheader(3).i32(7).i32(8).close();
  m.close().f64(1.5);
  const std::string paths[] = {"u.s.y"};
  const FieldSelection selection(paths);
  const Outcome o = run(shapes(Ext::Mutable, false), m.payload(), true, true, &selection);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.events,
            (Events{"wants(pre)", "wants(u)", "begin_struct(u)",
                    "scalar(,$discriminator,Int 3)", "wants(u.s)",
                    "begin_struct(s)", "wants(u.s.x)", "wants(u.s.y)", "scalar(u.s.y,y,Int 8)",
                    "end_struct()", "end_struct()", "wants(post)"}));
}

TEST(CdrUnion, OptionalMembers) {
  // root: final { @optional U u; uint8 tail }
  Schema s = shapes(Ext::Final, false);
  s.structs[0] = type({optional(member("u", ElemType::structure(1))), prim("tail", PrimKind::UInt8)});
  const Events present = {"begin_struct(u)", "scalar(,$discriminator,Int 1)",
                          "scalar(u.a,a,Int -2)", "end_struct()", "scalar(tail,tail,UInt 9)"};
  struct Case {
    std::string_view payload;
    Events events;
  };
  const Case cases[] = {
      {"00 07 00 00 | 01 (present) ee ee ee | 01 00 00 00 | fe ff | 09", present},
      {"00 07 00 00 | 00 (absent) | 09", {"scalar(tail,tail,UInt 9)"}},
      {"00 01 00 00 | 00 00 06 00 (header) | 01 00 00 00 | fe ff | 09", present},
      {"00 01 00 00 | 00 00 00 00 (absent) | 09", {"scalar(tail,tail,UInt 9)"}},
  };
  for (const Case& c : cases) {
    const Outcome o = run(s, c.payload);
    EXPECT_EQ(o.error, "") << c.payload;
    EXPECT_EQ(o.events, c.events) << c.payload;
  }
}

TEST(CdrUnion, UnionAsTheMessage) {
  Schema s = shapes(Ext::Final, false);
  s.root = 1;
  const Events events = {"scalar(,$discriminator,Int 2)", "string(b,b,hi)"};
  for (const Form form : kForms) {
    CdrWriter w(form.le, form.xcdr2);
    w.i32(2).str("hi");
    EXPECT_EQ(run(s, w.payload()).events, events) << form.name();
  }
  // The encapsulation frames it: a DHEADER under D_CDR2, a member list under
  // PL_CDR.
  EXPECT_EQ(run(s, "00 09 00 00 | 0b 00 00 00 | 02 00 00 00 | 03 00 00 00 68 69 00").events,
            events);
  EXPECT_EQ(run(s, "00 03 00 00 | 00 00 04 00 | 02 00 00 00 | 02 00 07 00 | 03 00 00 00 68 69 00"
                   " | 00 | 02 3f 00 00")
                .events,
            (Events{"scalar(,$discriminator,Int 2)", "string(b,b,hi)"}));
  // The statistics view takes nothing from it.
  Result<StatsMap> stats = CdrWire().decode(s, hex("00 01 00 00 | 02 00 00 00 | 03 00 00 00 68 69 00"));
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->empty());
}

TEST(CdrUnion, UnreadableUnions) {
  log::CapturingBackend backend;
  log::ScopedBackend scoped(&backend);
  // A final union without an arm table between two members.
  Schema s = shapes(Ext::Final, false);
  s.structs[1].union_layout.reset();
  const std::string_view payload =
      "00 01 00 00 | 05 | ee ee ee | 01 00 00 00 | fe ff | ee ee ee ee ee ee"
      " | 00 00 00 00 00 00 f8 3f";
  const std::string no_labels =
      "Decode error: union 'U' cannot be read: its case labels are unknown, so neither its arm "
      "nor its size can be told";
  // Delivering values: a clear error rather than members read from the
  // union's bytes, whether the union is wanted or not.
  EXPECT_EQ(run(s, payload).error, no_labels);
  const std::string post[] = {"post"};
  const FieldSelection only_post(post);
  EXPECT_EQ(run(s, payload, true, true, &only_post).error, no_labels);
  EXPECT_TRUE(backend.take().empty());
  // The statistics walk steps over nothing, with a warning, and reads on
  // from the union's first byte.
  Result<StatsMap> stats = CdrWire().decode(s, hex(payload));
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->count("pre"), 1u);
  // post: from the arm and the padding after it
  EXPECT_EQ(stats->at("post").f, std::bit_cast<double>(0xeeeeeeeeeeeefffeull));
  const auto records = backend.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "brindle::decode::wire::cdr");
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, kWarn);

  // Without a type name the union is named by its place in the schema.
  Schema unnamed = s;
  unnamed.structs[0].fields[1].type_name.clear();
  EXPECT_EQ(run(unnamed, payload).error,
            "Decode error: union #1 cannot be read: its case labels are unknown, so neither its "
            "arm nor its size can be told");
  // The message itself, which no member names.
  Schema rooted = unnamed;
  rooted.root = 1;
  EXPECT_EQ(run(rooted, payload).error,
            "Decode error: the message's union cannot be read: its case labels are unknown, so "
            "neither its arm nor its size can be told");
  // A discriminator that is not a number: a structure.
  Schema structured = shapes(Ext::Final, false);
  structured.structs[1].fields[0] = member("$discriminator", ElemType::structure(2));
  EXPECT_EQ(run(structured, payload).error,
            "Decode error: union 'U' cannot be read: its discriminator is not a single number or "
            "boolean");
  // An appendable union under XCDR2 without an arm table is passed over by
  // its DHEADER: the members after it are read where they are.
  Schema appendable = s;
  appendable.structs[1].extensibility = Ext::Appendable;
  const Outcome framed_union = run(appendable,
                                   "00 07 00 00 | 05 ee ee ee | 06 00 00 00 | 01 00 00 00 fe ff"
                                   " | ee ee | 00 00 00 00 00 00 f8 3f");
  EXPECT_EQ(framed_union.error, "");
  EXPECT_EQ(framed_union.events,
            (Events{"scalar(pre,pre,UInt 5)", "scalar(post,post,Float 1.5)"}));
  // The same union under XCDR1 has no DHEADER: an error again.
  EXPECT_EQ(run(appendable, payload).error, no_labels);
  EXPECT_TRUE(backend.take().empty());
}

TEST(CdrUnion, BytesASkippedUnionOccupies) {
  log::CapturingBackend backend;
  log::ScopedBackend scoped(&backend);
  // 0 final union (int32) { case 3: string s; case 4: int16 h }
  // 1 as 0, appendable;  2 as 0, mutable
  // 3 final union (uint64) { case -1: int8 m }; 4 final union (boolean) { case 1: int64 v }
  // 5 final union (float32) { case 1: int32 i }
  auto labelled = [](Ext ext) {
    return union_type({prim("$discriminator", PrimKind::Int32), prim("s", PrimKind::String),
                       prim("h", PrimKind::Int16)},
                      {{3, 1}, {4, 2}}, std::nullopt, ext);
  };
  const Schema types = schema(
      {labelled(Ext::Final), labelled(Ext::Appendable), labelled(Ext::Mutable),
       union_type({prim("$discriminator", PrimKind::UInt64), prim("m", PrimKind::Int8)},
                  {{-1, 1}}, std::nullopt),
       union_type({prim("$discriminator", PrimKind::Bool), prim("v", PrimKind::Int64)}, {{1, 1}},
                  std::nullopt),
       union_type({prim("$discriminator", PrimKind::Float32), prim("i", PrimKind::Int32)},
                  {{1, 1}}, std::nullopt)});
  struct Case {
    const char* what;
    std::size_t index;
    bool xcdr2;
    bool materializing;
    std::string_view bytes;
    std::size_t end;  // position after the skip
    bool warns;
  };
  const Case cases[] = {
      {"final, string arm", 0, false, false, "03 00 00 00 | 03 00 00 00 61 62 00 | 09", 11, false},
      {"final, no arm", 0, true, false, "07 00 00 00 | 09", 4, false},
      {"appendable under XCDR1: discriminator and arm", 1, false, false,
       "04 00 00 00 | 05 00 | 09", 6, false},
      {"appendable under XCDR2: the DHEADER and its body, unread", 1, true, false,
       "05 00 00 00 | ff ff ff ff ff | 09", 9, false},
      {"mutable under XCDR2: the DHEADER and its body", 2, true, false,
       "08 00 00 00 | ff ff ff ff ff ff ff ff | 09", 12, false},
      {"mutable under XCDR1: up to just after the sentinel", 2, false, false,
       "00 00 04 00 | 04 00 00 00 | 02 3f 00 00 | 09", 12, false},
      {"uint64 all ones selects -1", 3, false, false, "ff ff ff ff ff ff ff ff | 01 | 09", 9, false},
      {"boolean, int64 arm aligned to 8 in XCDR1", 4, false, false,
       "01 | ee ee ee ee ee ee ee | 01 00 00 00 00 00 00 00 | 09", 16, false},
      {"boolean, int64 arm aligned to 4 in XCDR2", 4, true, false,
       "01 | ee ee ee | 01 00 00 00 00 00 00 00 | 09", 12, false},
      {"float discriminator, statistics: nothing, with a warning", 5, false, false,
       "00 00 80 3f | 05 00 00 00", 0, true},
      {"float discriminator, delivering values: read as the walk reads it", 5, false, true,
       "00 00 80 3f | 05 00 00 00 | 09", 8, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = hex(c.bytes);
    cdr::CdrCursor cur(bytes, true, c.xcdr2);
    cdr::WalkState state{types, c.xcdr2, c.materializing};
    ASSERT_TRUE(cdr::skip_union(state, c.index, cur)) << c.what << ": " << state.error.display();
    EXPECT_EQ(cur.position(), c.end) << c.what;
    EXPECT_EQ(backend.take().size(), c.warns ? 1u : 0u) << c.what;
  }
  // A bad boolean discriminator fails the skip.
  const std::vector<std::uint8_t> bad = hex("02 | 00 00 00 00 00 00 00 00");
  cdr::CdrCursor cur(bad, true, false);
  cdr::WalkState state{types, false};
  ASSERT_FALSE(cdr::skip_union(state, 4, cur));
  EXPECT_EQ(state.error.display(), "Decode error: invalid bool byte 0x02 at offset 0");
}

TEST(CdrUnion, StatisticsPassUnionsOver) {
  for (const Ext ext : {Ext::Final, Ext::Appendable, Ext::Mutable}) {
    for (const Form form : kForms) {
      CdrWriter w(form.le, form.xcdr2);
      std::uint16_t id = w.plain_id();
      w.u8(5);  // pre
      if (ext == Ext::Mutable && form.xcdr2) {
        w.dheader().emheader(0).i32(2).close().emheader(2).str("hi").close().close();
      } else if (ext == Ext::Mutable) {
        w.param(0).i32(2).close().param(2).str("hi").close().sentinel();
      } else {
        if (ext == Ext::Appendable && form.xcdr2) w.dheader();
        w.i32(2).str("hi");
        if (ext == Ext::Appendable && form.xcdr2) w.close();
      }
      w.f64(1.5);  // post
      Result<StatsMap> stats = CdrWire().decode(shapes(ext, false), w.payload(id));
      ASSERT_TRUE(stats) << form.name() << ": " << stats.error().display();
      std::vector<std::string> keys;
      for (const auto& [k, v] : *stats) keys.push_back(k + "=" + to_string(v));
      EXPECT_EQ(keys, (std::vector<std::string>{"post=Float 1.5", "pre=UInt 5"})) << form.name();
    }
  }
}

TEST(CdrUnion, RecursionIsBounded) {
  // union U switch (int8) { case 1: U inner; } holding itself 300 times.
  const Schema s = schema({union_type({prim("$discriminator", PrimKind::Int8),
                                       member("inner", ElemType::structure(0))},
                                      {{1, 1}}, std::nullopt),
                           type({member("u", ElemType::structure(0))})});
  Schema rooted = s;
  rooted.root = 1;
  std::string payload = "00 01 00 00";
  for (int i = 0; i < 300; ++i) payload += " 01";
  EXPECT_EQ(run(rooted, payload).error,
            "Decode error: type nesting exceeds the limit of 256 levels");
}

TEST(CdrUnion, MutatedPayloadsNeverMisbehave) {
  // root: final { U f; sequence<U> v; @optional A a; M m; uint8 tail } with
  // U final, A appendable, M mutable (all of `shapes`' union type).
  Schema s = shapes(Ext::Final, true);
  s.structs.push_back(s.structs[1]);
  s.structs.back().extensibility = Ext::Appendable;
  s.structs.push_back(s.structs[1]);
  s.structs.back().extensibility = Ext::Mutable;
  s.structs[0] = type({member("f", ElemType::structure(1)), member("v", ElemType::structure(1), {kSeq}),
                       optional(member("a", ElemType::structure(3))),
                       member("m", ElemType::structure(4)), prim("tail", PrimKind::UInt8)});
  for (const Form form : kForms) {
    CdrWriter w(form.le, form.xcdr2);
    w.i32(3).i32(1).i32(2);                         // f: s {1, 2}
    if (form.xcdr2) w.dheader();
    w.u32(3).i32(1).i16(-2).i32(2).str("hi").i32(9).f64(0.5);  // v: a, b, c (default)
    if (form.xcdr2) w.close().u8(1).dheader();      // a: present
    else w.param(0);
    w.i32(2).str("yo");                             // a: b
    w.close();
    if (form.xcdr2) {
      w.dheader().emheader(0).i32(1).close().emheader(1).i16(4).close().close();
    } else {
      w.param(0).i32(1).close().param(1).i16(4).close().sentinel();
    }
    w.u8(7);                                        // tail
    const std::vector<std::uint8_t> valid = w.payload();
    const Outcome whole = run(s, valid);
    ASSERT_EQ(whole.error, "") << form.name();
    ASSERT_EQ(whole.events.back(), "scalar(tail,tail,UInt 7)") << form.name();

    const std::string paths[] = {"f.s.x", "v.b", "m.a", "tail"};
    const FieldSelection selection(paths);
    std::mt19937 rng(form.le * 2 + form.xcdr2);
    for (int round = 0; round < 3000; ++round) {
      std::vector<std::uint8_t> bytes = valid;
      for (int e = 1 + static_cast<int>(rng() % 3); e > 0 && bytes.size() > 4; --e) {
        const std::size_t at = 4 + rng() % (bytes.size() - 4);
        switch (rng() % 3) {
          case 0: bytes[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          case 2: bytes.resize(at); break;
        }
      }
      // Exactly the payload's size, so the sanitizer build sees any stray read.
      const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
      std::copy(bytes.begin(), bytes.end(), exact.get());
      const ByteView payload(exact.get(), bytes.size());
      for (int mode = 0; mode < 3; ++mode) {
        RecordingSink sink;
        sink.output = sink.materialized = mode != 2;
        sink.selection = mode == 1 ? &selection : nullptr;
        if (CdrWire().decode_into(s, payload, sink)) EXPECT_TRUE(balanced(sink.events));
      }
      (void)CdrWire().decode(s, payload);
    }
  }
}

}  // namespace
}  // namespace brindle
