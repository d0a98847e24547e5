/*
 * Builds the column tree of a schema's root structure by walking its layouts recursively. Each
 * member becomes a column whose kind follows its element type and array dimensions, and a nested
 * structure becomes a Struct column with its members as children. A field selection drops members
 * by path. Each structure column records in child_of_field which child holds each schema field.
 * Recursion through a structure already being expanded, or more than kMaxColumns columns, fails
 * with the first error text kept. With the timestamps option, time types and {sec, nanosec}
 * structures become single nanosecond columns.
 */
#include "columns/plan.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace columns {

namespace {

using brindle::ElemType;
using brindle::FieldLayout;
using brindle::PrimKind;
using brindle::StructLayout;

// element sends Bool, String and WString elsewhere before calling this. Any kind not listed here
// yields Float64.
ValueType value_type(PrimKind prim) {
  switch (prim) {
    case PrimKind::Int8: return ValueType::Int8;
    case PrimKind::Int16: return ValueType::Int16;
    case PrimKind::Int32: return ValueType::Int32;
    case PrimKind::Int64: return ValueType::Int64;
    case PrimKind::UInt8: return ValueType::UInt8;
    case PrimKind::UInt16: return ValueType::UInt16;
    case PrimKind::UInt32: return ValueType::UInt32;
    case PrimKind::UInt64: return ValueType::UInt64;
    case PrimKind::Float32: return ValueType::Float32;
    default: return ValueType::Float64;
  }
}

ValueType value_type(brindle::NumericKind kind) {
  switch (kind) {
    case brindle::NumericKind::Int8: return ValueType::Int8;
    case brindle::NumericKind::Int16: return ValueType::Int16;
    case brindle::NumericKind::UInt16: return ValueType::UInt16;
    case brindle::NumericKind::Int32: return ValueType::Int32;
    case brindle::NumericKind::UInt32: return ValueType::UInt32;
    case brindle::NumericKind::Int64: return ValueType::Int64;
    case brindle::NumericKind::UInt64: return ValueType::UInt64;
    case brindle::NumericKind::Float32: return ValueType::Float32;
    case brindle::NumericKind::Float64: return ValueType::Float64;
  }
  // Reached only for a value outside the listed enumerators.
  return ValueType::Float64;
}

Column fixed(ValueType type, std::string_view name) {
  Column c;
  c.kind = ColumnKind::Fixed;
  c.type = type;
  c.name = name;
  // Numeric list items are looked up by key, so the key is set along with the name.
  c.key = name;
  return c;
}

// True only for a plain member that is not optional, not an array, and is one of two primitive
// kinds. Passing the same kind twice tests for exactly that kind.
bool is_single(const FieldLayout& f, PrimKind a, PrimKind b) {
  return f.dims.empty() && !f.optional && f.elem.is_primitive() &&
         (f.elem.prim == a || f.elem.prim == b);
}

class Planner {
 public:
  Planner(const brindle::Schema& schema, const brindle::FieldSelection* selection,
          PlanOptions options)
      : schema_(schema), selection_(selection), options_(options) {}

  std::expected<Column, std::string> root() {
    Column root;
    root.kind = ColumnKind::Struct;
    // The root index is checked before members indexes structs with it.
    if (schema_.structs.empty() || schema_.root >= schema_.structs.size()) {
      return std::unexpected("the schema has no root type");
    }
    if (!members(schema_.root, "", root)) return std::unexpected(error_);
    return root;
  }

 private:
  bool wanted(std::string_view path) const {
    return selection_ == nullptr || selection_->wants(path);
  }

  bool fail(std::string text) {
    // Nested failures return false up to root, which reports the text recorded first.
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool count() {
    // Every column that array and element make counts, across the whole tree. A structure reused
    // in many fields counts once per use: a 10-member structure in 1000 fields adds over 10,000.
    if (++columns_ > kMaxColumns) {
      return fail("the message type has more than " + std::to_string(kMaxColumns) +
                  " columns");
    }
    return true;
  }

  // The members of structure `index` below `prefix`, as children of `out`.
  bool members(std::size_t index, std::string_view prefix, Column& out) {
    // open_ holds only the structures on the current path. A type used twice side by side is
    // allowed; only a cycle fails.
    if (std::find(open_.begin(), open_.end(), index) != open_.end()) {
      return fail("recursive types have no fixed columns");
    }
    open_.push_back(index);
    const StructLayout& layout = schema_.structs[index];
    out.schema_struct = static_cast<std::uint32_t>(index);
    // -1 marks a field with no column, which is either unreadable or not selected.
    out.child_of_field.assign(layout.fields.size(), -1);
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const FieldLayout& f = layout.fields[i];
      // A member without a reading has no column: a positional structure
      // holding it fails to decode (the row says why), a member list passes
      // it over.
      if (f.elem.is_unreadable()) continue;
      const std::string path = brindle::join_path(prefix, f.name);
      // A union's discriminator is delivered whatever the selection says.
      const bool discriminator = layout.is_union && i == 0;
      if (!discriminator && !wanted(path)) continue;
      Column c;
      c.name = f.name;
      c.key = brindle::value_key(f.name);
      const bool ok = f.dims.empty() ? element(f.elem, f.type_name, path, c) : array(f, 0, path, c);
      if (!ok) return false;
      // The index is taken before the push, so it is the child's position.
      out.child_of_field[i] = static_cast<std::int32_t>(out.children.size());
      out.children.push_back(std::move(c));
    }
    open_.pop_back();
    return true;
  }

