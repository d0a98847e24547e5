// One column under construction, in Arrow's physical layout: a validity
// bitmap (made only once a null appears), then the buffers of its kind. A
// column tree mirrors the decoded value of a message: structures hold their
// members' columns, lists their element column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/schema/model.hpp"
#include "columns/arrow_c.hpp"
#include "columns/buffer.hpp"

namespace columns {

enum class ColumnKind : std::uint8_t {
  Fixed,   // fixed-width values (integers, floats, timestamps)
  Bool,    // bit-packed booleans
  Utf8,    // int32 offsets + UTF-8 bytes
  Binary,  // int32 offsets + bytes
  List,    // int32 offsets + one element column
  Struct,  // one column per member
};

// The value type of a Fixed column.
enum class ValueType : std::uint8_t {
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  TimestampNs,  // int64 nanoseconds since the epoch, UTC
  DurationNs,   // int64 nanoseconds
};

std::size_t value_width(ValueType type);

struct Column {
  ColumnKind kind = ColumnKind::Fixed;
  ValueType type = ValueType::Int32;
  // A timestamp or duration assembled from a {sec, nanosec} structure: its
  // begin_struct opens an assembly instead of a structure.
  bool assembled_time = false;
  // The name events carry for this member (the schema's member name), and
  // the name the column gets (the key of the decoded value).
  std::string name;
  std::string key;
  // For a List whose elements arrive as one numeric block: the block's kind.
  bool has_block_kind = false;
  brindle::NumericKind block_kind = brindle::NumericKind::Int8;
  // Member names of an assembled time: seconds, then nanoseconds.
  std::string time_names[2];
  std::vector<Column> children;
  // For a structure's column: the schema structure it holds, and for each
  // of that structure's fields the child holding it (-1: not selected), so
  // that a decode plan addresses members by field id.
  std::uint32_t schema_struct = kNoStruct;
  std::vector<std::int32_t> child_of_field;
  static constexpr std::uint32_t kNoStruct = 0xFFFFFFFFu;

  // Build state.
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  // An assembled time between its two parts: what came so far (bit 0 the
  // seconds, bit 1 the nanoseconds).
  std::int64_t pending_sec = 0;
  std::int64_t pending_nsec = 0;
  std::uint8_t pending_parts = 0;
  bool has_validity = false;
  BitBuffer validity;
  Buffer values;   // Fixed: values; Utf8/Binary: bytes
  BitBuffer bits;  // Bool values
  Buffer offsets;  // Utf8/Binary/List: length + 1 int32 offsets

  // Prepares empty buffers (offsets start at 0), recursively.
  void start();

  [[gnu::always_inline]] void mark_valid() {
    if (has_validity) [[unlikely]] validity.push(true);
    ++length;
  }
  // Appends one null, with null children for a structure.
  void append_null();
  // Cuts the column back to `n` elements (n <= length), recursively.
  void truncate(std::int64_t n);

  // Values. Each returns false when the column cannot take it (the event
  // does not fit the column's type); nothing is appended then.
  bool append_scalar(brindle::ScalarValue value);
  bool append_time(std::uint32_t sec, std::uint32_t nsec);
  bool append_bytes(std::string_view data);
  bool append_block(brindle::NumericKind kind, brindle::ByteView data);
  // Closes a list element after its elements were appended to the child.
  bool close_list();
  // Opens a list element of `count` elements, to be appended to the child
  // next (its end offset is known up front).
  bool open_list(std::uint64_t count);
  // Appends a time given as seconds and nanoseconds (assembled or direct).
  void append_time_value(std::int64_t sec, std::int64_t nsec);

  // Exports what was built and starts again empty. `array` is filled with
  // the column's data (its release frees it); `schema` with its type.
  void export_array(ArrowArray* array);
  void export_schema(ArrowSchema* schema, std::string_view name) const;
  // Bytes held in this column's buffers (a rough size, for batching).
  std::size_t buffered_bytes() const;

 private:
  void first_null();
  bool push_offset(std::size_t end);
};

// Exports a record batch: a non-null structure array of `columns` (with
// `names`), `length` rows. The columns are restarted.
void export_batch(std::vector<Column*>& columns, std::int64_t length, ArrowArray* array);
void export_batch_schema(const std::vector<const Column*>& columns,
                         const std::vector<std::string>& names, ArrowSchema* schema);

}  // namespace columns
