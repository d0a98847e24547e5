// The ROS 1 walk itself, a template over the sink type so that a final sink
// (StatsSink, the Python value builder) gets direct, inlinable calls. Include
// it only where a walk is instantiated; everything else uses Ros1Wire.
#pragma once

#include <optional>
#include <vector>

#include "brindle/decode/wire/path_buffer.hpp"
#include "brindle/decode/wire/resume_point.hpp"
#include "brindle/decode/wire/ros1.hpp"
#include "brindle/decode/wire/walk_limits.hpp"

namespace brindle::ros1 {

// Bytes one element of a fixed-size kind takes on the wire (time types
// included); 0 for text and structures, which have no fixed size.
constexpr std::uint64_t fixed_size(const ElemType& elem) {
  switch (elem.tag) {
    case ElemType::Tag::Time:
    case ElemType::Tag::Duration: return 8;
    case ElemType::Tag::Primitive: return prim_size(elem.prim);
    case ElemType::Tag::Struct:
    case ElemType::Tag::Unreadable: return 0;
  }
  return 0;
}

// ROS definitions have no type without a reading (IDL ones may); a member
// marked so is refused rather than misread.
[[gnu::cold, gnu::noinline]] inline std::unexpected<DecodeError> unreadable_member(
    const FieldLayout& m) {
  return std::unexpected(DecodeError::decode(unreadable_text(m)));
}

[[gnu::cold, gnu::noinline]] inline std::unexpected<DecodeError> too_deep() {
  return fail(depth_error());
}

[[gnu::cold, gnu::noinline]] inline std::unexpected<DecodeError> wstring_unsupported() {
  return fail(DecodeError::unsupported("wstring"));
}

[[gnu::cold, gnu::noinline]] inline std::unexpected<DecodeError> size_overflow(
    std::string_view label) {
  return fail_decode(cat("array '", label, "' size overflow"));
}

[[gnu::cold, gnu::noinline]] inline std::unexpected<DecodeError> past_end(std::string_view label,
                                                                   std::uint64_t needs,
                                                                   std::uint64_t remaining) {
  return fail_decode(cat("array '", label, "' extends past payload end: needs ", needs,
                         " bytes, ", remaining, " remaining \xE2\x80\x94 decoder lost sync"));
}

// One walk over one payload. The walker is a template over the sink: a
// final sink (StatsSink in Ros1Wire::decode, the Python value builder through
// typed_walk.hpp) gets direct calls, and Ros1Wire::decode_into instantiates
// it for the abstract DecodeSink. The sink's three answers are asked once
// per walk: they describe the sink, not the member.
//
// Paths live in one buffer per walk. The current prefix is the buffer's tail
// from `base_`; a member's path is appended only when the sink will see it or
// be asked about it, and cut back after the member. Where the event contract
// asks for an empty prefix (nested structures of a sink that takes no output,
// array elements of a sink that is not projecting) a BaseScope moves `base_`
// to the end of the buffer instead of copying anything.
template <class Sink>
class Walk {
 public:
  Walk(const Schema& schema, ByteView payload, Sink& sink)
      : structs_(schema.structs),
        members_(schema.members.data()),
        reader_(payload),
        sink_(sink),
        output_(sink.wants_output()),
        materialized_(sink.wants_materialized()),
        projecting_(sink.projecting()),
        selecting_(materialized_ && projecting_),
        paths_(sink_reads_paths<Sink>()),
        free_(payload.size()) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The root structure `index`; from `at` on, where a plan stopped, the
  // members before `at.member` are not walked.
  Result<void> root(std::size_t index, ResumePoint at = {}) {
    if (at.at_start()) [[likely]] return walk_struct(index);
    if (at.member > structs_[index].fields.size() || !reader_.has(at.offset)) [[unlikely]] {
      return fail_decode("cannot resume the walk inside this root");
    }
    reader_.advance(at.offset);
    return walk_struct(index, at.member);
  }

 private:
  std::string_view current_path() const { return path_.from(base_); }

  // Appends `name` as the next segment of the current prefix.
  void push_segment(const std::string& name) { path_.push(base_, name); }

  // Tells a sink that keys members by field id which member the next event
  // is of (sink.hpp).
  [[gnu::always_inline]] void note_field(std::uint32_t field, std::string_view name) {
    if constexpr (sink_takes_field_ids<Sink>()) sink_.next_field(field, name.data());
  }
  [[gnu::always_inline]] void note_field(const FieldLayout& f) { note_field(f.field, f.name); }

  // Wire reads -----------------------------------------------------------

