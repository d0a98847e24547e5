// Messages into Arrow columns: rows keep the decoded values, a failed
// message leaves no trace, members a message lacks are null, a repeated
// member keeps its last value, and the exported structures follow the Arrow
// C data interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdr_payload.hpp"
#include "columns/table_builder.hpp"

namespace columns {
namespace {

using brindle::ElemType;
using brindle::Extensibility;
using brindle::PrimKind;
using brindle::testing::hex;
using brindle::testing::kSeq;
using brindle::testing::member;
using brindle::testing::prim;
using brindle::testing::type;

// A builder over a schema built by hand, walked as CDR.
std::unique_ptr<TableBuilder> make_cdr(std::vector<brindle::StructLayout> structs) {
  auto decoder = std::make_unique<brindle::LayeredDecoder>(
      brindle::testing::schema(std::move(structs)), std::make_unique<brindle::CdrWire>());
  auto made = TableBuilder::from_decoder(std::move(decoder), "omgidl", nullptr, BuildOptions{});
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return made ? std::move(*made) : nullptr;
}

std::unique_ptr<TableBuilder> make(std::string_view encoding, std::string_view text,
                                   std::string_view name,
                                   const std::vector<std::string>* fields = nullptr) {
  auto made = TableBuilder::create(encoding, brindle::as_bytes(text), name, fields, BuildOptions{});
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return made ? std::move(*made) : nullptr;
}

bool append(TableBuilder& b, std::string_view hex_text, std::uint64_t t) {
  const std::vector<std::uint8_t> payload = hex(hex_text);
  return b.append(brindle::ByteView(payload), t, t + 1);
}

// One exported batch, released when the test ends.
struct Batch {
  ArrowArray array{};
  ArrowSchema schema{};
  ~Batch() {
    if (array.release != nullptr) array.release(&array);
    if (schema.release != nullptr) schema.release(&schema);
  }
  const ArrowArray& column(int i) const { return *array.children[i]; }
  template <class T>
  T value(int column_index, std::int64_t row) const {
    T v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(column(column_index).buffers[1]) + row * sizeof(T),
                sizeof(T));
    return v;
  }
  bool valid(int column_index, std::int64_t row) const {
    const auto* bits = static_cast<const std::uint8_t*>(column(column_index).buffers[0]);
    return bits == nullptr || ((bits[row >> 3] >> (row & 7)) & 1) != 0;
  }
};

void take(TableBuilder& b, Batch& out) {
  b.flush();
  std::vector<ArrowArray> batches = b.take_batches();
  ASSERT_EQ(batches.size(), 1u);
  out.array = batches[0];
  b.export_schema(&out.schema);
}

constexpr std::string_view kSample = "int32 a\nfloat32[] f\nstring s\n";

TEST(Columns, RowsHoldValuesAndFailedMessagesLeaveNoTrace) {
  auto b = make("ros2msg", kSample, "t/msg/S");
  ASSERT_TRUE(b);
  // a = 5, f = [1.5, -2], s = "hé"
  EXPECT_TRUE(append(*b, "00 01 00 00 | 05 00 00 00 | 02 00 00 00 | 00 00 c0 3f 00 00 00 c0 |"
                         "04 00 00 00 68 c3 a9 00", 10));
  // a and f arrive, then the string is cut short: the whole row goes.
  EXPECT_FALSE(append(*b, "00 01 00 00 | 06 00 00 00 | 01 00 00 00 | 00 00 80 3f | 09 00 00 00 68", 20));
  // a = 7, f = [], s = ""
  EXPECT_TRUE(append(*b, "00 01 00 00 | 07 00 00 00 | 00 00 00 00 | 01 00 00 00 00", 30));
  EXPECT_EQ(b->rows(), 2);
  ASSERT_EQ(b->failures().size(), 1u);
  EXPECT_EQ(b->failures()[0].kind, "decode");
  EXPECT_EQ(b->failures()[0].count, 1);

  Batch batch;
  take(*b, batch);
  EXPECT_EQ(batch.array.length, 2);
  ASSERT_EQ(batch.array.n_children, 5);
  EXPECT_EQ(b->column_names(),
            (std::vector<std::string>{"log_time", "publish_time", "a", "f", "s"}));
  EXPECT_EQ(batch.value<std::uint64_t>(0, 1), 30u);
  EXPECT_EQ(batch.value<std::uint64_t>(1, 0), 11u);
  EXPECT_EQ(batch.value<std::int32_t>(2, 0), 5);
  EXPECT_EQ(batch.value<std::int32_t>(2, 1), 7);
  // f: offsets [0, 2, 2] over the two floats of the first row only.
  EXPECT_EQ(batch.value<std::int32_t>(3, 1), 2);
  EXPECT_EQ(batch.value<std::int32_t>(3, 2), 2);
  const ArrowArray& floats = *batch.column(3).children[0];
  EXPECT_EQ(floats.length, 2);
  float second;
  std::memcpy(&second, static_cast<const std::uint8_t*>(floats.buffers[1]) + 4, 4);
  EXPECT_EQ(second, -2.0f);
  // s: offsets [0, 3, 3], "hé"
  EXPECT_EQ(batch.value<std::int32_t>(4, 1), 3);
  EXPECT_EQ(std::string(static_cast<const char*>(batch.column(4).buffers[2]), 3), "h\xc3\xa9");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(batch.column(i).null_count, 0);

  EXPECT_STREQ(batch.schema.format, "+s");
  EXPECT_STREQ(batch.schema.children[2]->format, "i");
  EXPECT_STREQ(batch.schema.children[3]->format, "+l");
  EXPECT_STREQ(batch.schema.children[3]->children[0]->format, "f");
  EXPECT_STREQ(batch.schema.children[4]->format, "u");
  EXPECT_STREQ(batch.schema.children[4]->name, "s");
}

TEST(Columns, MutableMembersMissingAreNullAndRepeatedKeepTheLast) {
  // mutable { int32 a; string s }
  auto b = make_cdr({type({prim("a", PrimKind::Int32), prim("s", PrimKind::String)},
                          Extensibility::Mutable)});
  ASSERT_TRUE(b);
  // PL_CDR2 little-endian; DHEADER 16; member 0 = 5, member 0 again = 7.
  EXPECT_TRUE(append(*b, "00 0b 00 00 | 10 00 00 00 | 00 00 00 20 05 00 00 00 |"
                         "00 00 00 20 07 00 00 00", 1));
  // Only s = "x" (id 1, LC 4: a size word, then the string).
  EXPECT_TRUE(append(*b, "00 0b 00 00 | 0e 00 00 00 | 01 00 00 40 06 00 00 00 |"
                         "02 00 00 00 78 00", 2));
  Batch batch;
  take(*b, batch);
  ASSERT_EQ(batch.array.length, 2);
  EXPECT_EQ(batch.value<std::int32_t>(2, 0), 7);
  EXPECT_TRUE(batch.valid(2, 0));
  EXPECT_FALSE(batch.valid(2, 1));
  EXPECT_EQ(batch.column(2).null_count, 1);
  EXPECT_FALSE(batch.valid(3, 0));
  EXPECT_TRUE(batch.valid(3, 1));
  EXPECT_EQ(batch.value<std::int32_t>(3, 2), 1);  // offsets [0, 0, 1]
}

TEST(Columns, SelectedFieldsOnly) {
  const std::vector<std::string> fields = {"s"};
  auto b = make("ros2msg", kSample, "t/msg/S", &fields);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->column_names(), (std::vector<std::string>{"log_time", "publish_time", "s"}));
  EXPECT_TRUE(append(*b, "00 01 00 00 | 05 00 00 00 | 01 00 00 00 | 00 00 c0 3f |"
                         "02 00 00 00 7a 00", 1));
  Batch batch;
  take(*b, batch);
  EXPECT_EQ(std::string(static_cast<const char*>(batch.column(2).buffers[2]), 1), "z");
}

