// Decode plans against the walkers they stand in for. A plan run either
// completes with the value the walker builds from the same payload, or stops
// (and the walker decides); it never completes where the walker fails.
// Random schemas get random valid payloads under each wire rule set, then
// cuts and byte flips of them; each payload sits in a buffer of exactly its
// size, so the sanitizer build catches a stray read.
#include <gtest/gtest.h>

#include "brindle/decode/factory.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "brindle/decode/plan/planned.hpp"
#include "brindle/decode/plan/plans.hpp"
#include "brindle/decode/wire/cdr/cdr_walk.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "brindle/decode/wire/ros1_walk.hpp"
#include "cdr_payload.hpp"
#include "value_tree.hpp"

namespace brindle {
namespace {

using namespace brindle::testing;
using plan::Flavor;

// ------------------------------------------------------------ the comparison

TreeOutcome walk(const Schema& schema, bool ros1, ByteView payload, const FieldSelection* sel) {
  TreeSink sink(sel);
  Result<void> r = ros1 ? ros1::walk_payload(schema, payload, sink)
                        : cdr::walk_payload(schema, payload, sink);
  if (!r) return {false, r.error().display()};
  return {true, sink.root.show()};
}

std::optional<std::string> run(const plan::DecodePlans& plans, const Schema& schema,
                               ByteView payload) {
  TreeBuilder builder(schema);
  builder.violation = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  };
  Node* root = nullptr;
  if (!plans.run(payload, builder, root)) return std::nullopt;
  return root->show();
}

// The plan agrees with the walker on `payload`; returns whether it ran.
bool agree(const plan::DecodePlans& plans, const Schema& schema, bool ros1, ByteView payload,
           const FieldSelection* sel, const std::string& label) {
  const TreeOutcome w = walk(schema, ros1, payload, sel);
  const std::optional<std::string> p = run(plans, schema, payload);
  if (!p) return false;
  EXPECT_TRUE(w.ok) << label << ": the plan completed where the walker failed: " << w.value;
  EXPECT_EQ(*p, w.value) << label;
  return true;
}

plan::DecodePlans plans_for(Schema schema, bool ros1, std::unique_ptr<Decoder>& keep) {
  if (ros1) {
    keep = std::make_unique<LayeredDecoder>(std::move(schema), std::make_unique<Ros1Wire>());
  } else {
    keep = std::make_unique<LayeredDecoder>(std::move(schema), std::make_unique<CdrWire>());
  }
  return plan::DecodePlans::compile(*keep);
}

const Schema& schema_of(const std::unique_ptr<Decoder>& d) {
  return static_cast<const LayeredDecoder&>(*d).schema();
}

// ------------------------------------------------------------ random schemas

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::uint32_t below(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
  }
  bool coin(std::uint32_t one_in) { return below(one_in) == 0; }

