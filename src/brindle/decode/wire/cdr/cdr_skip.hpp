// The skip walk: moves a cursor past a value exactly as far as decoding it
// would, without events and without allocating. It serves unwanted members
// of a field selection, the arrays, strings and unions the statistics walk
// does not collect, and extensible bodies a sink does not want. XCDR2 bodies
// that carry a DHEADER are jumped over by its length, unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "brindle/decode/schema/model.hpp"
#include "brindle/decode/wire/cdr/cdr_cursor.hpp"
#include "brindle/decode/wire/walk_limits.hpp"
#include "brindle/error.hpp"

namespace brindle::cdr {

// What every walk over one payload shares: the schema, the XCDR2 flag, the
// current depth and the first error.
struct WalkState {
  const Schema& schema;
  bool xcdr2 = false;
  // The walk delivers values: a value it cannot measure is then an error,
  // not something to step over at the risk of misreading what follows.
  bool materializing = false;
  unsigned depth = 0;
  DecodeError error{DecodeError::Kind::Decode, {}};
  FreeWork free{0};  // the walker sets it from the payload's size

  // Record an error and return false, so callers can `return state.fail(...)`.
  bool fail(DecodeError e) {
    error = std::move(e);
    return false;
  }
  bool fail_cursor(const CdrCursor& cur) { return fail(cur.error()); }
  bool fail_depth();
  bool fail_count(std::uint64_t count, std::size_t remaining);
  // Charges a structure or element that started at `before` on `cur` when it
  // took no bytes (FreeWork); false, with the error set, once the budget is
  // spent.
  [[nodiscard]] bool charge_if_free(const CdrCursor& cur, std::size_t before,
                                    std::uint64_t units) {
    if (cur.position() != before || free.spend(units)) [[likely]] return true;
    return fail_count(free.spent(), cur.remaining());
  }
};

// Counts one level of nesting for the lifetime of a scope.
class DepthScope {
 public:
  explicit DepthScope(WalkState& state) : state_(state) { ++state_.depth; }
  ~DepthScope() { --state_.depth; }
  bool too_deep() const { return state_.depth > kMaxDepth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  WalkState& state_;
};

// Whether the collection that starts at `dims[k]` is preceded by a DHEADER
// in XCDR2: a sequence level, or a run of consecutive fixed levels (one
// multi-dimensional array), whose elements are not primitive: a structure, a
// union, a string, an enumeration, or a further collection.
bool collection_has_dheader(std::span<const ArrayDim> dims, std::size_t k, ElemType elem);

// Whether the dimension after `dims[k]` belongs to the same multi-dimensional
// array (and so to the same DHEADER).
inline bool continues_array_run(std::span<const ArrayDim> dims, std::size_t k) {
  return !dims[k].dynamic && k + 1 < dims.size() && !dims[k + 1].dynamic;
}

[[nodiscard]] bool skip_string(WalkState& state, CdrCursor& cur);
// A member's value, by its shape and element type.
[[nodiscard]] bool skip_value(WalkState& state, const FieldLayout& field, CdrCursor& cur);
// One scalar of `elem` (the single-value half of skip_value).
[[nodiscard]] bool skip_scalar(WalkState& state, ElemType elem, CdrCursor& cur);
// One structure value, framed by its extensibility.
[[nodiscard]] bool skip_struct(WalkState& state, std::size_t index, CdrCursor& cur);
// Array levels `dims[k..]`; `in_array_run` is set for inner levels of a
// multi-dimensional fixed array, whose DHEADER (if any) was already read.
[[nodiscard]] bool skip_dims(WalkState& state, std::span<const ArrayDim> dims, std::size_t k,
                             ElemType elem, bool in_array_run, CdrCursor& cur);
// `count` elements of one type in a row; primitive rows in one step. Bool
// bytes are not checked here.
[[nodiscard]] bool skip_array(WalkState& state, ElemType elem, std::uint64_t count,
                              CdrCursor& cur);
// A 16-byte IEEE 754 binary128 value (IDL long double) as the nearest double.
[[nodiscard]] bool read_float128(CdrCursor& cur, ScalarValue& out);

// The error of a walk that meets a member whose type has no reading.
DecodeError unreadable_error(const FieldLayout& field);

// Reads one non-string primitive. Strings are not values here.
[[nodiscard, gnu::always_inline]] inline bool read_prim(CdrCursor& cur, PrimKind kind, ScalarValue& out) {
  switch (kind) {
    case PrimKind::Bool: {
      bool b;
      if (!cur.read_bool(b)) return false;
      out = ScalarValue::from_bool(b);
      return true;
    }
    case PrimKind::Int8: {
      std::uint8_t v;
      if (!cur.read_u8(v)) return false;
      out = ScalarValue::from_int(static_cast<std::int8_t>(v));
      return true;
    }
    case PrimKind::UInt8: {
      std::uint8_t v;
      if (!cur.read_u8(v)) return false;
      out = ScalarValue::from_uint(v);
      return true;
    }
    case PrimKind::Int16: {
      std::int16_t v;
      if (!cur.read(v)) return false;
      out = ScalarValue::from_int(v);
      return true;
    }
    case PrimKind::UInt16: {
      std::uint16_t v;
      if (!cur.read(v)) return false;
      out = ScalarValue::from_uint(v);
      return true;
    }
    case PrimKind::Int32: {
      std::int32_t v;
      if (!cur.read(v)) return false;
      out = ScalarValue::from_int(v);
      return true;
    }
    case PrimKind::UInt32: {
      std::uint32_t v;
      if (!cur.read(v)) return false;
      out = ScalarValue::from_uint(v);
      return true;
    }
    case PrimKind::Int64: {
      std::int64_t v;
      if (!cur.read(v)) return false;
      out = ScalarValue::from_int(v);
      return true;
    }
    case PrimKind::UInt64: {
      std::uint64_t v;
      if (!cur.read(v)) return false;
      out = ScalarValue::from_uint(v);
      return true;
    }
    case PrimKind::Float32: {
      float v;
      if (!cur.read(v)) return false;
      out = ScalarValue::from_float(v);
      return true;
    }
    case PrimKind::Float64: {
      double v;
      if (!cur.read(v)) return false;
      out = ScalarValue::from_float(v);
      return true;
    }
    case PrimKind::Float128: return read_float128(cur, out);
    case PrimKind::String:
    case PrimKind::WString: break;
  }
  return true;
}

// An enumeration read from a holder narrower than 4 bytes, as the signed
// 32-bit value XCDR1 would have carried: the same value whatever the
// encoding.
inline ScalarValue widened(ElemType elem, ScalarValue v) {
  if (elem.xcdr1_wide && v.kind == ScalarValue::Kind::UInt) {
    return ScalarValue::from_int(static_cast<std::int64_t>(v.u));
  }
  return v;
}

// Reads one value of a bitset's holder and delivers nothing: the bitfields
// are unpacked by `bitfield_value`.
[[nodiscard]] bool read_bitset_holder(CdrCursor& cur, PrimKind holder, std::uint64_t& bits);

// Bitfield `i` of a bitset whose holder holds `bits`, as its field's kind.
ScalarValue bitfield_value(const StructLayout& layout, std::size_t i, std::uint64_t bits);

}  // namespace brindle::cdr
