// The CDR walk: reads a payload against the schema and reports what it reads
// as events to a sink.
//
// PERF NOTE: the walker is a template over the concrete sink type, so a
// `final` sink (StatsSink, the Python value builder) gets direct, inlinable
// calls; `CdrWire` instantiates it for the abstract `DecodeSink` as well.
// The three questions a sink answers about itself (wants_output,
// wants_materialized, projecting) are asked once per walk. Dotted paths live
// in one buffer per walk and are appended only when the sink sees them;
// little-endian numeric rows and byte rows are views into the payload;
// big-endian rows are converted into one scratch buffer per walk; member
// lists are read one entry at a time, so nothing is allocated per member.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/schema/model.hpp"
#include "brindle/decode/wire/cdr/cdr_cursor.hpp"
#include "brindle/decode/wire/cdr/cdr_framing.hpp"
#include "brindle/decode/wire/cdr/cdr_skip.hpp"
#include "brindle/decode/wire/cdr/cdr_union.hpp"
#include "brindle/decode/wire/path_buffer.hpp"
#include "brindle/decode/wire/resume_point.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "brindle/error.hpp"
#include "brindle/log.hpp"
#include "brindle/text.hpp"

namespace brindle::cdr {

// Logs a member of a member list that failed to decode; the error is dropped.
void log_skipped_member(std::uint32_t id, const DecodeError& error);

template <class Sink>
class CdrWalker {
 public:
  CdrWalker(const Schema& schema, Sink& sink, bool xcdr2, std::size_t payload_size)
      : state_{schema, xcdr2, false, 0, DecodeError{DecodeError::Kind::Decode, {}},
               FreeWork(payload_size)},
        sink_(sink),
        output_(sink.wants_output()),
        materialized_(sink.wants_materialized()),
        projecting_(materialized_ && sink.projecting()),
        paths_(projecting_ || (sink_reads_paths<Sink>() && (output_ || materialized_))) {
    state_.materializing = materialized_;
  }

  const DecodeError& error() const { return state_.error; }
  DecodeError& error() { return state_.error; }

  // The root's members in declaration order on `cur`; no begin_struct.
  // From `at` on, where a plan stopped: `cur` is the root's body, and
  // `at.member` of a structure root (a plan never runs a union) begins
  // `at.offset` bytes into it.
  bool walk_root_positional(CdrCursor& cur, ResumePoint at = {}) {
    const StructLayout& root = state_.schema.structs[state_.schema.root];
    if (at.at_start()) [[likely]] {
      if (root.is_union) [[unlikely]] return walk_root_union(root, cur);
      return walk_positional(root, cur);
    }
    if (root.is_union || at.member > root.fields.size() || !cur.skip(at.offset)) [[unlikely]] {
      return state_.fail(DecodeError::decode("cannot resume the walk inside this root"));
    }
    return walk_positional(root, cur, at.member);
  }
  bool walk_root_delimited(CdrCursor& cur, ResumePoint at = {}) {
    ByteView body;
    if (!read_dheader_body(cur, body)) return state_.fail_cursor(cur);
    CdrCursor inner = cur.sub(body);
    return walk_root_positional(inner, at);
  }
  bool walk_root_members(CdrCursor& cur) { return walk_members(state_.schema.root, cur); }

  // A nested structure framed by its extensibility. The caller emits
  // begin_struct / end_struct around it.
  bool walk_struct_framed(std::size_t index, CdrCursor& cur) {
    DepthScope depth(state_);
    if (depth.too_deep()) [[unlikely]] return state_.fail_depth();
    const std::size_t before = cur.position();
    return walk_struct_body(index, cur) &&
           state_.charge_if_free(cur, before, 1 + state_.schema.structs[index].fields.size());
  }

