/*
 * Reads or passes over one union value on the wire and words the error for a union that cannot be
 * read. skip_union passes a delimited union through skip_struct. Otherwise it reads the
 * discriminator at its wire width, turns it into a case label with union_label, asks the arm table
 * for an arm and skips only that field. A union with no arm table or an unusable discriminator
 * stops a materializing walk with unreadable_union_error, while the statistics walk logs a warning
 * and leaves the cursor where it was.
 */
#include "brindle/decode/wire/cdr/cdr_union.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "brindle/decode/wire/cdr/cdr_framing.hpp"
#include "brindle/log.hpp"
#include "brindle/text.hpp"

namespace brindle::cdr {

namespace {

// The union's type name as the members that use it record it (without the
// array suffix of an array member), or empty when none does.
std::string_view union_type_name(const Schema& schema, std::size_t index) {
  // Returns the first name found across all structures' fields; substr drops an array suffix, so
  // "Shape[4]" gives "Shape" and a name without '[' is kept whole.
  for (const StructLayout& s : schema.structs) {
    for (const FieldLayout& f : s.fields) {
      if (f.elem.is_struct() && f.elem.index == index && !f.type_name.empty()) {
        const std::string_view name = f.type_name;
        return name.substr(0, name.find('['));
      }
    }
  }
  return {};
}

bool has_float_discriminator(const StructLayout& layout) {
  const PrimKind kind = layout.fields[0].elem.prim;
  return kind == PrimKind::Float32 || kind == PrimKind::Float64 || kind == PrimKind::Float128;
}

}  // namespace

std::int64_t union_label(const ScalarValue& value) {
  switch (value.kind) {
    case ScalarValue::Kind::Bool: return value.b ? 1 : 0;
    case ScalarValue::Kind::Int: return value.i;
    case ScalarValue::Kind::UInt: return static_cast<std::int64_t>(value.u);
    case ScalarValue::Kind::Float: {
      const double f = value.f;
      if (std::isnan(f)) return 0;
      // Values at or past the int64 range saturate rather than cast, which would be undefined;
      // 1e19 gives INT64_MAX, and -2.5 truncates to -2.
      if (f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
      if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(f);
    }
  }
  return 0;
}

DecodeError unreadable_union_error(const Schema& schema, std::size_t index) {
  const std::string_view name = union_type_name(schema, index);
  const std::string what = !name.empty()          ? cat("union '", name, "'")
                           : index == schema.root ? std::string("the message's union")
                                                  : cat("union #", index);
  const StructLayout& layout = schema.structs[index];
  // A discriminator whose own type has no reading is reported by that field's error, ahead of the
  // union-level messages.
  if (!layout.fields.empty() && layout.fields[0].elem.is_unreadable()) {
    return unreadable_error(layout.fields[0]);
  }
  if (!layout.union_layout) {
    return DecodeError::decode(
        cat(what, " cannot be read: its case labels are unknown, so neither its arm nor its "
                  "size can be told"));
  }
  return DecodeError::decode(
      cat(what, " cannot be read: its discriminator is not a single number or boolean"));
}

bool skip_union(WalkState& state, std::size_t index, CdrCursor& cur) {
  const StructLayout& layout = state.schema.structs[index];
  // These unions carry a DHEADER and are passed over by its length, as a structure is.
  if (union_is_delimited(layout, state.xcdr2)) return skip_struct(state, index, cur);
  const bool readable =
      union_is_readable(layout) && (state.materializing || !has_float_discriminator(layout));
  if (!readable) {
    // Stepping over nothing would read whatever follows from the union's
    // bytes: a walk that delivers values stops here instead.
    if (state.materializing) return state.fail(unreadable_union_error(state.schema, index));
    if (log::log_enabled(kLogTarget, log::Level::Warn)) {
      log::emit(kLogTarget, log::Level::Warn,
                "IDL: cannot skip positional union for statistics; sibling fields may misalign");
    }
    return true;
  }
  DepthScope depth(state);
  if (depth.too_deep()) return state.fail_depth();
  ScalarValue disc;
  if (!read_prim(cur, layout.fields[0].elem.wire_prim(state.xcdr2), disc)) {
    return state.fail_cursor(cur);
  }
  const std::optional<std::size_t> arm = layout.union_layout->select(union_label(disc));
  // When the label selects no arm, the value ends after the discriminator.
  if (!arm) return true;
  return skip_value(state, layout.fields[*arm], cur);
}

}  // namespace brindle::cdr