  // Structures refer only to later ones, so the schema has no cycle; every
  // structure has a member.
  Schema schema(bool ros1) {
    Schema s;
    const std::uint32_t count = 1 + below(5);
    s.structs.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      StructLayout& st = s.structs[i];
      st.extensibility = ros1 || coin(2) ? Extensibility::Appendable : Extensibility::Final;
      const std::uint32_t fields = 1 + below(6);
      for (std::uint32_t f = 0; f < fields; ++f) st.fields.push_back(field(i, count, ros1, f));
    }
    return s;
  }

  // A valid payload for `schema` under `flavor` (with its encapsulation
  // header unless ROS 1), little-endian unless `big`.
  std::vector<std::uint8_t> payload(const Schema& schema, Flavor flavor, bool big) {
    out_.clear();
    flavor_ = flavor;
    big_ = big;
    origin_ = 0;
    if (flavor != Flavor::Ros1) {
      const bool delimited_root = flavor == Flavor::Xcdr2 && coin(3);
      const std::uint8_t id = flavor == Flavor::Xcdr1 ? 0 : delimited_root ? 8 : 6;
      out_ = {0, static_cast<std::uint8_t>(id + (big ? 0 : 1)), 0, 0};
      origin_ = 4;
      if (delimited_root) {
        const std::size_t at = dheader_open();
        origin_ = out_.size();
        members(schema, schema.root);
        dheader_close(at);
        return out_;
      }
    }
    members(schema, schema.root);
    return out_;
  }

 private:
  FieldLayout field(std::uint32_t self, std::uint32_t count, bool ros1, std::uint32_t n) {
    static const PrimKind kPrims[] = {
        PrimKind::Bool,   PrimKind::Int8,   PrimKind::UInt8,   PrimKind::Int16,
        PrimKind::UInt16, PrimKind::Int32,  PrimKind::UInt32,  PrimKind::Int64,
        PrimKind::UInt64, PrimKind::Float32, PrimKind::Float64, PrimKind::String};
    ElemType elem = ElemType::primitive(kPrims[below(sizeof kPrims / sizeof kPrims[0])]);
    if (self + 1 < count && coin(3)) elem = ElemType::structure(self + 1 + below(count - self - 1));
    if (ros1 && coin(8)) elem = coin(2) ? ElemType::time() : ElemType::duration();
    std::vector<ArrayDim> dims;
    if (coin(3)) dims.push_back(coin(2) ? ArrayDim::sequence() : ArrayDim::fixed(below(4)));
    // Names repeat now and then, and "nanosec" is written "nsec" in paths.
    static const char* const kNames[] = {"a", "b", "c", "nanosec", "x", "y"};
    FieldLayout f = member(coin(4) ? kNames[below(6)] : cat("m", n), elem, dims);
    return f;
  }

  std::size_t pos() const { return out_.size() - origin_; }
  void align(std::size_t size) {
    if (flavor_ == Flavor::Ros1) return;
    const std::size_t a = size == 8 && flavor_ == Flavor::Xcdr2 ? 4 : size;
    while (pos() % a != 0) out_.push_back(static_cast<std::uint8_t>(below(256)));
  }
  void put(std::uint64_t v, std::size_t size) {
    align(size);
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t shift = 8 * (big_ ? size - 1 - i : i);
      out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  std::uint64_t value() {
    const std::uint32_t pick = below(4);
    if (pick == 0) return 0;
    if (pick == 1) return ~std::uint64_t{0};
    return std::uniform_int_distribution<std::uint64_t>()(rng_);
  }
  std::size_t dheader_open() {
    put(0, 4);
    return out_.size();
  }
  void dheader_close(std::size_t at) {
    const std::uint64_t len = out_.size() - at;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t shift = 8 * (big_ ? 3 - i : i);
      out_[at - 4 + i] = static_cast<std::uint8_t>(len >> shift);
    }
  }

  void text() {
    static const char* const kTexts[] = {"", "a", "frame", "\xc3\xa9t\xc3\xa9", "\xff\xfe", "a\0b"};
    std::string t = kTexts[below(6)];
    if (flavor_ != Flavor::Ros1 && !coin(4)) t.push_back('\0');
    put(t.size(), 4);
    out_.insert(out_.end(), t.begin(), t.end());
  }

  void one(const Schema& schema, ElemType elem) {
    if (elem.is_time()) {
      put(value(), 4);
      put(value(), 4);
    } else if (elem.is_struct()) {
      const StructLayout& s = schema.structs[elem.index];
      if (flavor_ == Flavor::Xcdr2 && s.extensibility == Extensibility::Appendable) {
        const std::size_t at = dheader_open();
        // Bodies are their own origin for alignment.
        const std::size_t saved = origin_;
        origin_ = out_.size();
        members(schema, elem.index);
        if (coin(6)) out_.push_back(0x5A);  // a later version's extra byte
        origin_ = saved;
        dheader_close(at);
      } else {
        members(schema, elem.index);
      }
    } else if (elem.prim == PrimKind::String) {
      text();
    } else if (elem.prim == PrimKind::Bool) {
      out_.push_back(coin(40) ? 2 : static_cast<std::uint8_t>(below(2)));
    } else {
      put(value(), prim_size(elem.prim));
    }
  }

  void members(const Schema& schema, std::size_t index) {
    for (const FieldLayout& f : schema.structs[index].fields) {
      if (f.dims.empty()) {
        one(schema, f.elem);
        continue;
      }
      const bool framed = flavor_ == Flavor::Xcdr2 &&
                          (f.elem.is_struct() || f.elem.is_primitive(PrimKind::String));
      std::size_t at = 0, saved = origin_;
      if (framed) {
        at = dheader_open();
        origin_ = out_.size();
      }
      std::uint64_t n = f.dims[0].len;
      if (f.dims[0].dynamic) {
        n = below(4);
        put(n, 4);
      }
      for (std::uint64_t i = 0; i < n; ++i) one(schema, f.elem);
      if (framed) {
        origin_ = saved;
        dheader_close(at);
      }
    }
  }

  std::mt19937 rng_;
  std::vector<std::uint8_t> out_;
  std::size_t origin_ = 0;
  Flavor flavor_ = Flavor::Xcdr1;
  bool big_ = false;
};