  // A value the payload cannot hold: nothing to report, and the rest of the
  // payload counts as consumed (Reader::consume_rest).
  [[gnu::cold, gnu::noinline]] std::nullopt_t cut_short() {
    reader_.consume_rest();
    return std::nullopt;
  }

  // A fixed-size primitive, or nothing when the payload cannot hold it (the
  // rest of the payload is then consumed). Text kinds are passed over and
  // yield nothing.
  [[gnu::always_inline]] std::optional<ScalarValue> read_prim(PrimKind kind) {
    switch (kind) {
      case PrimKind::Bool:
        if (!reader_.has(1)) return cut_short();
        return ScalarValue::from_bool(reader_.take<std::uint8_t>() != 0);
      case PrimKind::Int8:
        if (!reader_.has(1)) return cut_short();
        return ScalarValue::from_int(static_cast<std::int8_t>(reader_.take<std::uint8_t>()));
      case PrimKind::Int16:
        if (!reader_.has(2)) return cut_short();
        return ScalarValue::from_int(static_cast<std::int16_t>(reader_.take<std::uint16_t>()));
      case PrimKind::Int32:
        if (!reader_.has(4)) return cut_short();
        return ScalarValue::from_int(static_cast<std::int32_t>(reader_.take<std::uint32_t>()));
      case PrimKind::Int64:
        if (!reader_.has(8)) return cut_short();
        return ScalarValue::from_int(static_cast<std::int64_t>(reader_.take<std::uint64_t>()));
      case PrimKind::UInt8:
        if (!reader_.has(1)) return cut_short();
        return ScalarValue::from_uint(reader_.take<std::uint8_t>());
      case PrimKind::UInt16:
        if (!reader_.has(2)) return cut_short();
        return ScalarValue::from_uint(reader_.take<std::uint16_t>());
      case PrimKind::UInt32:
        if (!reader_.has(4)) return cut_short();
        return ScalarValue::from_uint(reader_.take<std::uint32_t>());
      case PrimKind::UInt64:
        if (!reader_.has(8)) return cut_short();
        return ScalarValue::from_uint(reader_.take<std::uint64_t>());
      case PrimKind::Float32:
        if (!reader_.has(4)) return cut_short();
        return ScalarValue::from_float(std::bit_cast<float>(reader_.take<std::uint32_t>()));
      case PrimKind::Float64:
        if (!reader_.has(8)) return cut_short();
        return ScalarValue::from_float(std::bit_cast<double>(reader_.take<std::uint64_t>()));
      case PrimKind::String:
      case PrimKind::WString: reader_.skip_text(); return std::nullopt;
      case PrimKind::Float128: {
        // Packed like every ROS 1 value: 16 bytes, no alignment.
        if (!reader_.has(16)) return cut_short();
        const std::uint8_t* p = reader_.here();
        __float128 q;
        std::memcpy(&q, p, 16);
        reader_.advance(16);
        return ScalarValue::from_float(static_cast<double>(q));
      }
    }
    return std::nullopt;
  }

  // One text, lent until the next read. Nothing when the count or the bytes
  // are not all there (the rest of the payload is then consumed). Ill-formed
  // UTF-8 is replaced, never an error; well-formed text is a view into the
  // payload.
  std::optional<std::string_view> read_string() {
    if (!reader_.has(4)) return cut_short();
    const std::uint32_t n = reader_.take<std::uint32_t>();
    if (!reader_.has(n)) return cut_short();
    const std::string_view raw(reinterpret_cast<const char*>(reader_.here()), n);
    reader_.advance(n);
    if (is_valid_utf8(raw)) return raw;
    text_.clear();
    append_utf8_lossy(text_, raw);
    return std::string_view(text_);
  }

  // Passes over one fixed-size value or text, as read_prim does.
  void pass_prim(PrimKind kind) {
    const std::uint64_t size = prim_size(kind);
    if (size == 0) {
      reader_.skip_text();
    } else if (reader_.has(size)) {
      reader_.advance(size);
    } else {
      reader_.consume_rest();
    }
  }

  // Structures -------------------------------------------------------------

  // Charges a structure or element that started at `before` when it took no
  // bytes (FreeWork); false, with the walk's error, once the budget is spent.
  Result<void> charge_if_free(std::uint64_t before, std::uint64_t units) {
    if (reader_.position() != before || free_.spend(units)) [[likely]] return {};
    return fail(count_error(free_.spent(), reader_.remaining()));
  }

