/*
 * Passes over CDR values without delivering them, following the same alignment and framing a read
 * would, so the cursor ends where decoding the value would have left it. skip_value enters from a
 * field, skip_dims walks the field's dimensions from the outside in and hands the last to
 * skip_array, and skip_struct or skip_union recurse into nested types. Every recursive step holds
 * a DepthScope on the shared WalkState and records failures there. Blocks whose length is on the
 * wire (DHEADERs, XCDR1 optional bodies) are taken whole. The file also holds readers shared with
 * the walker for 128-bit floats, bitset holders and bitfields.
 */
#include "brindle/decode/wire/cdr/cdr_skip.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "brindle/decode/wire/cdr/cdr_framing.hpp"
#include "brindle/decode/wire/cdr/cdr_union.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "brindle/text.hpp"

namespace brindle::cdr {

// The depth and count errors are handed to `fail`, whose result the callers return.
bool WalkState::fail_depth() { return fail(depth_error()); }

bool WalkState::fail_count(std::uint64_t count, std::size_t remaining) {
  return fail(count_error(count, remaining));
}

bool collection_has_dheader(std::span<const ArrayDim> dims, std::size_t k, ElemType elem) {
  // Maps are written as their count and pairs, whatever the pairs hold.
  if (dims[k].map) return false;
  // For a fixed dimension, the following fixed dimensions form one run with it; `j` lands on the
  // first dynamic dimension after the run, or past the end.
  std::size_t j = k + 1;
  if (!dims[k].dynamic) {
    while (j < dims.size() && !dims[j].dynamic) ++j;
  }
  // [seq][2] of int32 stops here with true; [3][4] of int32 reaches the element test with j = 2
  // and gives false.
  if (j < dims.size()) return true;  // elements are collections themselves
  return elem.is_struct() || elem.is_primitive(PrimKind::String) ||
         elem.is_primitive(PrimKind::WString) || elem.enumerated;
}

namespace {

// Passes one primitive of `size` bytes with the alignment a read would use.
bool skip_sized(CdrCursor& cur, std::size_t size) {
  // Aligned as a read of that size would be, so 8- and 16-byte values align to 4 under XCDR2 and
  // to 8 under XCDR1.
  return cur.align(cur.alignment_of(size)) && cur.skip(size);
}

// Passes one single primitive or string as a read would (a bool is checked).
bool skip_single_primitive(CdrCursor& cur, PrimKind kind) {
  if (kind == PrimKind::String || kind == PrimKind::WString) {
    ByteView bytes;
    return cur.read_counted(bytes);
  }
  if (kind == PrimKind::Bool) {
    bool b;
    return cur.read_bool(b);
  }
  return skip_sized(cur, prim_size(kind));
}

// A structure read member after member with no framing of its own, every
// member a single primitive or string: arrays of it are passed over in one
// loop, with no call per element or member.
bool is_flat_positional(const WalkState& state, const StructLayout& layout) {
  if (layout.is_union || layout.fields.empty() || layout.bitset) return false;
  // XCDR2 wraps appendable structures in a DHEADER, so only XCDR1 reads them member after member;
  // mutable ones always carry member headers.
  const bool positional = layout.extensibility == Extensibility::Final ||
                          (!state.xcdr2 && layout.extensibility == Extensibility::Appendable);
  const MemberRecord* records = state.schema.records(layout);
  return positional && std::all_of(records, records + layout.fields.size(),
                                   [](const MemberRecord& m) { return m.single_primitive(); });
}

bool skip_fields(WalkState& state, const StructLayout& layout, CdrCursor& cur) {
  const MemberRecord* records = state.schema.records(layout);
  const std::size_t count = layout.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    const MemberRecord& m = records[i];
    if (m.single_primitive()) {
      // PERF NOTE: handled here without a call, from the dense records.
      if (!skip_single_primitive(cur, m.elem.prim)) return state.fail_cursor(cur);
      continue;
    }
    const FieldLayout& f = layout.fields[i];
    // Under XCDR2 an optional member is preceded by a one-byte presence flag; any nonzero value
    // counts as present and the value follows on the same cursor.
    if (f.optional) {
      if (state.xcdr2) {
        std::uint8_t flag;
        if (!cur.read_u8(flag)) return state.fail_cursor(cur);
        if (flag == 0) continue;
      } else {
        bool present;
        ByteView body;
        if (!read_v1_optional_body(cur, present, body)) return state.fail_cursor(cur);
        if (!present) continue;
        // The body was taken whole; it must still hold the value.
        CdrCursor sub = cur.sub(body);
        if (!skip_value(state, f, sub)) return false;
        continue;
      }
    }
    if (!skip_value(state, f, cur)) return false;
  }
  // Set on layouts that are written as a single byte of their own.
  if (layout.placeholder_byte && !cur.skip(1)) return state.fail_cursor(cur);
  return true;
}

}  // namespace