 private:
  bool walk_struct_body(std::size_t index, CdrCursor& cur) {
    const StructLayout& layout = state_.schema.structs[index];
    if (layout.bitset) [[unlikely]] return walk_bitset(layout, cur);
    switch (layout.extensibility) {
      case Extensibility::Final: return walk_nested_positional(layout, cur);
      case Extensibility::Appendable: {
        if (!state_.xcdr2) return walk_nested_positional(layout, cur);
        ByteView body;
        if (!read_dheader_body(cur, body)) return state_.fail_cursor(cur);
        // A sink without output takes nothing from the members: the body is
        // passed over by its length.
        if (!output_) return true;
        CdrCursor inner = cur.sub(body);
        return walk_nested_positional(layout, inner);
      }
      case Extensibility::Mutable: return walk_members(index, cur);
    }
    return true;
  }

 public:
  // The member list of a mutable structure (or of the root under a member
  // list encapsulation). A member that fails is logged and dropped.
  bool walk_members(std::size_t index, CdrCursor& cur) {
    const StructLayout& layout = state_.schema.structs[index];
    if (materialized_ && layout.autoid_hash) {
      // Hashed member ids are not computed, so members cannot be matched.
      return state_.fail(DecodeError::unsupported("@autoid(HASH)"));
    }
    if (state_.xcdr2) {
      ByteView body;
      if (!read_dheader_body(cur, body)) return state_.fail_cursor(cur);
      if (!output_) return true;
      CdrCursor list = cur.sub(body);
      for (;;) {
        Xcdr2Member member;
        bool end;
        if (!read_xcdr2_member(list, member, end)) return state_.fail_cursor(list);
        if (end) return true;
        decode_member(layout, member.id, restore_mutable_member_body(member), cur);
      }
    }
    for (;;) {
      MemberEntry entry;
      bool end;
      if (!read_pl1_member(cur, entry, end)) return state_.fail_cursor(cur);
      if (end) return true;
      if (output_) decode_member(layout, entry.id, entry.body, cur);
    }
  }

 private:
  // The path buffer holds the current prefix from `base_` on; moving `base_`
  // to the end gives a subtree an empty prefix without losing the outer one.
  std::string_view path() const {
    return path_.from(base_);
  }
  std::string_view array_path() const { return projecting_ ? path() : std::string_view(); }
  void push(const std::string& name) { path_.push(base_, name); }
  // Tells a sink that keys members by field id which member the next event
  // is of (sink.hpp).
  [[gnu::always_inline]] void note_field(std::uint32_t field, std::string_view name) {
    if constexpr (sink_takes_field_ids<Sink>()) sink_.next_field(field, name.data());
  }
  [[gnu::always_inline]] void note_field(const FieldLayout& f) { note_field(f.field, f.name); }


  // The members of `layout` from its `first` on.
  //
  // PERF NOTE: the loop reads the dense member records; a member's
  // FieldLayout is touched only where it is more than a plain value.
  bool walk_positional(const StructLayout& layout, CdrCursor& cur, std::size_t first = 0) {
    const MemberRecord* m = state_.schema.records(layout) + first;
    const FieldLayout* f = layout.fields.data() + first;
    const FieldLayout* const end = layout.fields.data() + layout.fields.size();
    for (; f != end; ++f, ++m) {
      const std::size_t mark = path_.size();
      if (paths_) path_.push_segment(base_, m->segment(f->name));
      bool ok;
      if (m->plain_value() && !projecting_) {
        // The common case, kept short: one primitive, one event.
        ScalarValue v;
        ok = read_prim(cur, m->elem.prim, v);
        if (!ok) {
          state_.fail_cursor(cur);
        } else if (output_) {
          note_field(m->field, f->name);
          sink_.scalar(path(), f->name, v);
        }
      } else {
        ok = walk_member(*f, cur);
      }
      path_.truncate(mark);
      if (!ok) return false;
    }
    return true;
  }

  // A nested structure's members in order, then the placeholder byte of a
  // member-less type, passed over so that later members stay aligned.
  bool walk_nested_positional(const StructLayout& layout, CdrCursor& cur) {
    if (!walk_positional(layout, cur)) return false;
    if (layout.placeholder_byte && !cur.skip(1)) return state_.fail_cursor(cur);
    return true;
  }