  // The members of one structure from its `first` on, with events, under the
  // current prefix.
  //
  // PERF NOTE: the loop reads the dense member records; a member's
  // FieldLayout is touched only where it is more than a plain value.
  Result<void> walk_struct(std::size_t index, std::size_t first = 0) {
    if (depth_ >= kMaxDepth) return too_deep();
    ++depth_;
    const std::uint64_t start = reader_.position();
    const StructLayout& layout = structs_[index];
    const MemberRecord* records = members_ + layout.first_field;
    const std::size_t count = layout.fields.size();
    for (std::size_t i = first; i < count; ++i) {
      const MemberRecord& r = records[i];
      if (r.plain_value() && !selecting_) {
        // The common case, kept short: one primitive, one event.
        if (auto value = read_prim(r.elem.prim); value && output_) {
          const std::string_view name = layout.fields[i].name;
          const std::size_t mark = path_.size();
          if (paths_) path_.push_segment(base_, r.segment(name));
          note_field(r.field, name);
          sink_.scalar(current_path(), name, *value);
          path_.truncate(mark);
        }
        continue;
      }
      const FieldLayout& m = layout.fields[i];
      const std::size_t mark = path_.size();
      bool have_path = false;
      if (selecting_) {
        push_segment(m.name);
        have_path = true;
        if (!sink_.wants_field(current_path())) {
          path_.truncate(mark);
          if (auto r = walk_field(m); !r) return r;
          continue;
        }
      }
      if (m.shape.is_scalar()) {
        if (auto r = walk_single(m, have_path); !r) return r;
      } else if (materialized_) {
        // The array's own path is only seen by a projecting sink; otherwise
        // its events and its elements' members get the empty prefix.
        if (projecting_ && !have_path) push_segment(m.name);
        BaseScope prefix(base_, path_, !projecting_);
        note_field(m);
        if (auto r = read_array(m.name, m.dims.data(), m.dims.size(), m.elem); !r) return r;
      } else {
        auto label = [this, &m] { return join_path(current_path(), m.name); };
        if (auto r = skip_member_array(m, label); !r) return r;
      }
      path_.truncate(mark);
    }
    --depth_;
    return charge_if_free(start, 1 + count);
  }

  // One single (non-array) member that the sink wants.
  Result<void> walk_single(const FieldLayout& m, bool have_path) {
    note_field(m);
    switch (m.elem.tag) {
      case ElemType::Tag::Time:
      case ElemType::Tag::Duration: {
        if (!reader_.has(8)) {
          reader_.consume_rest();
          return {};
        }
        const std::uint32_t sec = reader_.take<std::uint32_t>();
        const std::uint32_t nsec = reader_.take<std::uint32_t>();
        if (output_) {
          if (!have_path && paths_) push_segment(m.name);
          sink_.time(current_path(), m.name, sec, nsec);
        } else {
          sink_.time({}, m.name, sec, nsec);
        }
        return {};
      }
      case ElemType::Tag::Struct: {
        sink_.begin_struct(m.name);
        if (output_ && !have_path && paths_) push_segment(m.name);
        {
          BaseScope prefix(base_, path_, !output_);
          if (auto r = walk_struct(m.elem.index); !r) return r;
        }
        sink_.end_struct();
        return {};
      }
      case ElemType::Tag::Unreadable: return unreadable_member(m);
      case ElemType::Tag::Primitive: break;
    }
    switch (m.elem.prim) {
      case PrimKind::String:
        if (materialized_) {
          if (auto text = read_string()) {
            if (!have_path && paths_) push_segment(m.name);
            sink_.string(current_path(), m.name, *text);
          }
        } else {
          reader_.skip_text();
        }
        return {};
      case PrimKind::WString:
        if (materialized_) return wstring_unsupported();
        reader_.skip_text();
        return {};
      default:
        if (auto value = read_prim(m.elem.prim); value && output_) {
          if (!have_path && paths_) push_segment(m.name);
          sink_.scalar(current_path(), m.name, *value);
        }
        return {};
    }
  }

  // Arrays with events --------------------------------------------------------