bool read_float128(CdrCursor& cur, ScalarValue& out) {
  ByteView raw;
  // Aligned as an 8-byte value would be (8 in XCDR1, 4 in XCDR2).
  if (!cur.align(cur.alignment_of(16)) || !cur.take(16, raw)) return false;
  std::uint8_t bytes[16];
  for (std::size_t i = 0; i < 16; ++i) {
    // Reversed when the payload's byte order differs from the host's, so `q` holds a native value.
    bytes[i] = cur.little_endian() == host_is_little_endian() ? raw[i] : raw[15 - i];
  }
  __float128 q;
  static_assert(sizeof q == 16);
  std::memcpy(&q, bytes, 16);
  // Narrowed to double, so digits beyond double precision are lost.
  out = ScalarValue::from_float(static_cast<double>(q));
  return true;
}

DecodeError unreadable_error(const FieldLayout& field) {
  return DecodeError::decode(unreadable_text(field));
}

bool read_bitset_holder(CdrCursor& cur, PrimKind holder, std::uint64_t& bits) {
  switch (holder) {
    case PrimKind::UInt8: {
      std::uint8_t v;
      // A one-byte holder needs no alignment.
      if (!cur.read_u8(v)) return false;
      bits = v;
      return true;
    }
    case PrimKind::UInt16: {
      std::uint16_t v;
      if (!cur.read(v)) return false;
      bits = v;
      return true;
    }
    case PrimKind::UInt32: {
      std::uint32_t v;
      if (!cur.read(v)) return false;
      bits = v;
      return true;
    }
    // Every other holder kind is read as 8 bytes.
    default: return cur.read(bits);
  }
}

ScalarValue bitfield_value(const StructLayout& layout, std::size_t i, std::uint64_t bits) {
  const Bitfield b = layout.bitset->bitfields[i];
  // A width of 64 or more takes all bits, since shifting 1 by 64 would be undefined.
  const std::uint64_t mask = b.width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << b.width) - 1;
  const std::uint64_t v = (bits >> b.offset) & mask;
  switch (layout.fields[i].elem.prim) {
    case PrimKind::Bool: return ScalarValue::from_bool(v != 0);
    case PrimKind::Int8:
    case PrimKind::Int16:
    case PrimKind::Int32:
    case PrimKind::Int64: {
      // Sign-extended from the bitfield's own top bit.
      const std::uint64_t sign = std::uint64_t{1} << (b.width - 1);
      // With width 3 and v = 6 (0b110): sign is 4, and (6 ^ 4) - 4 = 2 - 4 = -2.
      return ScalarValue::from_int(static_cast<std::int64_t>((v ^ sign) - sign));
    }
    default: return ScalarValue::from_uint(v);
  }
}

bool skip_string(WalkState& state, CdrCursor& cur) {
  ByteView bytes;
  if (!cur.read_counted(bytes)) return state.fail_cursor(cur);
  return true;
}