TEST(Columns, RecursiveTypesAreRefused) {
  // Node { int32 v; sequence<Node> children }
  auto recursive = TableBuilder::from_decoder(
      std::make_unique<brindle::LayeredDecoder>(
          brindle::testing::schema({type({prim("v", PrimKind::Int32),
                                          member("children", ElemType::structure(0), {kSeq})})}),
          std::make_unique<brindle::CdrWire>()),
      "omgidl", nullptr, BuildOptions{});
  ASSERT_FALSE(recursive.has_value());
  EXPECT_NE(recursive.error().find("recursive"), std::string::npos) << recursive.error();
}

TEST(Columns, BatchesCloseAtTheirRowLimit) {
  BuildOptions options;
  options.batch_rows = 2;
  auto b = TableBuilder::create("ros2msg", brindle::as_bytes("uint8 x\n"), "t/msg/X", nullptr,
                                options);
  ASSERT_TRUE(b.has_value());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(append(**b, "00 01 00 00 | 2a", i));
  (*b)->flush();
  std::vector<ArrowArray> batches = (*b)->take_batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].length, 2);
  EXPECT_EQ(batches[2].length, 1);
  for (ArrowArray& a : batches) a.release(&a);
}

TEST(Columns, BlocksOfReleasedBatchesAreKeptOnlyWhileABuilderLives) {
  const std::size_t big = 3 * block_pool::kMinPooledBytes;
  auto fill = [](Buffer& b, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) b.push<std::uint64_t>(i);
  };
  {
    block_pool::Lease lease;
    Buffer first;
    fill(first, big);
    std::size_t capacity = 0;
    std::uint8_t* block = first.release(capacity);
    ASSERT_GE(capacity, big);
    block_pool::give(block, capacity);  // as an exported array's release does
    EXPECT_EQ(block_pool::pooled_bytes(), capacity);

    // The next buffer that grows large takes that block, contents kept.
    Buffer second;
    fill(second, big);
    EXPECT_EQ(second.data(), block);
    EXPECT_EQ(block_pool::pooled_bytes(), 0u);
    for (std::size_t i = 0; i < big; i += 8 * 4099) EXPECT_EQ(second.at<std::uint64_t>(i / 8), i);

    // Small blocks are not kept, nor more than the pool's bound.
    block_pool::give(static_cast<std::uint8_t*>(std::malloc(4096)), 4096);
    EXPECT_EQ(block_pool::pooled_bytes(), 0u);
    std::size_t second_capacity = 0;
    std::uint8_t* again = second.release(second_capacity);
    block_pool::give(again, second_capacity);
    EXPECT_EQ(block_pool::pooled_bytes(), second_capacity);
  }
  // The last lease gone, the pool holds nothing, and what comes back is freed.
  EXPECT_EQ(block_pool::pooled_bytes(), 0u);
  Buffer late;
  fill(late, big);
  std::size_t capacity = 0;
  block_pool::give(late.release(capacity), capacity);
  EXPECT_EQ(block_pool::pooled_bytes(), 0u);
}

}  // namespace
}  // namespace columns
