/*
 * Builds the dense member table of a Schema, plus helpers for dotted paths and scalar display.
 * compile_members numbers every field across all structures in order. It writes each field's id
 * and each structure's first_field, and derives one MemberRecord per field through record_of. It
 * has to run again after structures or fields change.
 */
#include "brindle/decode/schema/model.hpp"

#include <charconv>

#include "brindle/text.hpp"

namespace brindle {

namespace {

// The flags nest: kSinglePrimitive applies only to fields without dimensions, and kPlainValue only
// on top of that, for kinds ordered before String, Bool through Float64. Float128 (13) sorts after
// String, so it is not plain either.
MemberRecord record_of(const FieldLayout& f, std::uint32_t field) {
  MemberRecord r;
  r.elem = f.elem;
  r.field = field;
  if (path_segment(f.name) != f.name) r.flags |= MemberRecord::kNsecSegment;
  if (f.dims.empty()) {
    r.flags |= MemberRecord::kSingle;
    // A holder widened under XCDR1 changes size with the encoding, and an optional member carries
    // presence on the wire, so neither counts as a single primitive.
    if (f.elem.is_primitive() && !f.elem.xcdr1_wide && !f.optional) {
      r.flags |= MemberRecord::kSinglePrimitive;
      if (f.elem.prim < PrimKind::String) r.flags |= MemberRecord::kPlainValue;
    }
  }
  return r;
}

}  // namespace

void compile_members(Schema& schema) {
  std::size_t count = 0;
  for (const StructLayout& s : schema.structs) count += s.fields.size();
  schema.members.clear();
  schema.members.reserve(count);
  std::uint32_t next = 0;
  for (StructLayout& s : schema.structs) {
    // Structures of 3 and 2 fields get first_field 0 and 3, ids 0 to 4, and field_count 5.
    s.first_field = next;
    for (FieldLayout& f : s.fields) {
      f.field = next;
      schema.members.push_back(record_of(f, next++));
    }
  }
  schema.field_count = next;
  schema.compiled = true;
}

std::string join_path(std::string_view prefix, std::string_view name) {
  std::string out;
  out.reserve(prefix.size() + name.size() + 1);
  out.append(prefix);
  if (!out.empty()) out.push_back('.');
  out.append(path_segment(name));
  return out;
}

std::string to_string(const ScalarValue& value) {
  switch (value.kind) {
    case ScalarValue::Kind::Float: {
      char buf[32];
      // The shortest round-trip form of a double is at most 24 characters, so 32 bytes suffice.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.f);
      return "Float " + std::string(buf, end);
    }
    case ScalarValue::Kind::Int: return cat("Int ", value.i);
    case ScalarValue::Kind::UInt: return cat("UInt ", value.u);
    case ScalarValue::Kind::Bool: return value.b ? "Bool true" : "Bool false";
  }
  return "?";
}

}  // namespace brindle