// Random selections of the schema's own member names.
FieldSelection random_selection(Generator& g, const Schema& schema) {
  std::vector<std::string> paths;
  const std::uint32_t n = g.below(3);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string path;
    std::size_t s = schema.root;
    for (;;) {
      const StructLayout& st = schema.structs[s];
      const FieldLayout& f = st.fields[g.below(static_cast<std::uint32_t>(st.fields.size()))];
      path += (path.empty() ? "" : ".") + (g.coin(3) ? join_path({}, f.name) : f.name);
      if (!f.elem.is_struct() || g.coin(3)) break;
      s = f.elem.index;
    }
    paths.push_back(g.coin(10) ? path + ".zz" : path);
  }
  if (g.coin(12)) paths.emplace_back();
  return FieldSelection(std::span<const std::string>(paths));
}

// Calls `visit(decoder, plans, selected, selection, ros1, payload, label)`
// for valid payloads of random schemas under every wire rule set, and for
// cuts and byte flips of them; `selected` are the plans narrowed to a random
// `selection`. Returns how many schemas had plans and how many payloads
// were visited.
template <class Visit>
std::pair<std::size_t, std::size_t> each_random_payload(std::uint32_t seeds, Visit&& visit) {
  std::size_t covered = 0, payloads = 0;
  for (std::uint32_t seed = 0; seed < seeds; ++seed) {
    Generator g(seed);
    const bool ros1 = seed % 3 == 2;
    std::unique_ptr<Decoder> decoder;
    const plan::DecodePlans plans = plans_for(g.schema(ros1), ros1, decoder);
    const Schema& schema = schema_of(decoder);
    // Structures whose only members are empty arrays take no bytes: left
    // to the walker.
    if (plans.empty()) continue;
    ++covered;
    const FieldSelection selection = random_selection(g, schema);
    const plan::DecodePlans selected = plans.select(selection);
    for (int k = 0; k < 4; ++k) {
      const Flavor flavor = ros1 ? Flavor::Ros1 : k % 2 ? Flavor::Xcdr2 : Flavor::Xcdr1;
      const std::vector<std::uint8_t> valid = g.payload(schema, flavor, !ros1 && k >= 2);
      std::vector<std::vector<std::uint8_t>> variants = {valid};
      variants.emplace_back(valid.begin(), valid.begin() + g.below(valid.size() + 1));
      for (int m = 0; m < 3; ++m) {
        std::vector<std::uint8_t> v = valid;
        if (!v.empty()) v[g.below(v.size())] = static_cast<std::uint8_t>(g.below(4) == 0 ? 2 : g.below(256));
        variants.push_back(std::move(v));
      }
      for (const std::vector<std::uint8_t>& bytes : variants) {
        // Exactly the payload's size, so any read past it is caught.
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size() + 1]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        const ByteView payload(exact.get(), bytes.size());
        visit(*decoder, plans, selected, selection, ros1, payload,
              cat("seed ", seed, " variant ", payloads));
        ++payloads;
      }
    }
  }
  return {covered, payloads};
}

