// Time and memory of schema construction and decoding stay close to linear
// in the size of the input, for hostile shapes of schema, payload and field
// selection. Each case runs at a size where a quadratic or exponential
// regression takes seconds or gigabytes, against limits a linear build meets
// many times over.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/plan/plans.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "brindle/text.hpp"

// Every allocation of this test program is counted, so a case can tell the
// most memory it held at once.
namespace {
std::size_t g_live = 0;
std::size_t g_peak = 0;

// Each block carries its size in a header of `offset` bytes (16, or the
// alignment asked for when larger), so the delete side knows what it frees.
void* counted_alloc(std::size_t n, std::size_t align = 16) {
  const std::size_t offset = align > 16 ? align : 16;
  void* p = align > 16 ? std::aligned_alloc(align, (n + offset + align - 1) / align * align)
                       : std::malloc(n + offset);
  if (p == nullptr) return nullptr;
  char* user = static_cast<char*>(p) + offset;
  *reinterpret_cast<std::size_t*>(user - 16) = n;
  g_live += n;
  if (g_live > g_peak) g_peak = g_live;
  return user;
}
void counted_free(void* p, std::size_t align = 16) noexcept {
  if (p == nullptr) return;
  char* user = static_cast<char*>(p);
  g_live -= *reinterpret_cast<std::size_t*>(user - 16);
  std::free(user - (align > 16 ? align : 16));
}
void* counted_or_throw(std::size_t n, std::size_t align = 16) {
  void* p = counted_alloc(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted_or_throw(n); }
void* operator new[](std::size_t n) { return counted_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_or_throw(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t a) noexcept {
  counted_free(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  counted_free(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  counted_free(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  counted_free(p, static_cast<std::size_t>(a));
}

namespace brindle {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__OPTIMIZE__) == 0
constexpr double kSlowBuild = 8;  // sanitizers and unoptimised code
#else
constexpr double kSlowBuild = 1;
#endif

// CPU time of this thread: the machine is shared, so wall time says more
// about the neighbours than about the code.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counts events instead of keeping them; answers a selection when given one.
class CountingSink final : public DecodeSink {
 public:
  const FieldSelection* selection = nullptr;
  std::uint64_t events = 0;

  bool projecting() override { return selection != nullptr; }
  bool wants_field(std::string_view path) override {
    ++events;
    return selection == nullptr || selection->wants(path);
  }
  void scalar(std::string_view, std::string_view, ScalarValue) override { ++events; }
  void time(std::string_view, std::string_view, std::uint32_t, std::uint32_t) override {
    ++events;
  }
  void string(std::string_view, std::string_view, std::string_view) override { ++events; }
  void bytes(std::string_view, std::string_view, ByteView) override { ++events; }
  void numeric_array(std::string_view, std::string_view, NumericKind, ByteView) override {
    ++events;
  }
  void begin_struct(std::string_view) override { ++events; }
  void end_struct() override { ++events; }
  void begin_seq(std::string_view, std::uint64_t) override { ++events; }
  void end_seq() override { ++events; }
};

struct Hostile {
  const char* name;
  const char* encoding;
  std::string schema;
  std::string payload;
  std::vector<std::string> paths;  // decode_fields when not empty
  bool decodes;                    // false: the walk is refused with an error
  const char* root = "";           // the schema name (IDL schemas pick their root by it)
};

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kCdrHeader("\x00\x01\x00\x00", 4);

// A binary tree of `levels` section levels, each holding two of the next:
// 2^levels leaves from a schema of a few hundred bytes.
std::string tree(int levels, std::string_view leaf) {
  std::string text = "T1 a\nT1 b\n";
  for (int i = 1; i < levels; ++i) {
    text += cat("=====\nMSG: p/T", i, "\nT", i + 1, " a\nT", i + 1, " b\n");
  }
  text += cat("=====\nMSG: p/T", levels, "\n", leaf, " v\n");
  return text;
}

std::vector<Hostile> hostile_cases() {
  std::vector<Hostile> cases;
  const std::string product = "A[4096] a\n=====\nMSG: p/A\nB[4096] b\n=====\nMSG: p/B\n";
  // Arrays of arrays of structures over an empty payload: 16.8 million
  // elements without the whole-walk budget.
  cases.push_back({"fan-out product, ROS 1", "ros1msg", product + "float64 v\n", "", {}, false});
  cases.push_back(
      {"fan-out product, ROS 2", "ros2msg", product + "float64[0] v\n", kCdrHeader, {}, false});
  // Single nested structures only, doubling per level.
  cases.push_back({"binary tree, ROS 1", "ros1msg", tree(22, "float64"), "", {}, false});
  cases.push_back({"binary tree, ROS 2", "ros2msg", tree(22, "float64[0]"), kCdrHeader, {}, false});
  {
    // The same tree with a selection: rejected members are passed over.
    Hostile c{"binary tree passed over, ROS 1", "ros1msg", tree(22, "float64"), "", {"a.a.b"}, false};
    cases.push_back(std::move(c));
    Hostile d{"binary tree passed over, ROS 2", "ros2msg", tree(22, "float64[0]"), kCdrHeader,
              {"a.a.b"}, false};
    cases.push_back(std::move(d));
  }
  {
    // A chain of 200 nested types, each element taking one byte at the bottom.
    std::string text = "T0[] v\n";
    for (int i = 0; i < 200; ++i) text += cat("=====\nMSG: p/T", i, "\nT", i + 1, " n\n");
    text += "=====\nMSG: p/T200\nuint8 x\n";
    std::string payload = kCdrHeader + std::string("\xe8\x03\x00\x00", 4) + std::string(1000, '\1');
    cases.push_back({"deep nesting", "ros2msg", text, payload, {}, true});
  }
  {
    // One structure of 100,000 members, every one asked for by path.
    constexpr int kMembers = 100000;
    std::string text;
    std::vector<std::string> paths;
    for (int i = 0; i < kMembers; ++i) {
      text += cat("int32 member_", i, "\n");
      paths.push_back(cat("member_", i));
    }
    std::string payload = kCdrHeader + std::string(4 * kMembers, '\7');
    cases.push_back({"wide fan-out", "ros2msg", text, payload, {}, true});
    cases.push_back({"many paths", "ros2msg", text, payload, paths, true});
  }
  {
    // A constant named by 300,000 "_" among 30 fields: a prefix lookup per
    // "_" that builds its prefix is quadratic.
    std::string text;
    for (int i = 0; i < 30; ++i) text += cat("int32 f", i, "\n");
    text += "int32 " + repeat("_", 300000) + "=1\n";
    cases.push_back({"long constant name", "ros2msg", text, kCdrHeader + std::string(120, '\0'), {}, true});
  }
  {
    // 20,000 spellings of one section of 20,000 comment lines: reading the
    // section again per spelling is quadratic.
    constexpr int kSpellings = 20000;
    std::string text;
    for (int i = 0; i < kSpellings; ++i) text += cat("s", i, "/Big f", i, "\n");
    text += "=====\nMSG: q/Big\n" + repeat("# a comment line\n", 20000) + "int8 x\n";
    cases.push_back({"many spellings", "ros2msg", text,
                     kCdrHeader + std::string(kSpellings, '\0'), {}, true});
  }
  {
    // IDL: a chain of 255 typedefs, each adding an array level, used by
    // 50,000 members: resolving the chain again per member is quadratic.
    std::string text = "typedef long T0[1];\n";
    for (int i = 1; i < 255; ++i) text += cat("typedef T", i - 1, " T", i, "[1];\n");
    text += "struct S { T254 m0";
    for (int i = 1; i < 50000; ++i) text += cat(", m", i);
    text += "; };";
    cases.push_back({"IDL typedef chain", "omgidl", text, kCdrHeader + std::string(16, '\0'), {},
                     false, "S"});
  }
  {
    // IDL: an enumeration whose table has 65,537 entries, the type of
    // 100,000 members: each would copy the whole table.
    std::string text = "enum Big { @value(65536) LAST }; struct S { Big m0";
    for (int i = 1; i < 100000; ++i) text += cat(", m", i);
    text += "; };";
    cases.push_back({"IDL enumeration labels", "omgidl", text,
                     kCdrHeader + std::string(400000, '\0'), {}, true, "S"});
  }
  {
    // IDL: 20,000 structures in 200 nested modules with long names: every
    // scoped name repeats the whole scope (those beyond the registry's
    // budget are left out, which ends the chain with a member whose type is
    // not declared: decoding fails there), and each member's type is looked
    // up scope by scope, then by a suffix of it.
    std::string text;
    for (int i = 0; i < 200; ++i) text += cat("module m", i, repeat("x", 400), " { ");
    for (int i = 0; i < 20000; ++i) text += cat("struct S", i, " { S", i + 1, " next; };\n");
    text += "struct S20000 { long x; };";
    for (int i = 0; i < 200; ++i) text += " };";
    cases.push_back({"IDL long scoped names", "omgidl", text, kCdrHeader + std::string(8, '\0'), {},
                     false, "S0"});
  }
  {
    // IDL: a union with 100,000 case labels over an enumeration with a large
    // value, every label naming it.
    std::string text = "enum K { @value(65536) Z }; union U switch (K) {";
    for (int i = 0; i < 100000; ++i) text += " case K::Z:";
    text += " long a; }; struct S { U u; };";
    cases.push_back({"IDL union labels", "omgidl", text, kCdrHeader + std::string(8, '\0'), {},
                     true, "S"});
  }
  {
    // A union of 100,000 cases, each of 200,000 values selecting the last:
    // a scan of the cases per value is quadratic in the input.
    constexpr int kCases = 100000;
    constexpr int kValues = 200000;
    std::string text = "union U switch (long) { ";
    for (int i = 0; i < kCases; ++i) text += cat("case ", i, ": long m", i, "; ");
    text += "}; struct S { sequence<U> us; };";
    std::string payload = kCdrHeader;
    const auto word = [&payload](std::uint32_t v) {
      for (int b = 0; b < 4; ++b) payload.push_back(static_cast<char>(v >> (8 * b)));
    };
    word(kValues);
    for (int i = 0; i < kValues; ++i) {
      word(kCases - 1);
      word(7);
    }
    cases.push_back({"wide union", "omgidl", text, payload, {}, true, "S"});
  }
  {
    // Ten levels of fixed-size structures, each of ten of the one below: a
    // plan inlining every nested structure's leaves would hold 10^10.
    std::string text = "struct S0 { octet a, b, c, d, e, f, g, h, i, j; };\n";
    for (int i = 1; i <= 9; ++i) text += cat("struct S", i, " { S", i - 1, " a, b, c, d, e, f, g, h, i, j; };\n");
    cases.push_back({"nested fixed structures", "omgidl", text, kCdrHeader, {}, false, "S9"});
  }
  {
    // 50,000 types each holding the next: the plan compiler must not
    // recurse once per level.
    std::string text = "T1 a\n";
    for (int i = 1; i < 50000; ++i) text += cat("=====\nMSG: p/T", i, "\nT", i + 1, " a\n");
    text += "=====\nMSG: p/T50000\nint32 x\n";
    cases.push_back({"long chain of types", "ros2msg", text, kCdrHeader, {}, false});
  }
  return cases;
}

TEST(ResourceBounds, HostileShapesStayNearLinear) {
  for (const Hostile& c : hostile_cases()) {
    const std::size_t input = c.schema.size() + c.payload.size();
    const std::size_t live_before = g_live;
    g_peak = g_live;
    const double start = cpu_seconds();
    {
      auto decoder = create_decoder(c.encoding, as_bytes(c.schema), c.root);
      ASSERT_TRUE(decoder) << c.name << ": " << decoder.error().display();
      // The decode plans a codec compiles, the XCDR2 one included.
      const plan::DecodePlans plans = plan::DecodePlans::compile(**decoder);
      static_cast<void>(plans.xcdr2());
      std::optional<FieldSelection> selection;
      if (!c.paths.empty()) selection.emplace(std::span<const std::string>(c.paths));
      CountingSink sink;
      sink.selection = selection ? &*selection : nullptr;
      const Result<void> walked = (*decoder)->decode_into(as_bytes(c.payload), sink);
      EXPECT_EQ(walked.has_value(), c.decodes)
          << c.name << ": " << (walked ? "" : walked.error().display());
      // Nesting up to the depth limit may repeat events per byte, nothing
      // more.
      EXPECT_LE(sink.events, 256 * input + 100000) << c.name;
      // The statistics walk passes arrays over and may get further.
      const Result<StatsMap> stats = (*decoder)->decode(as_bytes(c.payload));
      if (c.decodes) EXPECT_TRUE(stats.has_value()) << c.name;
    }
    const double seconds = cpu_seconds() - start;
    EXPECT_LT(seconds, 3.0 * kSlowBuild) << c.name;
    std::printf("%-32s %7.3f s cpu, %8zu KiB peak\n", c.name, seconds, (g_peak - live_before) >> 10);
    EXPECT_LE(g_peak - live_before, 64 * input + (std::size_t{16} << 20)) << c.name;
  }
}

}  // namespace
}  // namespace brindle