bool skip_scalar(WalkState& state, ElemType elem, CdrCursor& cur) {
  switch (elem.tag) {
    case ElemType::Tag::Unreadable:
      // Not reached through skip_value, which names the member.
      return state.fail(DecodeError::decode("a member whose type has no reading cannot be passed over"));
    case ElemType::Tag::Time:
    case ElemType::Tag::Duration: {
      std::uint32_t sec, nsec;
      // Two 4-byte words, each 4-aligned.
      if (!cur.read_u32(sec) || !cur.read_u32(nsec)) return state.fail_cursor(cur);
      return true;
    }
    case ElemType::Tag::Struct:
      if (state.schema.structs[elem.index].is_union) return skip_union(state, elem.index, cur);
      return skip_struct(state, elem.index, cur);
    case ElemType::Tag::Primitive: break;
  }
  switch (elem.prim) {
    case PrimKind::String:
    case PrimKind::WString: return skip_string(state, cur);
    case PrimKind::Bool: {
      bool b;  // a single bool is still checked
      if (!cur.read_bool(b)) return state.fail_cursor(cur);
      return true;
    }
    default:
      // Sized by the kind the element takes on the wire under this encoding, which may differ from
      // its declared kind.
      if (!skip_sized(cur, prim_size(elem.wire_prim(state.xcdr2)))) return state.fail_cursor(cur);
      return true;
  }
}

bool skip_value(WalkState& state, const FieldLayout& field, CdrCursor& cur) {
  if (field.elem.is_unreadable()) return state.fail(unreadable_error(field));
  // Dimensions start at the outermost (0) and outside any array run, so the first dimension may
  // open with its own DHEADER.
  if (!field.dims.empty()) return skip_dims(state, field.dims, 0, field.elem, false, cur);
  return skip_scalar(state, field.elem, cur);
}

namespace {

bool skip_struct_body(WalkState& state, const StructLayout& layout, CdrCursor& cur) {
  if (layout.bitset) {
    std::uint64_t bits;
    if (!read_bitset_holder(cur, layout.bitset->holder, bits)) return state.fail_cursor(cur);
    return true;
  }
  // XCDR2 frames every appendable or mutable structure with a DHEADER, so its members need not be
  // looked at.
  const bool delimited = state.xcdr2 && layout.extensibility != Extensibility::Final;
  if (delimited) {
    ByteView body;
    if (!read_dheader_body(cur, body)) return state.fail_cursor(cur);
    return true;
  }
  if (layout.extensibility == Extensibility::Mutable) {
    // XCDR1 parameter lists have no overall length: scan them header by header.
    for (;;) {
      MemberEntry entry;
      bool end;
      if (!read_pl1_member(cur, entry, end)) return state.fail_cursor(cur);
      if (end) return true;
    }
  }
  return skip_fields(state, layout, cur);
}

}  // namespace

bool skip_struct(WalkState& state, std::size_t index, CdrCursor& cur) {
  DepthScope depth(state);
  if (depth.too_deep()) return state.fail_depth();
  const StructLayout& layout = state.schema.structs[index];
  const std::size_t before = cur.position();
  // Charging happens only after the body was passed; the count is the structure plus each of its
  // fields.
  return skip_struct_body(state, layout, cur) &&
         state.charge_if_free(cur, before, 1 + layout.fields.size());
}