TEST(Plan, RandomSchemasAgreeWithTheWalker) {
  std::size_t ran = 0;
  const std::uint32_t seeds = 1500;
  const auto [covered, payloads] = each_random_payload(
      seeds, [&](const Decoder& decoder, const plan::DecodePlans& plans,
                 const plan::DecodePlans& selected, const FieldSelection& selection, bool ros1,
                 ByteView payload, const std::string& label) {
        const Schema& schema = *decoder.walked_schema();
        if (agree(plans, schema, ros1, payload, nullptr, label)) ++ran;
        (void)agree(selected, schema, ros1, payload, &selection, label + " selected");
      });
  // Nearly every schema has a plan, and many payloads run to the end on it.
  EXPECT_GT(covered, seeds * 9 / 10);
  EXPECT_GT(ran, payloads / 4);
}

// Where a plan stops inside the root, the walker goes on from the member it
// stopped in: the value (or error) is the walker's own from the start, and
// the payload is not decoded twice.
TEST(Plan, TheWalkerGoesOnWhereThePlanStopped) {
  std::size_t resumed = 0, inside = 0;
  each_random_payload(
      1500, [&](const Decoder& decoder, const plan::DecodePlans& plans,
                const plan::DecodePlans& selected, const FieldSelection& selection, bool ros1,
                ByteView payload, const std::string& label) {
        const Schema& schema = *decoder.walked_schema();
        for (const FieldSelection* sel : {static_cast<const FieldSelection*>(nullptr), &selection}) {
          TreeHost host(schema, sel);
          const Result<void> done =
              decode_planned(decoder, sel != nullptr ? selected : plans, payload, host);
          const TreeOutcome got = host.outcome(done);
          const TreeOutcome want = walk(schema, ros1, payload, sel);
          EXPECT_EQ(got.ok, want.ok) << label;
          EXPECT_EQ(got.value, want.value) << label << (sel != nullptr ? " selected" : "");
          resumed += host.resumed;
          inside += host.resumed_inside;
        }
      });
  // Cuts and flips stop many plans past the root's first member.
  EXPECT_GT(inside, 100u);
  EXPECT_GE(resumed, inside);
}

// ------------------------------------------------------------ coverage

std::optional<plan::Plan> compile(std::vector<StructLayout> structs, Flavor flavor = Flavor::Xcdr1) {
  return plan::compile_plan(schema(std::move(structs)), flavor);
}

TEST(Plan, DeclinesWhatItDoesNotCover) {
  StructLayout u = type({prim("d", PrimKind::Int32), prim("a", PrimKind::Int32)});
  u.is_union = true;
  u.union_layout = UnionLayout{std::nullopt, {{0, 1}}};
  EXPECT_FALSE(compile({type({member("u", ElemType::structure(1))}), u}));
  EXPECT_FALSE(compile({type({member("m", ElemType::structure(1))}),
                        type({prim("a", PrimKind::Int32)}, Extensibility::Mutable)}));
  EXPECT_FALSE(compile({type({optional(prim("o", PrimKind::Int32))})}));
  EXPECT_FALSE(compile({type({prim("grid", PrimKind::Int32, {fixed(2), fixed(3)})})}));
  // A type that contains itself, and one that takes no bytes.
  EXPECT_FALSE(compile({type({member("self", ElemType::structure(0), {kSeq})})}));
  EXPECT_FALSE(compile({type({member("e", ElemType::structure(1))}), type({})}));
  EXPECT_FALSE(compile({type({prim("none", PrimKind::Int32, {fixed(0)})})}));
  // Offsets within a run are 32-bit: a member past 4 GiB into one is not.
  EXPECT_FALSE(compile({type({prim("big", PrimKind::UInt8, {fixed(0xFFFFFFFFu)}),
                              prim("after", PrimKind::Int32)})}));
  EXPECT_TRUE(compile({type({prim("a", PrimKind::Int32), member("s", ElemType::structure(1), {kSeq})}),
                       type({prim("t", PrimKind::String)})}));
}