  // The bitfields of a bitset, unpacked from its holder.
  bool walk_bitset(const StructLayout& layout, CdrCursor& cur) {
    std::uint64_t bits;
    if (!read_bitset_holder(cur, layout.bitset->holder, bits)) return state_.fail_cursor(cur);
    if (!output_) return true;
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const FieldLayout& f = layout.fields[i];
      const std::size_t mark = path_.size();
      if (paths_) push(f.name);
      // A selection may keep some bitfields of a bitset only.
      if (!projecting_ || sink_.wants_field(path())) sink_.scalar(path(), f.name, bitfield_value(layout, i, bits));
      path_.truncate(mark);
    }
    return true;
  }

  // One member of a positional structure; its path is in the buffer.
  bool walk_member(const FieldLayout& f, CdrCursor& cur) {
    const bool wanted = !projecting_ || sink_.wants_field(path());
    if (f.optional) {
      if (state_.xcdr2) {
        std::uint8_t flag;
        if (!cur.read_u8(flag)) return state_.fail_cursor(cur);
        if (flag == 0) return true;
      } else {
        bool present;
        ByteView body;
        if (!read_v1_optional_body(cur, present, body)) return state_.fail_cursor(cur);
        if (!present || !wanted) return true;
        CdrCursor inner = cur.sub(body);
        return walk_value(f, inner);
      }
    }
    return wanted ? walk_value(f, cur) : skip_value(state_, f, cur);
  }

  // PERF NOTE: inlined into the member loop, whatever GCC's budget says;
  // out of line it costs a call per member that is more than a plain value.
  [[gnu::always_inline]] bool walk_value(const FieldLayout& f, CdrCursor& cur) {
    if (f.dims.empty()) return walk_scalar(f, cur);
    if (f.elem.is_unreadable()) [[unlikely]] return state_.fail(unreadable_error(f));
    if (!materialized_) return skip_value(state_, f, cur);
    return read_array(f, 0, false, cur);
  }

  bool walk_scalar(const FieldLayout& f, CdrCursor& cur) {
    note_field(f);
    const ElemType elem = f.elem;
    switch (elem.tag) {
      case ElemType::Tag::Unreadable: return state_.fail(unreadable_error(f));
      case ElemType::Tag::Time:
      case ElemType::Tag::Duration: {
        std::uint32_t sec, nsec;
        if (!cur.read_u32(sec) || !cur.read_u32(nsec)) return state_.fail_cursor(cur);
        sink_.time(output_ ? path() : std::string_view(), f.name, sec, nsec);
        return true;
      }
      case ElemType::Tag::Struct: {
        if (state_.schema.structs[elem.index].is_union) {
          BaseScope prefix(base_, path_, !output_);
          return walk_union(elem.index, f.name, cur);
        }
        sink_.begin_struct(f.name);
        {
          BaseScope prefix(base_, path_, !output_);
          if (!walk_struct_framed(elem.index, cur)) return close_after_failure(false);
        }
        sink_.end_struct();
        return true;
      }
      case ElemType::Tag::Primitive: break;
    }
    switch (elem.prim) {
      case PrimKind::String: {
        if (!materialized_) return skip_string(state_, cur);
        std::string_view text;
        if (!read_string(cur, text)) return false;
        sink_.string(path(), f.name, text);
        return true;
      }
      case PrimKind::WString:
        if (materialized_) return state_.fail(DecodeError::unsupported("wstring"));
        return skip_string(state_, cur);
      default: {
        ScalarValue v;
        if (!read_prim(cur, elem.wire_prim(state_.xcdr2), v)) return state_.fail_cursor(cur);
        if (output_) sink_.scalar(path(), f.name, widened(elem, v));
        return true;
      }
    }
  }

