// Union values in the CDR walk: the members of CdrWalker that read them.
// Included at the end of cdr_walk.hpp; not meant to be included on its own.
//
// A union reaches the sink as a structure: begin_struct, the discriminator
// as a scalar (always, whatever the sink wants of single values: it tells
// which arm follows), the selected arm as a member would arrive, end_struct.
// Members inside a union are joined under the union's own path, so that a
// field selection reaches into a structure-typed arm ("u.arm.x").
#pragma once

#include "brindle/decode/wire/cdr/cdr_walk.hpp"

namespace brindle::cdr {

// One union value. The caller has pushed the union's path, if paths are
// built, and set the prefix its members are joined under.
template <class Sink>
bool CdrWalker<Sink>::walk_union(std::size_t index, std::string_view name, CdrCursor& cur) {
  // The statistics walk takes nothing from unions.
  if (!materialized_) return skip_union(state_, index, cur);
  DepthScope depth(state_);
  if (depth.too_deep()) [[unlikely]] return state_.fail_depth();
  const StructLayout& layout = state_.schema.structs[index];
  if (layout.extensibility == Extensibility::Mutable) {
    // The discriminator and the arm are members of a member list, which
    // (an XCDR1 one at the payload's end) may take no bytes.
    const std::size_t before = cur.position();
    sink_.begin_struct(name);
    if (!walk_members(index, cur) ||
        !state_.charge_if_free(cur, before, 1 + layout.fields.size())) {
      return close_after_failure(false);
    }
    sink_.end_struct();
    return true;
  }
  // skip_union refuses what cannot be measured: a materializing walk fails
  // there rather than read what follows from the union's bytes.
  if (!union_is_readable(layout)) return skip_union(state_, index, cur);
  if (layout.extensibility == Extensibility::Appendable && state_.xcdr2) {
    // Bytes of the body after the arm belong to a later version of the
    // type; they go with the body.
    ByteView body;
    if (!read_dheader_body(cur, body)) return state_.fail_cursor(cur);
    CdrCursor inner = cur.sub(body);
    return read_positional_union(layout, name, true, inner);
  }
  return read_positional_union(layout, name, true, cur);
}

// The discriminator, then the selected arm, on `cur`; `layout` is readable
// (union_is_readable). With `open` false the union is the message itself
// and gets no begin_struct / end_struct.
template <class Sink>
bool CdrWalker<Sink>::read_positional_union(const StructLayout& layout, std::string_view name,
                                            bool open, CdrCursor& cur) {
  const FieldLayout& d = layout.fields[0];
  ScalarValue value;
  if (!read_prim(cur, d.elem.wire_prim(state_.xcdr2), value)) return state_.fail_cursor(cur);
  if (open) sink_.begin_struct(name);
  sink_.scalar({}, d.name, widened(d.elem, value));
  if (const std::optional<std::size_t> arm = layout.union_layout->select(union_label(value))) {
    const FieldLayout& f = layout.fields[*arm];
    const std::size_t mark = path_.size();
    if (paths_) push(f.name);
    const bool wanted = !projecting_ || sink_.wants_field(path());
    const bool ok = wanted ? walk_value(f, cur) : skip_value(state_, f, cur);
    path_.truncate(mark);
    if (!ok) return open ? close_after_failure(false) : false;
  }
  if (open) sink_.end_struct();
  return true;
}

// A union as the message's top-level type. Its framing is the encapsulation's
// (as for any root), not its own extensibility; its discriminator and arm
// are top-level values.
template <class Sink>
bool CdrWalker<Sink>::walk_root_union(const StructLayout& layout, CdrCursor& cur) {
  // Nothing follows the root, so the statistics walk need not measure it.
  if (!materialized_) return true;
  if (!union_is_readable(layout)) {
    return state_.fail(unreadable_union_error(state_.schema, state_.schema.root));
  }
  return read_positional_union(layout, {}, false, cur);
}

}  // namespace brindle::cdr
