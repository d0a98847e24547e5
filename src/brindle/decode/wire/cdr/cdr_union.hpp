// Unions on the wire: what every walk needs to know to read or pass over one
// union value.
//
// A union is a structure whose first field is the discriminator and whose
// arm table maps discriminator values to the other fields. Mutable unions are
// member lists and appendable ones under XCDR2 sit in a DHEADER body, so
// their size is on the wire; every other union is a discriminator followed
// directly by the selected arm, and its size is known only once that arm is
// known.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brindle/decode/schema/model.hpp"
#include "brindle/decode/wire/cdr/cdr_cursor.hpp"
#include "brindle/decode/wire/cdr/cdr_skip.hpp"
#include "brindle/error.hpp"

namespace brindle::cdr {

// Whether the union's value carries its own length (a DHEADER) under the
// payload's rules.
inline bool union_is_delimited(const StructLayout& layout, bool xcdr2) {
  return layout.extensibility == Extensibility::Mutable ||
         (xcdr2 && layout.extensibility == Extensibility::Appendable);
}

// Whether the discriminator and the arm of a union can be read: it has an arm
// table, and its first field is one number or boolean (a string or a
// structure cannot select an arm).
inline bool union_is_readable(const StructLayout& layout) {
  if (!layout.union_layout || layout.fields.empty()) return false;
  const FieldLayout& d = layout.fields[0];
  return d.dims.empty() && d.elem.is_primitive() && d.elem.prim != PrimKind::String &&
         d.elem.prim != PrimKind::WString;
}

// A discriminator value as a case label: Bool 0/1, integers as signed 64-bit
// (so an unsigned all-ones value is -1), floats truncated toward zero and
// saturated (NaN gives 0).
std::int64_t union_label(const ScalarValue& value);

// The Decode error of a walk that must deliver values and meets a union it
// cannot read (see union_is_readable); it names the union's type where the
// schema records it.
DecodeError unreadable_union_error(const Schema& schema, std::size_t index);

// Passes one union value: by its DHEADER when it has one, else by its
// discriminator and selected arm. A union that cannot be read fails a
// materializing walk with unreadable_union_error; the statistics walk leaves
// it unread with a Warn record (and there only booleans and integers select
// an arm).
[[nodiscard]] bool skip_union(WalkState& state, std::size_t index, CdrCursor& cur);

}  // namespace brindle::cdr
