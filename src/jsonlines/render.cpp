/*
 * Renders a payload straight into JSON text by walking it with the decoder into a JsonSink. The
 * constructor works out once, from the walked schema, two facts about object keys: whether every
 * member name can be written without escaping, and whether some object could get one key twice.
 * render copies these, may switch the repeat check on for a payload whose root is a member list,
 * and runs the walk. On a decode failure, a sink fallback or an exception it cuts `out` back to
 * its size before the call, so `out` either grows by one whole object or is left as it was.
 */
#include "jsonlines/render.hpp"

#include <algorithm>
#include <vector>

#include "brindle/decode/typed_walk.hpp"
#include "brindle/decode/wire/cdr/cdr_framing.hpp"

namespace jsonlines {

namespace {

std::string_view key_of(std::string_view name) { return brindle::value_key(name); }

// With no walked schema the Keys come back as default-constructed. Otherwise `check` turns on for
// any mutable struct, for any union whose default arm or some arm is field 0, and for any struct
// with two fields of one key; `plain` turns off as soon as one field name needs escaping.
JsonSink::Keys keys_of(const brindle::Decoder& decoder) {
  JsonSink::Keys keys;
  const brindle::Schema* schema = brindle::walked_schema(decoder);
  if (schema == nullptr) return keys;
  std::vector<std::string_view> names;
  for (const brindle::StructLayout& s : schema->structs) {
    // Member lists may repeat a member.
    if (s.extensibility == brindle::Extensibility::Mutable) keys.check = true;
    names.clear();
    for (const brindle::FieldLayout& f : s.fields) {
      names.push_back(key_of(f.name));
      if (!is_plain(f.name)) keys.plain = false;
    }
    // A union whose arm is its discriminator gives that key twice.
    if (s.union_layout) {
      const brindle::UnionLayout& u = *s.union_layout;
      if (u.default_arm == 0u) keys.check = true;
      for (const brindle::UnionArm& arm : u.arms) keys.check |= arm.field == 0;
    }
    // Two members of one key (a union arm named "discriminator" among them).
    std::sort(names.begin(), names.end());
    // Sorting puts equal keys side by side, so adjacent_find sees a repeat: the keys {b, a, b}
    // sort to {a, b, b}, and the pair at index 1 matches.
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) keys.check = true;
  }
  return keys;
}

// Whether the payload's root is a member list, which may repeat a member
// whatever the schema says of the root's type.
bool root_is_member_list(const brindle::Decoder& decoder, brindle::ByteView payload) {
  // Only CDR payloads carry an encapsulation header to read. Every other walker kind answers false
  // without looking at the payload.
  if (decoder.walker_kind() != brindle::WalkerKind::Cdr) return false;
  const auto enc = brindle::cdr::read_encapsulation(payload);
  return enc && enc->root == brindle::cdr::Encapsulation::Root::MemberList;
}

}  // namespace

MessageRenderer::MessageRenderer(const brindle::Decoder& decoder)
    : decoder_(decoder), keys_(keys_of(decoder)) {}

brindle::Result<RenderOutcome> MessageRenderer::render(brindle::ByteView payload,
                                                       const brindle::FieldSelection* selection,
                                                       const JsonOptions& options,
                                                       std::string& out) const {
  const std::size_t start = out.size();
  // A copy, so the renderer's own keys stay unchanged and one renderer can serve several threads.
  // The per-payload test can only switch `check` on, never off.
  JsonSink::Keys keys = keys_;
  if (!keys.check) keys.check = root_is_member_list(decoder_, payload);
  try {
    JsonSink sink(out, options, selection, keys);
    brindle::Result<void> done = brindle::decode_into_as(decoder_, payload, sink);
    if (!done) {
      // The sink may already have written part of the object, so the string is cut back to where
      // this call began.
      out.resize(start);
      return brindle::fail(std::move(done.error()));
    }
    // The sink met a key it cannot place, such as a repeated member. Its partial text is dropped,
    // and the caller renders the message from its decoded value.
    if (sink.fell_back()) {
      out.resize(start);
      return RenderOutcome::FallBack;
    }
    // Reached only after a walk that succeeded without a fallback.
    sink.finish();
    return RenderOutcome::Done;
  } catch (...) {
    out.resize(start);
    throw;
  }
}

brindle::Result<RenderOutcome> render_json(const brindle::Decoder& decoder,
                                           brindle::ByteView payload,
                                           const brindle::FieldSelection* selection,
                                           const JsonOptions& options, std::string& out) {
  return MessageRenderer(decoder).render(payload, selection, options, out);
}

std::string failure_text(const brindle::DecodeError& error) {
  if (error.kind == brindle::DecodeError::Kind::Unsupported) return error.text;
  return "decode failed: " + error.display();
}

}  // namespace jsonlines
