// Columns filled by a decode plan (brindle/decode/plan/run.hpp) instead of
// by decode events: the plan addresses each member by field id, and the
// column tree knows, per structure column, which child holds which field.
// It appends what ColumnSink appends for the same message, with neither
// names compared nor a stack of frames kept.
//
// A plan covers only messages whose every member is present (no optional
// members, no unions), so a structure's columns all get a value: its
// validity is marked when it opens, and a list's end offset is known when
// it opens. A run that stops leaves a partial row, which the caller cuts
// back before the walker decodes the message.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "brindle/decode/schema/model.hpp"
#include "columns/column.hpp"

namespace columns {

class ColumnPlanBuilder {
 public:
  using Obj = Column*;
  struct Member {
    Column* parent;
    std::uint32_t key;  // field id
  };
  struct Item {
    Column* list;
    std::size_t index;
  };

  // `root` holds the message's members (its schema structure set);
  // `schema` numbers the fields the plan addresses.
  ColumnPlanBuilder(Column& root, const brindle::Schema& schema) : root_(root), schema_(schema) {}

  template <class P>
  bool f64(const P& at, double v) {
    return scalar(at, brindle::ScalarValue::from_float(v));
  }
  template <class P>
  bool i64(const P& at, std::int64_t v) {
    return scalar(at, brindle::ScalarValue::from_int(v));
  }
  template <class P>
  bool u64(const P& at, std::uint64_t v) {
    return scalar(at, brindle::ScalarValue::from_uint(v));
  }
  template <class P>
  bool boolean(const P& at, bool v) {
    return scalar(at, brindle::ScalarValue::from_bool(v));
  }
  template <class P>
  bool time(const P& at, std::uint32_t sec, std::uint32_t nsec) {
    Column* c = target(at);
    return c != nullptr && c->append_time(sec, nsec);
  }
  template <class P>
  bool text(const P& at, std::string_view utf8) {
    Column* c = target(at);
    return c != nullptr && c->kind == ColumnKind::Utf8 && c->append_bytes(utf8);
  }
  template <class P>
  bool bytes(const P& at, brindle::ByteView data) {
    Column* c = target(at);
    return c != nullptr && c->kind == ColumnKind::Binary && c->append_bytes(brindle::as_text(data));
  }
  template <class P>
  bool numeric(const P& at, brindle::NumericKind kind, brindle::ByteView data) {
    Column* c = target(at);
    return c != nullptr && c->append_block(kind, data);
  }
  Column* open_root(std::uint32_t) { return &root_; }
  template <class P>
  Column* open_struct(const P& at, std::uint32_t) {
    Column* c = target(at);
    if (c == nullptr) return nullptr;
    if (c->kind == ColumnKind::Struct) {
      c->mark_valid();
      return c;
    }
    // A {sec, nanosec} structure kept as one timestamp: its two parts
    // arrive as members of it.
    if (c->assembled_time) {
      c->pending_parts = 0;
      return c;
    }
    return nullptr;
  }
  template <class P>
  Column* open_list(const P& at, std::uint64_t count) {
    Column* c = target(at);
    if (c == nullptr || c->kind != ColumnKind::List || c->has_block_kind || !c->open_list(count)) return nullptr;
    return c;
  }

 private:
  Column* target(const Member& at) const {
    Column& parent = *at.parent;
    if (parent.assembled_time) return &parent;  // resolved by scalar()
    const std::uint32_t i = at.key - schema_.structs[parent.schema_struct].first_field;
    if (i >= parent.child_of_field.size()) [[unlikely]] return nullptr;
    const std::int32_t child = parent.child_of_field[i];
    return child < 0 ? nullptr : &parent.children[static_cast<std::size_t>(child)];
  }
  static Column* target(const Item& at) { return &at.list->children[0]; }

  template <class P>
  bool scalar(const P& at, brindle::ScalarValue v) {
    Column* c = target(at);
    if (c == nullptr) return false;
    if constexpr (std::is_same_v<P, Member>) {
      if (c->assembled_time) [[unlikely]] return time_part(*c, at, v);
    }
    return c->append_scalar(v);
  }

  // One part of an assembled time: the seconds come first in its structure,
  // then the nanoseconds; the value is appended once both are in.
  bool time_part(Column& c, const Member& at, brindle::ScalarValue v) {
    const std::int64_t x = v.kind == brindle::ScalarValue::Kind::Int ? v.i : static_cast<std::int64_t>(v.u);
    const std::uint32_t part = at.key - schema_.structs[c.schema_struct].first_field;
    if (part == 0) {
      c.pending_sec = x;
      c.pending_parts |= 1;
    } else {
      c.pending_nsec = x;
      c.pending_parts |= 2;
    }
    if (c.pending_parts == 3) c.append_time_value(c.pending_sec, c.pending_nsec);
    return true;
  }

  Column& root_;
  const brindle::Schema& schema_;
};

}  // namespace columns
