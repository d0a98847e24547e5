/*
 * Reports a libprotobuf message as sink events by reading it through reflection, steered by the
 * layout's per-structure op tables. walk_protobuf builds one Walker per call, and root walks
 * structure 0. From there, members recurses through single and repeated into nested messages and
 * map entries. Every level shares one PathBuffer, pushed with a field's segment before its events
 * and cut back afterwards, and one work budget scaled to the payload size. Passing the budget
 * stops every loop, yet opened structures, sequences and maps are still closed, and root turns the
 * overrun into a decode error.
 */
#include "brindle/decode/wire/protobuf_walk.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>

#include <string>

#include "brindle/decode/wire/path_buffer.hpp"
#include "brindle/decode/wire/walk_limits.hpp"
#include "brindle/text.hpp"

namespace brindle {

namespace {

namespace pb = google::protobuf;
using Kind = ProtobufOp::Kind;

class Walker {
 public:
  // The sink's capabilities are asked once, here; projection counts only for a sink that
  // materializes. Example: a 100-byte payload may spend (100 + kEmptyElementMargin) * 64 units.
  Walker(const ProtobufLayout& layout, std::uint64_t payload_size, DecodeSink& sink)
      : layout_(layout),
        sink_(sink),
        output_(sink.wants_output()),
        materialized_(sink.wants_materialized()),
        projecting_(materialized_ && sink.projecting()),
        budget_((payload_size + kEmptyElementMargin) * kProtobufUnitsPerByte),
        payload_size_(payload_size) {}

  // The walk itself cannot fail. An overrun is noticed only afterwards, so the sink may already
  // hold part of the message.
  Result<void> root(const pb::Message& message) {
    members(message, 0);
    if (over_budget_) {
      return fail_decode(cat("the message delivers more than ", budget_, " values for its ",
                             payload_size_, " bytes"));
    }
    return {};
  }

 private:
  // Charges `units` of work; false (for good) once the bound is passed, and
  // the walk then only closes what it opened.
  bool spend(std::uint64_t units) {
    if (over_budget_) return false;
    // Written as a subtraction so nothing can overflow, since spent_ never exceeds budget_. With a
    // budget of 100 and 95 spent, 6 units fail and 5 pass.
    if (units > budget_ - spent_) {
      over_budget_ = true;
      return false;
    }
    spent_ += units;
    return true;
  }

  void members(const pb::Message& m, std::uint32_t s) {
    const std::vector<FieldLayout>& fields = layout_.schema.structs[s].fields;
    const std::vector<ProtobufOp>& ops = layout_.ops[s];
    // One unit per field plus one for the structure, charged before any event, so even an empty
    // nested message costs. ops[s] and fields are read by the same index.
    if (!spend(fields.size() + 1)) return;
    const pb::Reflection* r = m.GetReflection();
    const std::size_t mark = path_.size();
    for (std::size_t i = 0; i < ops.size() && !over_budget_; ++i) {
      const ProtobufOp& op = ops[i];
      const std::string& name = fields[i].name;
      // Paths always start at the buffer's beginning (base 0), so a nested field reads as
      // outer.inner. Truncating to mark restores the parent's path for the next field.
      path_.push(0, name);
      if (projecting_ && !sink_.wants_field(path_.from(0))) {
        path_.truncate(mark);
        continue;
      }
      // A sink that does not materialize gets nothing at all from repeated fields and maps, not
      // even their count.
      if (op.map || op.repeated) {
        if (materialized_) repeated(m, r, op, name);
      } else if (!op.presence || r->HasField(m, op.field)) {
        single(m, r, op, name);
      }
      path_.truncate(mark);
    }
  }

  void single(const pb::Message& m, const pb::Reflection* r, const ProtobufOp& op,
              const std::string& name) {
    const pb::FieldDescriptor* f = op.field;
    const std::string_view path = path_.from(0);
    ScalarValue v;
    switch (op.kind) {
      case Kind::Bool: v = ScalarValue::from_bool(r->GetBool(m, f)); break;
      case Kind::Int32: v = ScalarValue::from_int(r->GetInt32(m, f)); break;
      case Kind::Int64: v = ScalarValue::from_int(r->GetInt64(m, f)); break;
      case Kind::UInt32: v = ScalarValue::from_uint(r->GetUInt32(m, f)); break;
      case Kind::UInt64: v = ScalarValue::from_uint(r->GetUInt64(m, f)); break;
      case Kind::Float: v = ScalarValue::from_float(r->GetFloat(m, f)); break;
      case Kind::Double: v = ScalarValue::from_float(r->GetDouble(m, f)); break;
      case Kind::Enum: v = ScalarValue::from_int(r->GetEnumValue(m, f)); break;
      case Kind::String:
        if (materialized_) sink_.string(path, name, r->GetStringReference(m, f, &scratch_));
        return;
      case Kind::Bytes:
        if (materialized_) sink_.bytes(path, name, as_bytes(r->GetStringReference(m, f, &scratch_)));
        return;
      // A nested message opens its structure even for a sink that takes no output, so structure
      // events stay balanced. Its fields are pushed below this field's segment.
      case Kind::Message:
        sink_.begin_struct(name);
        members(r->GetMessage(m, f), op.target);
        sink_.end_struct();
        return;
    }
    if (output_) sink_.scalar(path, name, v);
  }