  // One array level; the current path is the array's path (`ap`). `name` is
  // the member's name at the outermost level and empty below it.
  Result<void> read_array(std::string_view name, const ArrayDim* dims, std::size_t ndims,
                          const ElemType& elem) {
    if (ndims == 0) return read_element(elem);
    std::uint64_t count;
    if (dims[0].dynamic) {
      auto c = reader_.read_seq_count([name] { return name; });
      if (!c) return fail(std::move(c.error()));
      count = *c;
    } else {
      count = dims[0].len;
    }
    const bool last = ndims == 1;
    if (last && elem.is_primitive()) {
      if (elem.prim == PrimKind::UInt8) {
        const std::uint64_t n = std::min(count, reader_.remaining());
        sink_.bytes(current_path(), name, ByteView(reader_.here(), n));
        reader_.advance(n);
        return {};
      }
      if (const auto kind = numeric_kind(elem.prim)) {
        // A row cut short keeps the elements the payload holds whole; the
        // bytes of an element cut in two go with the rest of the payload.
        const std::uint64_t size = numeric_size(*kind);
        const std::uint64_t whole = std::min(count, reader_.remaining() / size);
        const std::uint64_t n = whole * size;
        const ByteView block(reader_.here(), n);
        if constexpr (host_is_little_endian()) {
          sink_.numeric_array(current_path(), name, *kind, block);
        } else {
          swapped_.clear();
          push_native_endian(swapped_, block, size, false);
          sink_.numeric_array(current_path(), name, *kind, swapped_);
        }
        reader_.advance(n);
        if (whole < count) reader_.consume_rest();
        return {};
      }
    }
    sink_.begin_seq(name, count);
    if (last) {
      // Leaves that find too few bytes report nothing, and every later one
      // would find the same: once the payload cannot hold one more such
      // element, the rest of the loop is without effect and is cut short.
      // Structure elements always open and close, so they run the full count;
      // but a fixed count far beyond the payload, over elements that find no
      // bytes, would only build empty structures by the billion: refused.
      const std::uint64_t least = leaf_size(elem);
      const bool suspicious = least == 0 && count > reader_.remaining() + kEmptyElementMargin;
      for (std::uint64_t i = 0; i < count; ++i) {
        if (least != 0 && !reader_.has(least)) {
          reader_.consume_rest();
          break;
        }
        const std::uint64_t before = reader_.position();
        if (auto r = read_element(elem); !r) return r;
        if (suspicious && reader_.position() == before) [[unlikely]] {
          return fail(count_error(count, reader_.remaining()));
        }
      }
    } else {
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t before = reader_.position();
        if (auto r = read_array({}, dims + 1, ndims - 1, elem); !r) return r;
        if (auto r = charge_if_free(before, 1); !r) return r;
      }
    }
    sink_.end_seq();
    return {};
  }

  // The fewest bytes an element of a leaf kind needs to be reported at all;
  // 0 for structures (whose events come regardless) and wide strings (which
  // fail at once).
  static constexpr std::uint64_t leaf_size(const ElemType& elem) {
    if (elem.is_time()) return 8;
    if (!elem.is_primitive() || elem.prim == PrimKind::WString) return 0;
    if (elem.prim == PrimKind::String) return 4;
    return prim_size(elem.prim);
  }

  // One array element: events with an empty path and an empty name; a
  // structure element's members are walked under the array's path.
  Result<void> read_element(const ElemType& elem) {
    switch (elem.tag) {
      case ElemType::Tag::Time:
      case ElemType::Tag::Duration:
        if (reader_.has(8)) {
          const std::uint32_t sec = reader_.take<std::uint32_t>();
          const std::uint32_t nsec = reader_.take<std::uint32_t>();
          sink_.time({}, {}, sec, nsec);
        } else {
          reader_.consume_rest();
        }
        return {};
      case ElemType::Tag::Struct: {
        sink_.begin_struct({});
        if (auto r = walk_struct(elem.index); !r) return r;
        sink_.end_struct();
        return {};
      }
      case ElemType::Tag::Unreadable:
        return std::unexpected(DecodeError::decode("an element whose type has no reading"));
      case ElemType::Tag::Primitive: break;
    }
    if (elem.prim == PrimKind::String) {
      if (auto text = read_string()) sink_.string({}, {}, *text);
      return {};
    }
    if (elem.prim == PrimKind::WString) return wstring_unsupported();
    if (auto value = read_prim(elem.prim)) sink_.scalar({}, {}, *value);
    return {};
  }

  // Passing over ------------------------------------------------------------

  // Passes over one member that `wants_field` rejected, without events. Its
  // array messages name it by its bare path segment.
  Result<void> walk_field(const FieldLayout& m) {
    if (m.shape.is_scalar()) {
      switch (m.elem.tag) {
        case ElemType::Tag::Time:
        case ElemType::Tag::Duration:
          if (reader_.has(8)) {
            reader_.advance(8);
          } else {
            reader_.consume_rest();
          }
          return {};
        case ElemType::Tag::Struct: {
          if (depth_ >= kMaxDepth) return too_deep();
          ++depth_;
          const std::uint64_t start = reader_.position();
          const std::vector<FieldLayout>& fields = structs_[m.elem.index].fields;
          for (const FieldLayout& sub : fields) {
            if (auto r = walk_field(sub); !r) return r;
          }
          --depth_;
          return charge_if_free(start, 1 + fields.size());
        }
        case ElemType::Tag::Primitive: pass_prim(m.elem.prim); return {};
        case ElemType::Tag::Unreadable: return unreadable_member(m);
      }
      return {};
    }
    auto label = [&m] { return join_path({}, m.name); };
    return skip_member_array(m, label);
  }