  // Array level `k` of member `f`. In XCDR2 a collection of non-primitive
  // elements sits inside a DHEADER body, read through a cursor of its own.
  bool read_array(const FieldLayout& f, std::size_t k, bool in_array_run, CdrCursor& cur) {
    DepthScope depth(state_);
    if (depth.too_deep()) [[unlikely]] return state_.fail_depth();
    if (state_.xcdr2 && !in_array_run && collection_has_dheader(f.dims, k, f.elem)) {
      ByteView body;
      if (!read_dheader_body(cur, body)) return state_.fail_cursor(cur);
      CdrCursor inner = cur.sub(body);
      return read_level(f, k, inner);
    }
    return read_level(f, k, cur);
  }

  bool read_level(const FieldLayout& f, std::size_t k, CdrCursor& cur) {
    const std::string_view name = k == 0 ? std::string_view(f.name) : std::string_view();
    if (k == 0) note_field(f);
    std::uint64_t n = f.dims[k].len;
    if (f.dims[k].dynamic) {
      std::uint32_t count;
      if (!cur.read_u32(count)) return state_.fail_cursor(cur);
      n = count;
    }
    const bool last = k + 1 == f.dims.size();
    if (last && f.elem.is_primitive()) {
      const PrimKind prim = f.elem.wire_prim(state_.xcdr2);
      if (f.elem.xcdr1_wide && prim != PrimKind::Int32) return read_narrow_enums(prim, name, n, cur);
      if (prim == PrimKind::UInt8) {
        ByteView data;
        if (!cur.take(n, data)) return state_.fail_cursor(cur);
        sink_.bytes(array_path(), name, data);
        return true;
      }
      if (const auto kind = numeric_kind(prim)) return read_block(*kind, name, n, cur);
    }
    if (f.dims[k].map) return read_map(f, name, n, cur);
    sink_.begin_seq(name, n);
    const bool inner_run = continues_array_run(f.dims, k);
    const bool suspicious = n > cur.remaining() + kEmptyElementMargin;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::size_t before = cur.position();
      if (!(last ? read_element(f.elem, cur) : read_array(f, k + 1, inner_run, cur))) {
        return close_after_failure(true);
      }
      if (suspicious && cur.position() == before) [[unlikely]] {
        state_.fail_count(n, cur.remaining());
        return close_after_failure(true);
      }
      if (!state_.charge_if_free(cur, before, 1)) [[unlikely]] return close_after_failure(true);
    }
    sink_.end_seq();
    return true;
  }

  // A row of enumerations whose XCDR2 holder is 1 or 2 bytes, widened to the
  // Int32 block every other row of enumerations is, so that a value looks
  // the same whatever encoding carried it.
  bool read_narrow_enums(PrimKind holder, std::string_view name, std::uint64_t n, CdrCursor& cur) {
    const std::size_t size = prim_size(holder);
    ByteView data;
    if (n > 0 && (!cur.align(size) || !cur.take(n * size, data))) return state_.fail_cursor(cur);
    scratch_.resize(n * 4);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::int32_t v;
      const std::uint8_t* p = data.data() + i * size;
      switch (holder) {
        case PrimKind::Int8: v = static_cast<std::int8_t>(p[0]); break;
        case PrimKind::UInt8: v = p[0]; break;
        default: {
          const std::uint16_t raw = cur.little_endian() ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                                                        : static_cast<std::uint16_t>(p[1] | (p[0] << 8));
          v = holder == PrimKind::Int16 ? static_cast<std::int16_t>(raw) : raw;
        }
      }
      std::memcpy(scratch_.data() + i * 4, &v, 4);
    }
    sink_.numeric_array(array_path(), name, NumericKind::Int32, ByteView(scratch_));
    return true;
  }

  // A map: its count (read by the caller), then key and value of each pair,
  // delivered as the entries of one mapping.
  bool read_map(const FieldLayout& f, std::string_view name, std::uint64_t n, CdrCursor& cur) {
    const StructLayout& pair = state_.schema.structs[f.elem.index];
    sink_.begin_map(name, n);
    // Keys and values are joined under the map's path, as the members of
    // an array's structure elements are: empty unless the sink projects.
    BaseScope prefix(base_, path_, !projecting_);
    const bool suspicious = n > cur.remaining() + kEmptyElementMargin;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::size_t before = cur.position();
      if (!walk_positional(pair, cur)) return close_map_after_failure();
      if (suspicious && cur.position() == before) [[unlikely]] {
        state_.fail_count(n, cur.remaining());
        return close_map_after_failure();
      }
      if (!state_.charge_if_free(cur, before, 1)) [[unlikely]] return close_map_after_failure();
    }
    sink_.end_map();
    return true;
  }

  // One innermost row of a numeric array as a single block.
  bool read_block(NumericKind kind, std::string_view name, std::uint64_t n, CdrCursor& cur) {
    const std::size_t size = numeric_size(kind);
    ByteView data;
    if (n > 0) {
      if (!cur.align(cur.alignment_of(size))) return state_.fail_cursor(cur);
      if (n > std::numeric_limits<std::uint64_t>::max() / size) {
        return state_.fail(DecodeError::decode("numeric array size overflow"));
      }
      if (!cur.take(n * size, data)) return state_.fail_cursor(cur);
    }
    if (size == 1 || cur.little_endian() == host_is_little_endian()) {
      sink_.numeric_array(array_path(), name, kind, data);
    } else {
      scratch_.clear();
      push_native_endian(scratch_, data, size, false);
      sink_.numeric_array(array_path(), name, kind, ByteView(scratch_));
    }
    return true;
  }

  // PERF NOTE: its one caller is the element loop of read_level, which it
  // stays inside of whatever the inliner's budget for that loop says.
  [[gnu::always_inline]] bool read_element(ElemType elem, CdrCursor& cur) {
    switch (elem.tag) {
      case ElemType::Tag::Unreadable:
        return state_.fail(DecodeError::decode("an element whose type has no reading"));
      case ElemType::Tag::Time:
      case ElemType::Tag::Duration: {
        std::uint32_t sec, nsec;
        if (!cur.read_u32(sec) || !cur.read_u32(nsec)) return state_.fail_cursor(cur);
        sink_.time({}, {}, sec, nsec);
        return true;
      }
      case ElemType::Tag::Struct: {
        if (state_.schema.structs[elem.index].is_union) {
          // Opened with the array's path as its name, taken before the
          // prefix moves.
          const std::string_view name = array_path();
          BaseScope prefix(base_, path_, !projecting_);
          return walk_union(elem.index, name, cur);
        }
        sink_.begin_struct({});
        {
          // Members of an element are joined under the array's path, which
          // is empty unless the sink projects.
          BaseScope prefix(base_, path_, !projecting_);
          if (!walk_struct_framed(elem.index, cur)) return close_after_failure(false);
        }
        sink_.end_struct();
        return true;
      }
      case ElemType::Tag::Primitive: break;
    }
    switch (elem.prim) {
      case PrimKind::String: {
        std::string_view text;
        if (!read_string(cur, text)) return false;
        sink_.string({}, {}, text);
        return true;
      }
      case PrimKind::WString: return state_.fail(DecodeError::unsupported("wstring"));
      default: {
        ScalarValue v;
        if (!read_prim(cur, elem.wire_prim(state_.xcdr2), v)) return state_.fail_cursor(cur);
        sink_.scalar({}, {}, widened(elem, v));
        return true;
      }
    }
  }

  // A length-prefixed string without its terminating zero; invalid UTF-8 is
  // replaced, never an error. Valid text is lent straight from the payload.
  bool read_string(CdrCursor& cur, std::string_view& text) {
    ByteView raw;
    if (!cur.read_counted(raw)) return state_.fail_cursor(cur);
    if (!raw.empty() && raw.back() == 0) raw = raw.first(raw.size() - 1);
    text = as_text(raw);
    if (!is_valid_utf8(text)) [[unlikely]] {
      text_.clear();
      append_utf8_lossy(text_, text);
      text = text_;
    }
    return true;
  }

  // One entry of a member list, matched to a field by effective member id.
  // Unknown ids are passed over; failures are logged and dropped.
  void decode_member(const StructLayout& layout, std::uint32_t id, ByteView body,
                     const CdrCursor& outer) {
    const std::optional<std::size_t> index = field_for_member_id(layout.fields, id);
    if (!index) return;
    const FieldLayout& f = layout.fields[*index];
    // A member whose type has no reading is passed over by its header, as
    // construction announced.
    if (f.elem.is_unreadable()) return;
    const std::size_t mark = path_.size();
    if (paths_) push(f.name);
    CdrCursor inner = outer.sub(body);
    bool ok = true;
    ++open_members_;
    if (materialized_) {
      if (layout.is_union && *index == 0) [[unlikely]] {
        // A union's discriminator comes with it whatever the selection, and
        // with an empty path, as where the union is positional.
        BaseScope empty(base_, path_, true);
        ok = walk_value(f, inner);
      } else if (projecting_ && !sink_.wants_field(path())) {
        ok = true;
      } else if (f.dims.empty() && f.elem.is_primitive(PrimKind::WString)) {
        // Wide strings have no decoding here; the raw member is handed over.
        sink_.bytes(path(), f.name, body);
      } else {
        ok = walk_value(f, inner);
      }
    } else if (f.dims.empty()) {
      ok = walk_scalar(f, inner);
    }
    --open_members_;
    path_.truncate(mark);
    if (!ok) log_skipped_member(id, state_.error);
  }

  // Union values (cdr_walk_union.hpp). `name` is what the union's
  // begin_struct reports; it is used before anything is pushed to the path.
  bool walk_union(std::size_t index, std::string_view name, CdrCursor& cur);
  bool read_positional_union(const StructLayout& layout, std::string_view name, bool open,
                             CdrCursor& cur);
  bool walk_root_union(const StructLayout& layout, CdrCursor& cur);

  // A container opened inside a member of a member list is closed when the
  // member fails: the failure is dropped and the walk goes on, so the sink
  // must still see balanced nesting. Elsewhere a failure ends the walk and
  // the stream simply stops. Always returns false.
  bool close_after_failure(bool sequence) {
    if (open_members_ > 0) {
      if (sequence) {
        sink_.end_seq();
      } else {
        sink_.end_struct();
      }
    }
    return false;
  }

  // The same for a map.
  bool close_map_after_failure() {
    if (open_members_ > 0) sink_.end_map();
    return false;
  }

  WalkState state_;
  Sink& sink_;
  const bool output_;
  const bool materialized_;
  const bool projecting_;
  const bool paths_;  // someone reads member paths: the sink, or its selection
  PathBuffer path_;
  std::size_t base_ = 0;
  unsigned open_members_ = 0;  // member-list members being decoded
  std::vector<std::uint8_t> scratch_;  // big-endian rows in host order
  std::string text_;                   // strings repaired from invalid UTF-8
};

