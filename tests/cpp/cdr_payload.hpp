// Helpers for the CDR walk tests: payloads written as annotated hex text,
// small schema builders, and a run of the walk into a RecordingSink.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/schema/model.hpp"
#include "brindle/decode/wire/cdr/cdr_wire.hpp"
#include "recording_sink.hpp"

namespace brindle::testing {

using Events = std::vector<std::string>;

// "00 01 00 00 05 00 00 00" -> bytes; spaces and '|' separate groups, and
// "(...)" labels the bytes before it.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  bool label = false;
  for (char c : text) {
    if (c == '(' || c == ')') label = c == '(';
    if (label) continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline FieldLayout member(std::string name, ElemType elem, std::vector<ArrayDim> dims = {}) {
  FieldLayout f;
  f.name = std::move(name);
  f.elem = elem;
  f.dims = std::move(dims);
  if (!f.dims.empty()) {
    f.shape = f.dims[0].dynamic ? FieldShape::sequence() : FieldShape::fixed(f.dims[0].len);
  }
  return f;
}
inline FieldLayout prim(std::string name, PrimKind kind, std::vector<ArrayDim> dims = {}) {
  return member(std::move(name), ElemType::primitive(kind), std::move(dims));
}
inline FieldLayout optional(FieldLayout f) {
  f.optional = true;
  return f;
}
inline StructLayout type(std::vector<FieldLayout> fields,
                         Extensibility ext = Extensibility::Final) {
  StructLayout s;
  s.fields = std::move(fields);
  s.extensibility = ext;
  return s;
}
// structs[0] is the root; compiled as a decoder compiles its own (a test
// that changes it afterwards compiles it again).
inline Schema schema(std::vector<StructLayout> structs) {
  Schema s;
  s.structs = std::move(structs);
  compile_members(s);
  return s;
}

inline const ArrayDim kSeq = ArrayDim::sequence();
inline ArrayDim fixed(std::uint64_t n) { return ArrayDim::fixed(n); }

struct Outcome {
  Events events;
  std::string error;  // display of the error, empty on success
};

// Walks a compiled copy of `s`, so that a test may change a schema after
// building it.
inline Outcome run(const Schema& s, const std::vector<std::uint8_t>& bytes, bool output = true,
                   bool materialized = true, const FieldSelection* selection = nullptr) {
  RecordingSink sink;
  sink.output = output;
  sink.materialized = materialized;
  sink.selection = selection;
  Schema compiled = s;
  compile_members(compiled);
  Result<void> r = CdrWire().decode_into(compiled, bytes, sink);
  return {sink.events, r ? std::string() : r.error().display()};
}
inline Outcome run(const Schema& s, std::string_view payload, bool output = true,
                   bool materialized = true, const FieldSelection* selection = nullptr) {
  return run(s, hex(payload), output, materialized, selection);
}

}  // namespace brindle::testing
