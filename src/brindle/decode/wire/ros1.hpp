// The ROS 1 serialization walker. A ROS 1 payload is the root message's
// members packed back to back in little-endian order: no header, no
// alignment, no padding. The walker is tolerant of payloads that end early
// (what is missing is simply not reported) and strict only about element
// counts that cannot be right and skipped arrays that run past the end.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "brindle/decode/wire/byte_cursor.hpp"
#include "brindle/decode/wire/wire_decoder.hpp"
#include "brindle/text.hpp"

namespace brindle {

// Walks ROS 1 serialized payloads. Stateless: one instance serves any number
// of payloads and schemas.
class Ros1Wire final : public WireDecoder {
 public:
  Result<StatsMap> decode(const Schema& schema, ByteView payload) const override;
  Result<void> decode_into(const Schema& schema, ByteView payload,
                           DecodeSink& sink) const override;
};

namespace ros1 {


// Reads a little-endian value of type T (an unsigned integer) at `p`.
template <class T>
inline T load_le(const std::uint8_t* p) {
  if constexpr (sizeof(T) == 1) {
    return *p;
  } else {
    return load_wire<T>(p, true);
  }
}

// The read position over one payload. The position is a 64-bit count that may
// move past the end (skips over text and structures saturate instead of
// checking); every read after that finds nothing remaining.
class Reader {
 public:
  explicit Reader(ByteView payload) : data_(payload.data()), len_(payload.size()) {}

  std::uint64_t position() const { return pos_; }
  std::uint64_t remaining() const { return pos_ < len_ ? len_ - pos_ : 0; }
  bool has(std::uint64_t n) const { return remaining() >= n; }
  // The next unread byte, or the end when nothing remains (the position may
  // lie beyond it).
  const std::uint8_t* here() const { return data_ + (pos_ < len_ ? pos_ : len_); }

  // Moves forward by `n`, saturating at the largest position.
  void advance(std::uint64_t n) {
    pos_ = n > std::numeric_limits<std::uint64_t>::max() - pos_
               ? std::numeric_limits<std::uint64_t>::max()
               : pos_ + n;
  }

  // Callers check `has(sizeof(T))` first.
  template <class T>
  T take() {
    const T v = load_le<T>(here());
    pos_ += sizeof(T);
    return v;
  }

  // Counts the rest of the payload as consumed. A value the remaining bytes
  // cannot hold was cut short by the payload's end: nothing of what follows
  // it is there, and reading on from inside it would report the cut value's
  // own bytes as later members.
  void consume_rest() {
    if (pos_ < len_) pos_ = len_;
  }

  // Passes over one length-prefixed text: with at least 4 bytes left, the
  // count n is read and the position moves by 4 + n without checking that n
  // bytes are there (past the end, all counts as consumed); with fewer, the
  // count itself is cut short and the rest is consumed.
  void skip_text() {
    if (!has(4)) return consume_rest();
    const std::uint32_t n = take<std::uint32_t>();
    advance(n);
  }

  // One element count. The guard holds every element to at least one byte,
  // so a count can never promise more elements than there are bytes left;
  // that keeps element loops over a corrupt count bounded by the payload.
  // `label` is called only to word a failure, so callers pay for building it
  // only then.
  template <std::invocable Label>
  Result<std::uint64_t> read_seq_count(Label&& label) {
    if (!has(4)) return truncated_prefix(label());
    const std::uint32_t count = take<std::uint32_t>();
    if (count > remaining()) return lost_sync(label(), count, remaining());
    return count;
  }
  Result<std::uint64_t> read_seq_count(std::string_view label) {
    return read_seq_count([label] { return label; });
  }

 private:
  [[gnu::cold, gnu::noinline]] static std::unexpected<DecodeError> truncated_prefix(
      std::string_view label) {
    return fail_decode(cat("truncated array-length prefix for '", label, "'"));
  }
  [[gnu::cold, gnu::noinline]] static std::unexpected<DecodeError> lost_sync(
      std::string_view label, std::uint64_t count, std::uint64_t remaining) {
    return fail_decode(cat("array '", label, "' length ", count, " > remaining ", remaining,
                           " bytes \xE2\x80\x94 decoder lost sync"));
  }

  const std::uint8_t* data_;
  std::uint64_t len_;
  std::uint64_t pos_ = 0;
};

}  // namespace ros1
}  // namespace brindle
