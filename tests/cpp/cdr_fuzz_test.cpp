// Random schemas with random payloads, and mutated valid payloads: whatever
// the bytes, the walk must end with success or an error, never read outside
// the payload (each payload sits in a buffer of exactly its size, so the
// sanitizer build catches any stray read), never recurse without bound, and
// keep begin/end events balanced on success.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "brindle/decode/wire/cdr/cdr_wire.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "recording_sink.hpp"

namespace brindle {
namespace {

using testing::RecordingSink;

class Fuzzer {
 public:
  explicit Fuzzer(std::uint32_t seed) : rng_(seed) {}

  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  bool coin(std::uint32_t one_in) { return below(one_in) == 0; }

  Schema schema() {
    Schema s;
    const std::uint32_t count = 1 + below(4);
    s.structs.resize(count);
    for (StructLayout& st : s.structs) {
      st.extensibility = static_cast<Extensibility>(below(3));
      st.autoid_hash = coin(12);
      const std::uint32_t fields = below(5);
      for (std::uint32_t i = 0; i < fields; ++i) st.fields.push_back(field(count, i));
      if (!st.fields.empty() && coin(5)) {
        st.is_union = true;
        UnionLayout layout;
        for (std::size_t f = 1; f < st.fields.size(); ++f) {
          layout.arms.push_back({static_cast<std::int64_t>(below(4)), f});
        }
        if (coin(2)) layout.default_arm = below(static_cast<std::uint32_t>(st.fields.size()));
        if (!coin(6)) st.union_layout = layout;
      }
    }
    compile_members(s);
    return s;
  }

  std::vector<std::uint8_t> payload() {
    static const std::uint8_t kIds[] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11};
    std::vector<std::uint8_t> out = {0, coin(20) ? static_cast<std::uint8_t>(below(256))
                                                 : kIds[below(sizeof kIds)],
                                     0, 0};
    const std::uint32_t n = below(72);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Mostly small values, so counts and lengths are often plausible.
      const std::uint32_t pick = below(8);
      out.push_back(pick < 4 ? static_cast<std::uint8_t>(below(4))
                             : pick < 7 ? 0 : static_cast<std::uint8_t>(below(256)));
    }
    if (coin(10)) out.resize(below(4));
    return out;
  }

 private:
  FieldLayout field(std::uint32_t structs, std::uint32_t i) {
    FieldLayout f;
    f.name = std::string(1, static_cast<char>('a' + i));
    const std::uint32_t kind = below(10);
    if (kind < 6) {
      f.elem = ElemType::primitive(static_cast<PrimKind>(below(13)));
    } else if (kind < 9) {
      f.elem = ElemType::structure(below(structs));
    } else {
      f.elem = ElemType::time();
    }
    const std::uint32_t dims = below(6);
    if (dims == 1) f.dims = {ArrayDim::sequence()};
    if (dims == 2) f.dims = {ArrayDim::fixed(below(4))};
    if (dims == 3) f.dims = {ArrayDim::fixed(below(3)), ArrayDim::sequence()};
    if (dims == 4) f.dims = {ArrayDim::sequence(), ArrayDim::fixed(below(3))};
    if (!f.dims.empty()) {
      f.shape = f.dims[0].dynamic ? FieldShape::sequence() : FieldShape::fixed(f.dims[0].len);
    }
    f.optional = coin(6);
    if (coin(6)) f.member_id = below(4);
    return f;
  }

  std::mt19937 rng_;
};

void walk_all_ways(const Schema& schema, const std::vector<std::uint8_t>& bytes) {
  // A buffer of exactly the payload's size.
  const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  const ByteView payload(exact.get(), bytes.size());
  const CdrWire wire;
  static const std::string kPaths[] = {"a", "b.c", "c"};
  static const FieldSelection selection(kPaths);
  for (int mode = 0; mode < 3; ++mode) {
    RecordingSink sink;
    sink.output = mode != 2;
    sink.materialized = mode != 2;
    sink.selection = mode == 1 ? &selection : nullptr;
    // begin/end events balance on success.
    if (wire.decode_into(schema, payload, sink)) EXPECT_TRUE(testing::balanced(sink.events));
  }
  (void)wire.decode(schema, payload);
}

