/*
 * Delivers a parsed JSON document to a DecodeSink by following a per-struct list of JsonOp, one op
 * for each schema field in order. Walker::members pairs each field name with its op. It keeps the
 * dotted path in a PathBuffer for projection and error messages, and sends the value to single or
 * array; Object ops recurse into members for op.target. Three sink flags are read once at
 * construction: output_ gates scalars, materialized_ gates strings, text and arrays, and
 * projecting_ turns on wants_field checks. write_json serialises Text members without recursion.
 */
#include "brindle/decode/wire/json_walk.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brindle/decode/wire/path_buffer.hpp"
#include "brindle/text.hpp"

namespace brindle {

namespace {

using Kind = JsonOp::Kind;
using Value = rapidjson::Value;

// The jsonschema type word of a kind.
std::string_view kind_name(Kind kind) {
  // The word appears only in mismatch messages. Text accepts any JSON value, so it has no type
  // word and falls through to "any".
  switch (kind) {
    case Kind::Int: return "integer";
    case Kind::Float: return "number";
    case Kind::String: return "string";
    case Kind::Bool: return "boolean";
    case Kind::Object: return "object";
    case Kind::Text: break;
  }
  return "any";
}

// An integer member's value: a JSON integer within 64 signed bits, or a
// number with no fraction inside that range (2.0 is the integer 2).
bool as_integer(const Value& v, std::int64_t& out) {
  // IsInt64 is tested first so that exactly parsed integers never pass through a double. A Uint64
  // above the int64 range is neither Int64 nor Double, so it is rejected.
  if (v.IsInt64()) {
    out = v.GetInt64();
    return true;
  }
  if (!v.IsDouble()) return false;
  const double d = v.GetDouble();
  // 2^63 is exact as a double; everything below it in magnitude converts.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
    return false;
  }
  out = static_cast<std::int64_t>(d);
  return true;
}

// One Walker serves a single walk_json call. Its path, numeric block and text buffer are reused
// for every member of that walk.
class Walker {
 public:
  Walker(const JsonLayout& layout, DecodeSink& sink)
      : layout_(layout),
        sink_(sink),
        output_(sink.wants_output()),
        materialized_(sink.wants_materialized()),
        projecting_(materialized_ && sink.projecting()) {}

  // `s` indexes both the schema's structs and layout_.ops, and ops[i] describes fields[i]. The
  // name is pushed before the projection test so that wants_field sees the full dotted path, e.g.
  // "pose.x". The path is truncated back to `mark` after each member.
  Result<void> members(const Value& object, std::uint32_t s) {
    const std::vector<FieldLayout>& fields = layout_.schema.structs[s].fields;
    const std::vector<JsonOp>& ops = layout_.ops[s];
    const std::size_t mark = path_.size();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const std::string& name = fields[i].name;
      path_.push(0, name);
      if (projecting_ && !sink_.wants_field(path_.from(0))) {
        path_.truncate(mark);
        continue;
      }
      const auto found =
          object.FindMember(Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
      // An absent member and a null member deliver nothing, not even on a strict schema.
      if (found != object.MemberEnd() && !found->value.IsNull()) {
        auto done = ops[i].array ? array(found->value, ops[i], name) : single(found->value, ops[i], name);
        if (!done) return done;
      }
      path_.truncate(mark);
    }
    return {};
  }

 private:
  // The member's segment is still pushed, so the message names the full path, e.g. "member 'a.b'
  // does not hold an array of type integer, as the schema says".
  Result<void> mismatch(Kind kind, bool array) {
    return fail_decode(cat("member '", path_.from(0), "' does not hold ",
                           array ? "an array of " : "a value of ", "type ", kind_name(kind),
                           ", as the schema says"));
  }

  Result<void> single(const Value& v, const JsonOp& op, const std::string& name) {
    const std::string_view path = path_.from(0);
    switch (op.kind) {
      case Kind::Int: {
        std::int64_t i = 0;
        if (!as_integer(v, i)) return mismatch(op.kind, false);
        if (output_) sink_.scalar(path, name, ScalarValue::from_int(i));
        return {};
      }
      case Kind::Float:
        if (!v.IsNumber()) return mismatch(op.kind, false);
        if (output_) sink_.scalar(path, name, ScalarValue::from_float(v.GetDouble()));
        return {};
      case Kind::Bool:
        if (!v.IsBool()) return mismatch(op.kind, false);
        if (output_) sink_.scalar(path, name, ScalarValue::from_bool(v.GetBool()));
        return {};
      case Kind::String:
        if (!v.IsString()) return mismatch(op.kind, false);
        // The view is built from the pointer and the length, so embedded NUL bytes in the string
        // survive.
        if (materialized_) sink_.string(path, name, {v.GetString(), v.GetStringLength()});
        return {};
      case Kind::Text:
        // A Text member has no type check: objects, arrays and numbers all become their compact
        // JSON text, written into the reused text_.
        if (materialized_) {
          write_json(v, text_);
          sink_.string(path, name, text_);
        }
        return {};
      case Kind::Object: {
        if (!v.IsObject()) return mismatch(op.kind, false);
        // begin_struct comes only after the IsObject check. end_struct is emitted only when every
        // nested member succeeded; otherwise the error goes up unchanged.
        sink_.begin_struct(name);
        auto done = members(v, op.target);
        if (done) sink_.end_struct();
        return done;
      }
    }
    return {};
  }