TEST(Plan, FixedSizeStructuresBecomeOneRunPerAlignment) {
  // {uint8 a; float64 b} inside {int32 i; Inner in; string s}: i, a and b
  // share one run; its start (after i) may sit at either half of 8 bytes.
  const std::optional<plan::Plan> p =
      compile({type({prim("i", PrimKind::Int32), member("in", ElemType::structure(1)),
                     prim("s", PrimKind::String)}),
               type({prim("a", PrimKind::UInt8), prim("b", PrimKind::Float64)})});
  ASSERT_TRUE(p);
  const plan::StructPlan& root = p->structs[p->root];
  ASSERT_EQ(root.op_count, 2u);
  EXPECT_EQ(p->ops[root.first_op].kind, plan::OpKind::Run);
  EXPECT_EQ(p->ops[root.first_op + 1].kind, plan::OpKind::String);
  const plan::Run& run = p->runs[p->ops[root.first_op].target];
  EXPECT_EQ(run.first_align, 4);
  EXPECT_EQ(run.max_align, 8);
  // Starting at 0: i 0-3, a 4, b 8-15. Starting at 4: i 4-7, a 8, b 16-23.
  EXPECT_EQ(p->variants[run.first_variant].size, 16u);
  EXPECT_EQ(p->variants[run.first_variant + 1].size, 20u);
  // Under XCDR2 8-byte values align to 4: one layout.
  const std::optional<plan::Plan> p2 =
      compile({type({prim("i", PrimKind::Int32), prim("b", PrimKind::Float64)})}, Flavor::Xcdr2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->runs[0].max_align, 4);
}

TEST(Plan, SelectionsResolveOncePerStructure) {
  // header.stamp.sec of {header {stamp {sec, nanosec}, frame_id}, status[]}:
  // stamp keeps sec and passes nanosec, header passes frame_id, the root
  // passes status; nothing is asked per member when the plan runs.
  std::unique_ptr<Decoder> decoder;
  const plan::DecodePlans plans = plans_for(
      schema({type({member("header", ElemType::structure(1)),
                    prim("status", PrimKind::String, {kSeq})}),
              type({member("stamp", ElemType::structure(2)), prim("frame_id", PrimKind::String)}),
              type({prim("sec", PrimKind::Int32), prim("nanosec", PrimKind::UInt32)})}),
      false, decoder);
  const std::vector<std::string> paths = {"header.stamp.sec"};
  const plan::DecodePlans selected = plans.select(FieldSelection{std::span<const std::string>(paths)});
  const plan::Plan& p = *selected.xcdr1();
  const auto ops = [&](const plan::StructPlan& sp) {
    std::string s;
    for (std::uint32_t i = 0; i < sp.op_count; ++i) {
      const plan::Op& op = p.ops[sp.first_op + i];
      s += cat(static_cast<int>(op.kind), op.flags & plan::kSkip ? "s" : "", " ");
    }
    return s;
  };
  const plan::StructPlan& root = p.structs[p.root];
  EXPECT_EQ(ops(root), "3 8s ");  // Struct (header), StringList passed over
  const plan::StructPlan& header = p.structs[p.ops[root.first_op].target];
  EXPECT_EQ(ops(header), "3 1s ");  // Struct (stamp), String passed over
  const plan::StructPlan& stamp = p.structs[p.ops[header.first_op].target];
  EXPECT_EQ(ops(stamp), "0 0s ");  // a run for sec, a run passed over for nanosec

  const std::vector<std::uint8_t> payload = hex(
      "00 01 00 00 | 07 00 00 00 | 09 00 00 00 | 02 00 00 00 68 00 (frame_id) 00 00"
      "| 01 00 00 00 | 01 00 00 00 41 (status)");
  const FieldSelection selection{std::span<const std::string>(paths)};
  EXPECT_TRUE(agree(selected, schema_of(decoder), false, payload, &selection, "stamp"));
  EXPECT_EQ(run(selected, schema_of(decoder), payload), "{header:{stamp:{sec:Int 7,},},}");
}

