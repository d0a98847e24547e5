// Messages as JSON lines without Python values: the text that
//   JsonRenderer(mode).dumps(codec.decode(payload))
// makes (or of codec.decode_fields(payload, paths)), written straight from
// the walk of the payload.
//
// The text is Python's, byte for byte: compact separators, non-ASCII text
// as it is, keys in the order the decoded dict holds them, times as
// {"sec":..,"nanosec":..}, uint8 rows as bytes (base64, hex or
// {"bytes":N}), other numeric rows as arrays, floats as repr writes them and
// the non-finite ones as "NaN", "Infinity", "-Infinity", a union as its
// "discriminator" and the selected arm.
//
// One thing a text written front to back cannot do is what a dict does with
// a key it is given twice (a member list repeating a member, a schema with
// two members of one name): keep the key in its first place with the later
// value. Such a message comes back as RenderOutcome::FallBack, with nothing
// written; the caller renders it from its decoded value instead.
#pragma once

#include <cstdint>
#include <string>

#include "brindle/decode/decoder.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "brindle/error.hpp"
#include "jsonlines/json_sink.hpp"

namespace jsonlines {

enum class RenderOutcome : std::uint8_t {
  Done,      // the message's object was appended
  FallBack,  // nothing was appended: render this message from its decoded value
};

// Renders the messages of one channel. Holds what the schema tells about
// the keys of its objects, worked out once; immutable, so one renderer may
// serve several threads, each with its own output string.
class MessageRenderer {
 public:
  // `decoder` must outlive the renderer.
  explicit MessageRenderer(const brindle::Decoder& decoder);

  // Appends the JSON object of `payload` to `out`. `selection` (null: the
  // whole message) keeps only the members it wants, as decode_fields does.
  // A decode failure is the codec's DecodeError for the same payload, and
  // like FallBack leaves `out` as it was. Running out of memory throws
  // std::bad_alloc, `out` left as it was too.
  [[nodiscard]] brindle::Result<RenderOutcome> render(brindle::ByteView payload,
                                                      const brindle::FieldSelection* selection,
                                                      const JsonOptions& options,
                                                      std::string& out) const;

 private:
  const brindle::Decoder& decoder_;
  JsonSink::Keys keys_;
};

// One message with a renderer made for it; a caller with many messages of a
// channel keeps a MessageRenderer instead, which reads the schema once.
[[nodiscard]] brindle::Result<RenderOutcome> render_json(const brindle::Decoder& decoder,
                                                         brindle::ByteView payload,
                                                         const brindle::FieldSelection* selection,
                                                         const JsonOptions& options,
                                                         std::string& out);

// What str() of the exception the codec raises for `error` reads: the bare
// reason of an Unsupported error (UnsupportedMessage), "decode failed: "
// and the display for every other one (ValueError).
std::string failure_text(const brindle::DecodeError& error);

}  // namespace jsonlines