  // Array level `k` of `f`: uint8 rows become binary, numeric rows lists
  // filled by whole blocks, anything else a list of elements.
  bool array(const FieldLayout& f, std::size_t k, const std::string& path, Column& c) {
    if (!count()) return false;
    // last is true at the innermost dimension: for uint8[3][4], k=0 makes an outer List and k=1 a
    // Binary item.
    const bool last = k + 1 == f.dims.size();
    // Enumerations arrive as 32-bit values whatever their holder.
    const ElemType elem = as_delivered(f.elem);
    if (last && elem.is_primitive()) {
      if (elem.prim == PrimKind::UInt8) {
        c.kind = ColumnKind::Binary;
        return true;
      }
      // Primitives with no numeric kind (such as bool or string) take the general list path below.
      if (const auto kind = brindle::numeric_kind(elem.prim)) {
        c.kind = ColumnKind::List;
        c.has_block_kind = true;
        c.block_kind = *kind;
        c.children.push_back(fixed(value_type(*kind), "item"));
        return true;
      }
    }
    c.kind = ColumnKind::List;
    Column item;
    item.key = "item";
    // Inner dimensions reuse the member's path, so all array levels share the member's selection.
    const bool ok = last ? element(elem, f.type_name, path, item) : array(f, k + 1, path, item);
    if (!ok) return false;
    c.children.push_back(std::move(item));
    return true;
  }

  // An enumeration whose holder depends on the encoding is delivered as an
  // Int32 value.
  static ElemType as_delivered(ElemType elem) {
    if (elem.xcdr1_wide) elem = ElemType::enumeration();
    return elem;
  }

  // One value of type `elem` (a single member or an array element).
  bool element(ElemType elem, std::string_view type_name, const std::string& path, Column& c) {
    if (!count()) return false;
    elem = as_delivered(elem);
    switch (elem.tag) {
      case ElemType::Tag::Unreadable: return fail("a member has no reading");
      case ElemType::Tag::Time:
      case ElemType::Tag::Duration:
        if (options_.timestamps) {
          c.kind = ColumnKind::Fixed;
          c.type = elem.tag == ElemType::Tag::Time ? ValueType::TimestampNs : ValueType::DurationNs;
        } else {
          c.kind = ColumnKind::Struct;
          c.children.push_back(fixed(ValueType::UInt32, "sec"));
          c.children.push_back(fixed(ValueType::UInt32, "nanosec"));
        }
        return true;
      case ElemType::Tag::Struct:
        // When the structure does not have the time shape, or a part is not selected, it falls
        // through to an ordinary Struct column.
        if (options_.timestamps && assemble_time(elem.index, type_name, path, c)) return true;
        c.kind = ColumnKind::Struct;
        return members(elem.index, path, c);
      case ElemType::Tag::Primitive: break;
    }
    switch (elem.prim) {
      case PrimKind::Bool: c.kind = ColumnKind::Bool; return true;
      case PrimKind::String: c.kind = ColumnKind::Utf8; return true;
      // Wide strings are only ever handed over raw.
      case PrimKind::WString: c.kind = ColumnKind::Binary; return true;
      default:
        c.kind = ColumnKind::Fixed;
        c.type = value_type(elem.prim);
        return true;
    }
  }

  // A structure of exactly {sec, nanosec} (or {sec, nsec}) as one
  // timestamp column, when both members are wanted. A type named like a
  // duration becomes a duration.
  bool assemble_time(std::size_t index, std::string_view type_name, const std::string& path,
                     Column& c) {
    const StructLayout& layout = schema_.structs[index];
    // Exactly two members in this order: sec as int32 or uint32, then nanosec or nsec as uint32.
    if (layout.is_union || layout.fields.size() != 2) return false;
    const FieldLayout& sec = layout.fields[0];
    const FieldLayout& nsec = layout.fields[1];
    if (sec.name != "sec" || !is_single(sec, PrimKind::Int32, PrimKind::UInt32)) return false;
    if ((nsec.name != "nanosec" && nsec.name != "nsec") ||
        !is_single(nsec, PrimKind::UInt32, PrimKind::UInt32)) {
      return false;
    }
    // If the selection drops either part, the structure stays a Struct, so the kept part has its
    // own column.
    if (!wanted(brindle::join_path(path, sec.name)) || !wanted(brindle::join_path(path, nsec.name))) {
      return false;
    }
    c.kind = ColumnKind::Fixed;
    // Any type name containing "Duration" yields a duration; every other name yields a timestamp.
    c.type = type_name.find("Duration") != std::string_view::npos ? ValueType::DurationNs
                                                                  : ValueType::TimestampNs;
    c.assembled_time = true;
    c.schema_struct = static_cast<std::uint32_t>(index);
    // The part names are stored for ColumnSink, which matches incoming members against them.
    c.time_names[0] = sec.name;
    c.time_names[1] = nsec.name;
    return true;
  }

  const brindle::Schema& schema_;
  const brindle::FieldSelection* selection_;
  PlanOptions options_;
  std::vector<std::size_t> open_;  // structures being expanded, for recursion
  std::size_t columns_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Column, std::string> plan_columns(const brindle::Schema& schema,
                                                const brindle::FieldSelection* selection,
                                                PlanOptions options) {
  return Planner(schema, selection, options).root();
}

}  // namespace columns