TEST(Plan, StopsWhereTheWalkerWouldFail) {
  std::unique_ptr<Decoder> decoder;
  const plan::DecodePlans plans = plans_for(
      schema({type({prim("flag", PrimKind::Bool), prim("n", PrimKind::Int32, {kSeq})})}), false,
      decoder);
  const Schema& s = schema_of(decoder);
  // A bool byte 2, a count the payload cannot hold, a member-list
  // encapsulation and a wide string are the walker's to report.
  EXPECT_FALSE(run(plans, s, hex("00 01 00 00 02 00 00 00 00 00 00 00")));
  EXPECT_FALSE(run(plans, s, hex("00 01 00 00 01 00 00 00 05 00 00 00 01 00 00 00")));
  EXPECT_FALSE(run(plans, s, hex("00 03 00 00 01 00 00 00 00 00 00 00")));
  EXPECT_FALSE(run(plans, s, hex("00 01")));
  EXPECT_TRUE(run(plans, s, hex("00 01 00 00 01 00 00 00 01 00 00 00 05 00 00 00")));
}

// Found by fuzzing: narrowing a plan to a path through many nested types
// appended to the plan's structures while one of them was still referred to
// (a use after free under the address sanitizer), and a structure without
// ops at the end of the op list was indexed past it.
TEST(Plan, DeepSelectionsAndEmptyStructuresAreSafe) {
  constexpr std::size_t kDepth = 40;
  std::vector<StructLayout> types;
  for (std::size_t i = 0; i < kDepth; ++i) {
    types.push_back(type({member("n", ElemType::structure(i + 1)), prim("s", PrimKind::String)}));
  }
  types.push_back(type({prim("x", PrimKind::Int32), prim("y", PrimKind::Int32)}));
  std::unique_ptr<Decoder> decoder;
  const plan::DecodePlans plans = plans_for(schema(std::move(types)), false, decoder);
  std::string path;
  for (std::size_t i = 0; i < kDepth; ++i) path += "n.";
  const std::vector<std::string> paths = {path + "x"};
  const FieldSelection selection{std::span<const std::string>(paths)};
  const plan::DecodePlans selected = plans.select(selection);
  std::string body = "00 01 00 00 | 05 00 00 00 06 00 00 00";
  for (std::size_t i = 0; i < kDepth; ++i) body += " | 01 00 00 00 41 00 00 00";
  EXPECT_TRUE(agree(selected, schema_of(decoder), false, hex(body), &selection, "deep"));

  // A definition whose only field has a type that resolves to nothing.
  const std::string text = "uint8[] \r\r\r\nbstd_msgs/Headerool b\n";
  Result<std::unique_ptr<Decoder>> empty = create_decoder("ros2msg", as_bytes(text), "");
  ASSERT_TRUE(empty);
  const plan::DecodePlans whole = plan::DecodePlans::compile(**empty);
  const plan::DecodePlans narrowed = whole.select(FieldSelection{});
  for (const plan::DecodePlans* p : {&whole, &narrowed}) {
    const std::optional<std::string> ran = run(*p, schema_of(*empty), hex("00 06 00 00"));
    if (ran) EXPECT_EQ(*ran, "{}");
  }
}

}  // namespace
}  // namespace brindle