  // Passes over an array member by its shape: a fixed count from the schema,
  // or a count prefix read under the guard.
  template <class Label>
  Result<void> skip_member_array(const FieldLayout& m, Label& label) {
    if (m.shape.is_fixed()) return skip_array(m.elem, m.shape.count, label);
    auto count = reader_.read_seq_count(label);
    if (!count) return fail(std::move(count.error()));
    return skip_array(m.elem, *count, label);
  }

  // Passes over `count` elements. Fixed-size elements are one bound check and
  // one move whatever the count; text and structures go one by one.
  template <class Label>
  Result<void> skip_array(const ElemType& elem, std::uint64_t count, Label& label) {
    if (const std::uint64_t size = fixed_size(elem); size != 0) {
      if (count > std::numeric_limits<std::uint64_t>::max() / size) {
        return size_overflow(label());
      }
      const std::uint64_t bytes = count * size;
      if (bytes > reader_.remaining()) return past_end(label(), bytes, reader_.remaining());
      reader_.advance(bytes);
      return {};
    }
    if (elem.is_primitive()) {
      // Text: each element moves at least 4 bytes, or takes the rest of the
      // payload when its count is cut short.
      for (std::uint64_t i = 0; i < count && reader_.remaining() != 0; ++i) reader_.skip_text();
      return {};
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      // Skipping a structure depends only on the bytes left: an element that
      // started with none left, or moved nothing, and passed, says every
      // remaining one passes the same way, so they need not be walked.
      const std::uint64_t before = reader_.position();
      const bool exhausted = reader_.remaining() == 0;
      if (auto r = skip_struct(elem.index); !r) return r;
      if (exhausted || reader_.position() == before) break;
    }
    return {};
  }

  // Passes over one structure without looking at what remains for its
  // fixed-size members; its array messages name members as declared.
  Result<void> skip_struct(std::size_t index) {
    if (depth_ >= kMaxDepth) return too_deep();
    ++depth_;
    const std::uint64_t start = reader_.position();
    const StructLayout& layout = structs_[index];
    const MemberRecord* records = members_ + layout.first_field;
    const std::size_t count = layout.fields.size();
    for (std::size_t i = 0; i < count; ++i) {
      const MemberRecord& r = records[i];
      if (r.single()) {
        if (r.elem.is_struct()) {
          if (auto done = skip_struct(r.elem.index); !done) return done;
        } else if (const std::uint64_t size = fixed_size(r.elem); size != 0) {
          reader_.advance(size);
        } else {
          reader_.skip_text();
        }
        continue;
      }
      const FieldLayout& m = layout.fields[i];
      auto label = [&m] { return std::string_view(m.name); };
      if (auto done = skip_member_array(m, label); !done) return done;
    }
    --depth_;
    return charge_if_free(start, 1 + count);
  }

  const std::vector<StructLayout>& structs_;
  const MemberRecord* members_;  // by field id (Schema::members)
  Reader reader_;
  Sink& sink_;
  const bool output_;
  const bool materialized_;
  const bool projecting_;
  const bool selecting_;  // materialized and projecting: members are offered
  // The sink reads event paths; when it does not, a member's segment is
  // pushed only to offer it to a selection (`have_path`).
  const bool paths_;
  std::size_t depth_ = 0;
  FreeWork free_;
  PathBuffer path_;
  std::size_t base_ = 0;
  std::string text_;                   // repaired text, lent to one event
  std::vector<std::uint8_t> swapped_;  // byte-swapped rows on big-endian hosts
};


// Walks one whole payload into `sink`; from `at` on, the events of the
// root's members before it are not delivered.
template <class Sink>
Result<void> walk_payload(const Schema& schema, ByteView payload, Sink& sink, ResumePoint at = {}) {
  if (!schema.compiled) [[unlikely]] return fail_decode(kUncompiledSchema);
  Walk<Sink> walk(schema, payload, sink);
  return walk.root(schema.root, at);
}

}  // namespace brindle::ros1