// Walks one whole payload (encapsulation header included) into `sink`; from
// `at` on, the events of the root's members before it are not delivered.
template <class Sink>
Result<void> walk_payload(const Schema& schema, ByteView payload, Sink& sink, ResumePoint at = {}) {
  if (!schema.compiled) [[unlikely]] return fail_decode(kUncompiledSchema);
  Result<Encapsulation> enc = read_encapsulation(payload);
  if (!enc) return fail(std::move(enc.error()));
  CdrCursor cur(payload.subspan(4), enc->little_endian, enc->xcdr2);
  CdrWalker<Sink> walker(schema, sink, enc->xcdr2, payload.size());
  bool ok = true;
  switch (enc->root) {
    case Encapsulation::Root::Positional: ok = walker.walk_root_positional(cur, at); break;
    case Encapsulation::Root::Delimited: ok = walker.walk_root_delimited(cur, at); break;
    case Encapsulation::Root::MemberList:
      // Plans never read member lists, so no walk resumes inside one.
      if (!at.at_start()) return fail_decode("cannot resume the walk inside a member list");
      ok = walker.walk_root_members(cur);
      break;
  }
  if (!ok) return fail(std::move(walker.error()));
  return {};
}

}  // namespace brindle::cdr

// The union members of CdrWalker.
#include "brindle/decode/wire/cdr/cdr_walk_union.hpp"
