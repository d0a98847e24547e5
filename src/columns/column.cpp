/*
 * Turns a tree of `Column`s into Arrow C data interface arrays and schemas. Callers run `start()`,
 * feed values through the append methods, which keep `length`, the validity bitmap and the kind's
 * buffers in step, then call `export_array`. That call moves each buffer into an `ArrayData` owned
 * by the exported array and restarts the column empty. When the consumer calls the release
 * callback, the blocks go back to the block pool. `export_schema` describes the same tree with
 * Arrow format strings, and the batch functions wrap several top-level columns as one structure.
 */
#include "columns/column.hpp"

#include <limits>
#include <memory>
#include <new>

namespace columns {

namespace {

using brindle::ScalarValue;

// Arrow wants a valid pointer for a buffer even when it holds nothing.
alignas(8) const std::uint64_t kEmptyBlock[2] = {0, 0};

// Offsets are int32, so total bytes of a Utf8/Binary column and element counts of a List's child
// stop here; appends that would pass it return false instead.
constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int32_t>::max();

// A buffer is still null when nothing was ever appended to it, as in an empty batch.
const void* or_empty(const std::uint8_t* p) {
  return p != nullptr ? static_cast<const void*>(p) : static_cast<const void*>(kEmptyBlock);
}

// Owned by an exported array; freed by its release callback, which hands
// the blocks back to the block pool.
struct ArrayData {
  // Slots follow Arrow's buffer order (0 validity, 1 values or offsets, 2 string bytes). `owned`
  // is what release hands back; `buffers` is what Arrow reads and may point at `kEmptyBlock`,
  // which is never owned.
  std::uint8_t* owned[3] = {nullptr, nullptr, nullptr};
  std::size_t owned_capacity[3] = {0, 0, 0};
  const void* buffers[3] = {nullptr, nullptr, nullptr};
  // The child arrays live here so their addresses stay fixed; `child_pointers` is the array that
  // `ArrowArray::children` points into.
  std::unique_ptr<ArrowArray[]> child_arrays;
  std::unique_ptr<ArrowArray*[]> child_pointers;
};

// Children are released first. A child whose release is already null was released or moved by the
// consumer and is skipped. Setting `release` to null marks this array released, as the C data
// interface requires.
void release_array(ArrowArray* array) {
  auto* data = static_cast<ArrayData*>(array->private_data);
  for (std::int64_t i = 0; i < array->n_children; ++i) {
    ArrowArray* child = array->children[i];
    if (child->release != nullptr) child->release(child);
  }
  for (int i = 0; i < 3; ++i) block_pool::give(data->owned[i], data->owned_capacity[i]);
  delete data;
  array->release = nullptr;
}

// `buffers` and `children` point into `data`, so filling `data->buffers` later fills the exported
// array; offset is 0 and there is no dictionary.
ArrayData* start_array(ArrowArray* array, std::int64_t length, std::int64_t null_count,
                       std::int64_t n_buffers, std::size_t n_children) {
  auto* data = new ArrayData;
  if (n_children > 0) {
    data->child_arrays.reset(new ArrowArray[n_children]);
    data->child_pointers.reset(new ArrowArray*[n_children]);
    for (std::size_t i = 0; i < n_children; ++i) {
      data->child_pointers[i] = &data->child_arrays[i];
    }
  }
  *array = ArrowArray{length,
                      null_count,
                      0,
                      n_buffers,
                      static_cast<std::int64_t>(n_children),
                      data->buffers,
                      data->child_pointers.get(),
                      nullptr,
                      release_array,
                      data};
  return data;
}

// The format and name strings are kept here so the `c_str()` pointers handed to Arrow stay valid
// until release.
struct SchemaData {
  std::string format;
  std::string name;
  std::unique_ptr<ArrowSchema[]> child_schemas;
  std::unique_ptr<ArrowSchema*[]> child_pointers;
};

void release_schema(ArrowSchema* schema) {
  auto* data = static_cast<SchemaData*>(schema->private_data);
  for (std::int64_t i = 0; i < schema->n_children; ++i) {
    ArrowSchema* child = schema->children[i];
    if (child->release != nullptr) child->release(child);
  }
  delete data;
  schema->release = nullptr;
}

SchemaData* start_schema(ArrowSchema* schema, std::string format, std::string_view name,
                         std::size_t n_children, std::int64_t flags) {
  auto* data = new SchemaData{std::move(format), std::string(name), nullptr, nullptr};
  if (n_children > 0) {
    data->child_schemas.reset(new ArrowSchema[n_children]);
    data->child_pointers.reset(new ArrowSchema*[n_children]);
    for (std::size_t i = 0; i < n_children; ++i) {
      data->child_pointers[i] = &data->child_schemas[i];
    }
  }
  *schema = ArrowSchema{data->format.c_str(),
                        data->name.c_str(),
                        nullptr,
                        flags,
                        static_cast<std::int64_t>(n_children),
                        data->child_pointers.get(),
                        nullptr,
                        release_schema,
                        data};
  return data;
}

// Arrow format strings; a value outside the enum falls back to "n", the null type.
const char* format_of(ValueType type) {
  switch (type) {
    case ValueType::Int8: return "c";
    case ValueType::Int16: return "s";
    case ValueType::Int32: return "i";
    case ValueType::Int64: return "l";
    case ValueType::UInt8: return "C";
    case ValueType::UInt16: return "S";
    case ValueType::UInt32: return "I";
    case ValueType::UInt64: return "L";
    case ValueType::Float32: return "f";
    case ValueType::Float64: return "g";
    case ValueType::TimestampNs: return "tsn:UTC";
    case ValueType::DurationNs: return "tDn";
  }
  return "n";
}

// The integer a scalar event carries, as its bit pattern; false for floats.
bool integer_bits(const ScalarValue& value, std::uint64_t& bits) {
  // Int keeps its two's complement bits, so narrowing later keeps the low bits: -1 becomes 0xFF in
  // an Int8 column, which reads back as -1.
  switch (value.kind) {
    case ScalarValue::Kind::Int: bits = static_cast<std::uint64_t>(value.i); return true;
    case ScalarValue::Kind::UInt: bits = value.u; return true;
    case ScalarValue::Kind::Bool: bits = value.b ? 1 : 0; return true;
    case ScalarValue::Kind::Float: return false;
  }
  return false;
}

}  // namespace

std::size_t value_width(ValueType type) {
  switch (type) {
    case ValueType::Int8:
    case ValueType::UInt8: return 1;
    case ValueType::Int16:
    case ValueType::UInt16: return 2;
    case ValueType::Int32:
    case ValueType::UInt32:
    case ValueType::Float32: return 4;
    case ValueType::Int64:
    case ValueType::UInt64:
    case ValueType::Float64:
    case ValueType::TimestampNs:
    case ValueType::DurationNs: return 8;
  }
  return 8;
}

// Assigning fresh buffers gives the old blocks to the pool. The leading 0 offset keeps
// `offsets[length]` equal to the end of the last element.
void Column::start() {
  length = 0;
  null_count = 0;
  has_validity = false;
  validity = BitBuffer();
  values = Buffer();
  bits = BitBuffer();
  offsets = Buffer();
  if (kind == ColumnKind::Utf8 || kind == ColumnKind::Binary || kind == ColumnKind::List) {
    offsets.push<std::int32_t>(0);
  }
  for (Column& child : children) child.start();
}

// Validity is made only at the first null; the `length` elements before it were all valid, so a
// run of ones fills them before the null's own bit is pushed.
void Column::first_null() {
  has_validity = true;
  validity.push_run(true, length);
}

// Each kind appends a placeholder so its buffers stay in step with `length`; an offset kind
// repeats its last offset, an empty element.
void Column::append_null() {
  if (!has_validity) first_null();
  validity.push(false);
  ++null_count;
  switch (kind) {
    case ColumnKind::Fixed: values.append_zeros(value_width(type)); break;
    case ColumnKind::Bool: bits.push(false); break;
    case ColumnKind::Utf8:
    // With offsets [0, 3, 7] and length 2, this pushes 7.
    case ColumnKind::Binary: offsets.push<std::int32_t>(offsets.at<std::int32_t>(length)); break;
    case ColumnKind::List: offsets.push<std::int32_t>(offsets.at<std::int32_t>(length)); break;
    case ColumnKind::Struct:
      for (Column& child : children) {
        // A member already filled for this element (a failure mid-element)
        // is cut back first, so the children stay aligned.
        if (child.length > length) child.truncate(length);
        child.append_null();
      }
      break;
  }
  ++length;
}

// `null_count` drops by the zeros past `n` before the bitmap is cut. Example: Utf8 offsets [0, 3,
// 7] cut to n = 1 keeps 3 value bytes and two offsets.
void Column::truncate(std::int64_t n) {
  if (n > length) n = length;
  if (has_validity) {
    null_count -= validity.count_zeros_from(n);
    validity.truncate(n);
  }
  switch (kind) {
    case ColumnKind::Fixed:
      values.shrink_to(static_cast<std::size_t>(n) * value_width(type));
      break;
    case ColumnKind::Bool: bits.truncate(n); break;
    case ColumnKind::Utf8:
    case ColumnKind::Binary:
      values.shrink_to(static_cast<std::size_t>(offsets.at<std::int32_t>(n)));
      offsets.shrink_to(static_cast<std::size_t>(n + 1) * sizeof(std::int32_t));
      break;
    // Cutting the child to `offsets[n]` also drops any child elements past the last recorded
    // offset.
    case ColumnKind::List:
      // Elements of an unfinished list element lie past offsets[length].
      children[0].truncate(offsets.at<std::int32_t>(n));
      offsets.shrink_to(static_cast<std::size_t>(n + 1) * sizeof(std::int32_t));
      break;
    case ColumnKind::Struct:
      for (Column& child : children) child.truncate(n);
      break;
  }
  length = n;
}

// Bool takes only Bool; float columns take only Float; integer columns take Int, UInt or Bool,
// stored as the low bits for their width with no range check; timestamps and durations refuse
// scalars.
bool Column::append_scalar(ScalarValue value) {
  if (kind == ColumnKind::Bool) {
    if (value.kind != ScalarValue::Kind::Bool) return false;
    bits.push(value.b);
    mark_valid();
    return true;
  }
  if (kind != ColumnKind::Fixed) return false;
  std::uint64_t u = 0;
  switch (type) {
    case ValueType::Float32:
      if (value.kind != ScalarValue::Kind::Float) return false;
      values.push(static_cast<float>(value.f));  // widened from float32: exact
      break;
    case ValueType::Float64:
      if (value.kind != ScalarValue::Kind::Float) return false;
      values.push(value.f);
      break;
    case ValueType::Int8:
    case ValueType::UInt8:
      if (!integer_bits(value, u)) return false;
      values.push(static_cast<std::uint8_t>(u));
      break;
    case ValueType::Int16:
    case ValueType::UInt16:
      if (!integer_bits(value, u)) return false;
      values.push(static_cast<std::uint16_t>(u));
      break;
    case ValueType::Int32:
    case ValueType::UInt32:
      if (!integer_bits(value, u)) return false;
      values.push(static_cast<std::uint32_t>(u));
      break;
    case ValueType::Int64:
    case ValueType::UInt64:
      if (!integer_bits(value, u)) return false;
      values.push(u);
      break;
    case ValueType::TimestampNs:
    case ValueType::DurationNs: return false;
  }
  mark_valid();
  return true;
}

// Nanoseconds as sec * 1e9 + nsec: sec 2, nsec 5 gives 2000000005.
void Column::append_time_value(std::int64_t sec, std::int64_t nsec) {
  values.push<std::int64_t>(sec * 1'000'000'000 + nsec);
  mark_valid();
}

// A direct timestamp or duration column takes the combined value; a structure of two UInt32
// members takes sec and nsec apart, and the parent is marked valid after both children so all
// three lengths match.
bool Column::append_time(std::uint32_t sec, std::uint32_t nsec) {
  if (kind == ColumnKind::Fixed &&
      (type == ValueType::TimestampNs || type == ValueType::DurationNs) && !assembled_time) {
    append_time_value(sec, nsec);
    return true;
  }
  if (kind == ColumnKind::Struct && children.size() == 2 && children[0].type == ValueType::UInt32 &&
      children[1].type == ValueType::UInt32) {
    children[0].values.push(sec);
    children[0].mark_valid();
    children[1].values.push(nsec);
    children[1].mark_valid();
    mark_valid();
    return true;
  }
  return false;
}

// `end` is absolute, the byte or child element count where this element ends; it is refused before
// anything is pushed, so a failure leaves the column unchanged.
bool Column::push_offset(std::size_t end) {
  if (end > static_cast<std::size_t>(kMaxOffset)) [[unlikely]] return false;
  offsets.push(static_cast<std::int32_t>(end));
  mark_valid();
  return true;
}

// The size check comes before the copy, so a refused string leaves `values` as it was.
bool Column::append_bytes(std::string_view data) {
  if (values.size() + data.size() > static_cast<std::size_t>(kMaxOffset)) [[unlikely]] {
    return false;
  }
  values.append(data.data(), data.size());
  return push_offset(values.size());
}

// Copies a whole list element in one step: `n` is the number of whole values, so 10 bytes of a
// 4-byte kind give 2 elements and 8 copied bytes. The child's bitmap is extended only if the child
// already has one.
bool Column::append_block(brindle::NumericKind kind_of_block, brindle::ByteView data) {
  if (kind != ColumnKind::List || !has_block_kind || block_kind != kind_of_block) return false;
  Column& child = children[0];
  const std::size_t width = brindle::numeric_size(kind_of_block);
  const auto n = static_cast<std::int64_t>(data.size() / width);
  if (child.length + n > kMaxOffset) [[unlikely]] return false;
  child.values.append(data.data(), static_cast<std::size_t>(n) * width);
  if (child.has_validity) child.validity.push_run(true, n);
  child.length += n;
  return push_offset(static_cast<std::size_t>(child.length));
}

// The end offset is the child's length once the element's values were appended.
bool Column::close_list() {
  return push_offset(static_cast<std::size_t>(children[0].length));
}

// The offset is pushed before the elements arrive: child length 5 and count 3 push 8.
// `push_offset` checks the sum too.
bool Column::open_list(std::uint64_t count) {
  if (count > static_cast<std::uint64_t>(kMaxOffset)) [[unlikely]] return false;
  return push_offset(static_cast<std::size_t>(children[0].length) + static_cast<std::size_t>(count));
}

// Bits count in whole bytes only and the validity bitmap is left out, so this is a lower bound.
std::size_t Column::buffered_bytes() const {
  std::size_t total = values.size() + offsets.size() + static_cast<std::size_t>(bits.size() / 8);
  for (const Column& child : children) total += child.buffered_bytes();
  return total;
}

// Utf8/Binary have three buffers, Struct only validity, the rest two. The bitmap is handed over
// only when nulls exist; otherwise buffer 0 stays null, which Arrow reads as all valid.
void Column::export_array(ArrowArray* array) {
  const std::int64_t nulls = has_validity ? null_count : 0;
  std::int64_t n_buffers = 2;
  if (kind == ColumnKind::Utf8 || kind == ColumnKind::Binary) n_buffers = 3;
  if (kind == ColumnKind::Struct) n_buffers = 1;
  ArrayData* data = start_array(array, length, nulls, n_buffers, children.size());
  if (nulls > 0) {
    data->owned[0] = validity.release(data->owned_capacity[0]);
    data->buffers[0] = data->owned[0];
  }
  switch (kind) {
    case ColumnKind::Fixed:
      data->owned[1] = values.release(data->owned_capacity[1]);
      data->buffers[1] = or_empty(data->owned[1]);
      break;
    case ColumnKind::Bool:
      data->owned[1] = bits.release(data->owned_capacity[1]);
      data->buffers[1] = or_empty(data->owned[1]);
      break;
    case ColumnKind::Utf8:
    case ColumnKind::Binary:
      data->owned[1] = offsets.release(data->owned_capacity[1]);
      // After `start()` the offsets hold at least the leading zero, so no empty-block substitute
      // is needed here.
      data->buffers[1] = data->owned[1];
      data->owned[2] = values.release(data->owned_capacity[2]);
      data->buffers[2] = or_empty(data->owned[2]);
      break;
    case ColumnKind::List:
      data->owned[1] = offsets.release(data->owned_capacity[1]);
      data->buffers[1] = data->owned[1];
      break;
    case ColumnKind::Struct: break;
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    children[i].export_array(&data->child_arrays[i]);
  }
  // Released buffers are already empty; a bitmap that was not exported, because its nulls were all
  // truncated away, goes back to the pool here.
  start();
}

// Every field is marked nullable; children take their names from `key`.
void Column::export_schema(ArrowSchema* schema, std::string_view field_name) const {
  std::string format;
  switch (kind) {
    case ColumnKind::Fixed: format = format_of(type); break;
    case ColumnKind::Bool: format = "b"; break;
    case ColumnKind::Utf8: format = "u"; break;
    case ColumnKind::Binary: format = "z"; break;
    case ColumnKind::List: format = "+l"; break;
    case ColumnKind::Struct: format = "+s"; break;
  }
  SchemaData* data =
      start_schema(schema, std::move(format), field_name, children.size(), ARROW_FLAG_NULLABLE);
  for (std::size_t i = 0; i < children.size(); ++i) {
    children[i].export_schema(&data->child_schemas[i], children[i].key);
  }
}

// The root has no validity and no nulls. `length` comes from the caller and is not checked against
// the columns, each of which is exported and restarted.
void export_batch(std::vector<Column*>& columns, std::int64_t length, ArrowArray* array) {
  ArrayData* data = start_array(array, length, 0, 1, columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    columns[i]->export_array(&data->child_arrays[i]);
  }
}

// `names[i]` names `columns[i]`; the root structure is unnamed and not nullable.
void export_batch_schema(const std::vector<const Column*>& columns,
                         const std::vector<std::string>& names, ArrowSchema* schema) {
  SchemaData* data = start_schema(schema, "+s", "", columns.size(), 0);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    columns[i]->export_schema(&data->child_schemas[i], names[i]);
  }
}

}  // namespace columns