bool skip_dims(WalkState& state, std::span<const ArrayDim> dims, std::size_t k, ElemType elem,
               bool in_array_run, CdrCursor& cur) {
  DepthScope depth(state);
  if (depth.too_deep()) return state.fail_depth();
  // Inside a run of fixed dimensions only the run's outer level carries a DHEADER, so inner levels
  // never look for one.
  if (state.xcdr2 && !in_array_run && collection_has_dheader(dims, k, elem)) {
    ByteView body;
    if (!read_dheader_body(cur, body)) return state.fail_cursor(cur);
    return true;
  }
  // A fixed dimension takes its length from the schema; a dynamic one reads a 32-bit count.
  std::uint64_t n = dims[k].len;
  if (dims[k].dynamic) {
    std::uint32_t count;
    if (!cur.read_u32(count)) return state.fail_cursor(cur);
    n = count;
  }
  if (k + 1 == dims.size()) return skip_array(state, elem, n, cur);
  // Tells the next level whether it belongs to the same run, which turns off its DHEADER check.
  const bool inner_run = continues_array_run(dims, k);
  // A count larger than the bytes left plus a margin is only believable if elements can be empty;
  // an element that then consumes nothing ends the walk with a count error instead of looping up
  // to 2^32 times.
  const bool suspicious = n > cur.remaining() + kEmptyElementMargin;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::size_t before = cur.position();
    if (!skip_dims(state, dims, k + 1, elem, inner_run, cur)) return false;
    if (suspicious && cur.position() == before) return state.fail_count(n, cur.remaining());
    if (!state.charge_if_free(cur, before, 1)) return false;
  }
  return true;
}

bool skip_array(WalkState& state, ElemType elem, std::uint64_t n, CdrCursor& cur) {
  // An empty array returns before aligning, so no padding is consumed for it.
  if (n == 0) return true;
  std::size_t size = 0;
  if (elem.is_time()) {
    // Time and duration elements are two 4-byte words each: 4-aligned, 8 bytes apiece.
    size = 8;
    if (!cur.align(4)) return state.fail_cursor(cur);
  } else if (elem.is_primitive()) {
    switch (elem.prim) {
      case PrimKind::String:
      case PrimKind::WString:
        // Every string takes at least its length word, so the count cannot
        // outrun the payload for long.
        for (std::uint64_t i = 0; i < n; ++i) {
          if (!skip_string(state, cur)) return false;
        }
        return true;
      default:
        size = prim_size(elem.wire_prim(state.xcdr2));
        // Fixed-size elements have no padding between them, so aligning once before the first one
        // is enough and the whole run is skipped as n * size bytes.
        if (!cur.align(cur.alignment_of(size))) return state.fail_cursor(cur);
    }
  } else if (elem.is_unreadable()) {
    return state.fail(DecodeError::decode("a member whose type has no reading cannot be passed over"));
  }
  if (size != 0) {
    // With size 8, any n above 2^61 - 1 would wrap the byte count, so it fails here rather than
    // skipping a wrong amount.
    if (n > std::numeric_limits<std::uint64_t>::max() / size) {
      return state.fail(DecodeError::decode("numeric array size overflow"));
    }
    if (!cur.skip(n * size)) return state.fail_cursor(cur);
    return true;
  }
  // Only structure and union elements get here, since `size` stays 0 for them alone.
  const bool is_union = state.schema.structs[elem.index].is_union;
  const bool suspicious = n > cur.remaining() + kEmptyElementMargin;
  if (const StructLayout& layout = state.schema.structs[elem.index];
      is_flat_positional(state, layout)) {
    // Every element takes at least one byte or fails, so a corrupt count ends
    // at the payload's end.
    const MemberRecord* records = state.schema.records(layout);
    const std::size_t count = layout.fields.size();
    // No depth scope, count check or charge here: the elements have no nesting, and each one
    // either consumes bytes or fails.
    for (std::uint64_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < count; ++k) {
        if (!skip_single_primitive(cur, records[k].elem.prim)) return state.fail_cursor(cur);
      }
    }
    return true;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::size_t before = cur.position();
    if (!(is_union ? skip_union(state, elem.index, cur) : skip_struct(state, elem.index, cur))) {
      return false;
    }
    // Same guard as in skip_dims: a suspicious count whose element consumed no bytes is reported
    // rather than repeated.
    if (suspicious && cur.position() == before) return state.fail_count(n, cur.remaining());
    if (!state.charge_if_free(cur, before, 1)) return false;
  }
  return true;
}

}  // namespace brindle::cdr