  Result<void> array(const Value& v, const JsonOp& op, const std::string& name) {
    if (!v.IsArray()) return mismatch(op.kind, true);
    // A non-materializing sink still has the container type checked, but it gets no events for
    // arrays.
    if (!materialized_) return {};
    const auto items = v.GetArray();
    if (op.kind == Kind::Int || op.kind == Kind::Float) {
      // One block of 8-byte values; it is reused from message to message.
      block_.resize(static_cast<std::size_t>(items.Size()) * 8);
      std::size_t at = 0;
      for (const Value& item : items) {
        if (op.kind == Kind::Int) {
          std::int64_t i = 0;
          if (!as_integer(item, i)) return mismatch(op.kind, true);
          std::memcpy(block_.data() + at, &i, 8);
        } else {
          if (!item.IsNumber()) return mismatch(op.kind, true);
          const double d = item.GetDouble();
          std::memcpy(block_.data() + at, &d, 8);
        }
        at += 8;
      }
      sink_.numeric_array(path_.from(0), name,
                          op.kind == Kind::Int ? NumericKind::Int64 : NumericKind::Float64,
                          ByteView(block_.data(), at));
      return {};
    }
    // Every element is checked before the first event, so that a mismatch
    // leaves no sequence open.
    for (const Value& item : items) {
      // Text fits any element. Int and Float never reach this point, having returned above.
      const bool fits = op.kind == Kind::Text || (op.kind == Kind::Bool && item.IsBool()) ||
                        (op.kind == Kind::String && item.IsString()) ||
                        (op.kind == Kind::Object && item.IsObject());
      if (!fits) return mismatch(op.kind, true);
    }
    sink_.begin_seq(name, items.Size());
    for (const Value& item : items) {
      switch (op.kind) {
        case Kind::Bool: sink_.scalar({}, {}, ScalarValue::from_bool(item.GetBool())); break;
        case Kind::String: sink_.string({}, {}, {item.GetString(), item.GetStringLength()}); break;
        case Kind::Text:
          write_json(item, text_);
          sink_.string({}, {}, text_);
          break;
        // Only Object reaches here. Each element recurses into members with op.target as its own
        // struct.
        default: {
          sink_.begin_struct({});
          if (auto done = members(item, op.target); !done) return done;
          sink_.end_struct();
          break;
        }
      }
    }
    sink_.end_seq();
    return {};
  }

  const JsonLayout& layout_;
  DecodeSink& sink_;
  const bool output_;
  const bool materialized_;
  const bool projecting_;
  PathBuffer path_;
  std::vector<std::uint8_t> block_;
  std::string text_;
};

}  // namespace

// An untyped layout delivers the raw text under path "json", using the name of struct 0's only
// field. A typed layout requires a top-level object, and struct 0 is the root.
Result<void> walk_json(const JsonLayout& layout, const Value& document, std::string_view text,
                       DecodeSink& sink) {
  if (!layout.typed) {
    if (sink.wants_materialized() && (!sink.projecting() || sink.wants_field("json"))) {
      sink.string("json", layout.schema.structs[0].fields[0].name, text);
    }
    return {};
  }
  if (!document.IsObject()) return fail_decode("the JSON document is not an object");
  return Walker(layout, sink).members(document, 0);
}

// The explicit stack replaces recursion. Each pass writes `v` (opening a container pushes it),
// then steps the innermost open container. After a close, `v` is null so that the next pass only
// steps the parent. For example, [1,{}] writes "[", then 1, then "{" and pushes it; the empty
// object closes at once, and then the array closes at index 2.
void write_json(const Value& value, std::string& out) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // The containers being written, each with the position of its next item.
  struct Open {
    const Value* container;
    rapidjson::SizeType next;
  };
  std::vector<Open> open;
  const Value* v = &value;
  for (;;) {
    if (v != nullptr) {
      switch (v->GetType()) {
        case rapidjson::kNullType: writer.Null(); break;
        case rapidjson::kFalseType: writer.Bool(false); break;
        case rapidjson::kTrueType: writer.Bool(true); break;
        case rapidjson::kStringType: writer.String(v->GetString(), v->GetStringLength()); break;
        case rapidjson::kNumberType:
          // Integers keep their exact form, signed first and then unsigned above the int64 range.
          // Only true doubles go through Double.
          if (v->IsInt64()) {
            writer.Int64(v->GetInt64());
          } else if (v->IsUint64()) {
            writer.Uint64(v->GetUint64());
          } else {
            writer.Double(v->GetDouble());
          }
          break;
        case rapidjson::kObjectType:
          writer.StartObject();
          open.push_back({v, 0});
          break;
        case rapidjson::kArrayType:
          writer.StartArray();
          open.push_back({v, 0});
          break;
      }
    }
    if (open.empty()) break;
    Open& top = open.back();
    if (top.container->IsObject()) {
      if (top.next == top.container->MemberCount()) {
        writer.EndObject();
        open.pop_back();
        v = nullptr;
        continue;
      }
      const auto& member = *(top.container->MemberBegin() + top.next++);
      writer.Key(member.name.GetString(), member.name.GetStringLength());
      v = &member.value;
    } else {
      if (top.next == top.container->Size()) {
        writer.EndArray();
        open.pop_back();
        v = nullptr;
        continue;
      }
      v = &(*top.container)[top.next++];
    }
  }
  // `out` is replaced, never appended to.
  out.assign(buffer.GetString(), buffer.GetSize());
}

}  // namespace brindle