  template <class T>
  void block(const pb::Message& m, const pb::Reflection* r, const ProtobufOp& op,
             const std::string& name, NumericKind kind) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The one accessor that hands out the elements as the contiguous block
    // they are stored in; the reference type it would have us use goes
    // element by element.
    const pb::RepeatedField<T>& values = r->GetRepeatedField<T>(m, op.field);
#pragma GCC diagnostic pop
    // The block is the field's elements as they lie in memory, in host byte order: three int64
    // elements give 24 bytes.
    const auto* data = reinterpret_cast<const std::uint8_t*>(values.data());
    sink_.numeric_array(path_.from(0), name, kind,
                        ByteView(data, static_cast<std::size_t>(values.size()) * sizeof(T)));
  }

  void repeated(const pb::Message& m, const pb::Reflection* r, const ProtobufOp& op,
                const std::string& name) {
    const pb::FieldDescriptor* f = op.field;
    const int n = r->FieldSize(m, f);
    // One unit per element, charged before the count is announced, so an overrun emits no
    // begin_seq or begin_map.
    if (!spend(static_cast<std::uint64_t>(n))) return;
    const auto count = static_cast<std::uint64_t>(n);
    if (op.map) {
      sink_.begin_map(name, count);
      // Entries are walked as bare member lists with no begin_struct around them, so each entry's
      // key and value events follow one another inside the map.
      for (int j = 0; j < n && !over_budget_; ++j) members(r->GetRepeatedMessage(m, f, j), op.target);
      sink_.end_map();
      return;
    }
    switch (op.kind) {
      case Kind::Int32: return block<std::int32_t>(m, r, op, name, NumericKind::Int32);
      // Enumerations are stored as their 32-bit numbers.
      case Kind::Enum: return block<std::int32_t>(m, r, op, name, NumericKind::Int32);
      case Kind::Int64: return block<std::int64_t>(m, r, op, name, NumericKind::Int64);
      case Kind::UInt32: return block<std::uint32_t>(m, r, op, name, NumericKind::UInt32);
      case Kind::UInt64: return block<std::uint64_t>(m, r, op, name, NumericKind::UInt64);
      case Kind::Float: return block<float>(m, r, op, name, NumericKind::Float32);
      case Kind::Double: return block<double>(m, r, op, name, NumericKind::Float64);
      default: break;
    }
    sink_.begin_seq(name, count);
    // An early stop on overrun still reaches end_seq, keeping the sink's nesting balanced.
    for (int j = 0; j < n && !over_budget_; ++j) {
      switch (op.kind) {
        case Kind::Bool: sink_.scalar({}, {}, ScalarValue::from_bool(r->GetRepeatedBool(m, f, j))); break;
        case Kind::String: sink_.string({}, {}, r->GetRepeatedStringReference(m, f, j, &scratch_)); break;
        case Kind::Bytes:
          sink_.bytes({}, {}, as_bytes(r->GetRepeatedStringReference(m, f, j, &scratch_)));
          break;
        default:
          sink_.begin_struct({});
          members(r->GetRepeatedMessage(m, f, j), op.target);
          sink_.end_struct();
          break;
      }
    }
    sink_.end_seq();
  }

  const ProtobufLayout& layout_;
  DecodeSink& sink_;
  const bool output_;
  const bool materialized_;
  const bool projecting_;
  const std::uint64_t budget_;
  const std::uint64_t payload_size_;
  std::uint64_t spent_ = 0;
  bool over_budget_ = false;
  PathBuffer path_;
  std::string scratch_;  // for string fields stored in another form (never, for dynamic messages)
};

}  // namespace

Result<void> walk_protobuf(const ProtobufLayout& layout, const pb::Message& message,
                           std::uint64_t payload_size, DecodeSink& sink) {
  return Walker(layout, payload_size, sink).root(message);
}

}  // namespace brindle