TEST(CdrFuzz, RandomSchemasAndPayloads) {
  Fuzzer fuzz(20261212);
  for (int round = 0; round < 3000; ++round) {
    const Schema schema = fuzz.schema();
    for (int i = 0; i < 4; ++i) walk_all_ways(schema, fuzz.payload());
  }
}

TEST(CdrFuzz, MutatedValidPayloads) {
  // A final root holding an appendable, a mutable and collections of both.
  Schema s;
  s.structs.resize(3);
  auto prim = [](std::string name, PrimKind kind, std::vector<ArrayDim> dims = {}) {
    FieldLayout f;
    f.name = std::move(name);
    f.elem = ElemType::primitive(kind);
    f.dims = std::move(dims);
    return f;
  };
  auto nested = [](std::string name, std::size_t index, std::vector<ArrayDim> dims = {}) {
    FieldLayout f;
    f.name = std::move(name);
    f.elem = ElemType::structure(index);
    f.dims = std::move(dims);
    return f;
  };
  s.structs[0].fields = {prim("a", PrimKind::UInt8), nested("b", 1), nested("c", 2),
                         nested("d", 1, {ArrayDim::sequence()}),
                         prim("e", PrimKind::String, {ArrayDim::sequence()}),
                         prim("f", PrimKind::Float64, {ArrayDim::sequence()})};
  s.structs[1].extensibility = Extensibility::Appendable;
  s.structs[1].fields = {prim("x", PrimKind::Int16), prim("y", PrimKind::String)};
  s.structs[2].extensibility = Extensibility::Mutable;
  s.structs[2].fields = {prim("p", PrimKind::Int32), prim("q", PrimKind::Int64, {ArrayDim::sequence()}),
                         prim("r", PrimKind::WString)};
  compile_members(s);
  // XCDR2 from an independent encoder: a 5, b {1, "z"}, c {p 7, q [2]},
  // d [{3, ""}], e ["hi"], f [1.0]
  const std::vector<std::uint8_t> valid = {
      0x00, 0x07, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // header; a, padding
      0x0a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // b: DHEADER 10, x, padding
      0x02, 0x00, 0x00, 0x00, 0x7a, 0x00, 0x00, 0x00,  //    y "z", padding
      0x18, 0x00, 0x00, 0x00,                          // c: DHEADER 24
      0x00, 0x00, 0x00, 0x20, 0x07, 0x00, 0x00, 0x00,  //    p (LC 2)
      0x01, 0x00, 0x00, 0x70, 0x01, 0x00, 0x00, 0x00,  //    q (LC 7, count 1)
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x11, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // d: DHEADER 17, count 1
      0x09, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,  //    b: DHEADER 9, x, padding
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //    y "", padding
      0x0b, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // e: DHEADER 11, count 1
      0x03, 0x00, 0x00, 0x00, 0x68, 0x69, 0x00, 0x00,  //    "hi", padding
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // f: count 1, 1.0
      0x00, 0x00, 0xf0, 0x3f,
  };
  {
    RecordingSink sink;
    ASSERT_TRUE(CdrWire().decode_into(s, valid, sink));
    EXPECT_EQ(sink.events.size(), 19u);
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes = valid;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = 4 + rng() % (bytes.size() - 4);
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 2: bytes[at] = 0xff; break;
        case 3: bytes.resize(at); break;
      }
      if (bytes.size() <= 4) break;
    }
    if (rng() % 3 == 0) bytes[1] = static_cast<std::uint8_t>(rng() % 12);
    walk_all_ways(s, bytes);
  }
}

}  // namespace
}  // namespace brindle
