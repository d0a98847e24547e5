// The dotted path of the member a walk is at, shared by the wire walkers.
//
// PERF NOTE: a materialising walk appends a segment for nearly every member
// and cuts it back afterwards, millions of times per second, so this is
// join_path's rule written out over a plain buffer that only ever grows: one
// capacity check and one short copy per segment. The buffer's storage
// outlives the walk (one spare per thread), so a steady stream of messages
// allocates none; a walk started from inside another finds the spare taken
// and grows its own.
//
// Walkers keep a `base`: the current prefix is the buffer from `base` on.
// Where a subtree must see an empty prefix, the walker moves `base` to the
// end instead of copying anything, and moves it back afterwards (BaseScope).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "brindle/decode/schema/model.hpp"

namespace brindle {

class PathBuffer {
 public:
  PathBuffer() : buf_(std::move(spare())) {
    if (buf_.size() < kInitial) buf_.resize(kInitial);
  }
  ~PathBuffer() { spare() = std::move(buf_); }
  PathBuffer(const PathBuffer&) = delete;
  PathBuffer& operator=(const PathBuffer&) = delete;

  std::size_t size() const { return size_; }
  // The path from `base` on.
  std::string_view from(std::size_t base) const { return {buf_.data() + base, size_ - base}; }
  void truncate(std::size_t size) { size_ = size; }

  // Appends member `name` below the path that starts at `base`: after a dot
  // unless that path is empty, as join_path writes it (path_segment).
  [[gnu::always_inline]] void push(std::size_t base, std::string_view name) {
    push_segment(base, path_segment(name));
  }
  // The same with the segment decided already (MemberRecord::segment).
  [[gnu::always_inline]] void push_segment(std::size_t base, std::string_view segment) {
    const std::size_t n = segment.size();
    const std::size_t need = size_ + 1 + n;
    if (need > buf_.size()) [[unlikely]] grow(need);
    char* out = buf_.data() + size_;
    if (size_ > base) *out++ = '.';
    copy(out, segment.data(), n);
    size_ = static_cast<std::size_t>(out - buf_.data()) + n;
  }

 private:
  static constexpr std::size_t kInitial = 128;

  // PERF NOTE: member names are short; up to 16 bytes they are copied as two
  // overlapping fixed-size moves (reading exactly the name's bytes) instead
  // of a call to memcpy.
  [[gnu::always_inline]] static void copy(char* out, const char* in, std::size_t n) {
    if (n >= 8 && n <= 16) [[likely]] {
      std::memcpy(out, in, 8);
      std::memcpy(out + n - 8, in + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(out, in, 4);
      std::memcpy(out + n - 4, in + n - 4, 4);
    } else if (n > 0 && n < 4) {
      out[0] = in[0];
      out[n / 2] = in[n / 2];
      out[n - 1] = in[n - 1];
    } else if (n > 16) {
      std::memcpy(out, in, n);
    }
  }

  static std::string& spare() {
    thread_local std::string storage;
    return storage;
  }
  [[gnu::noinline]] void grow(std::size_t need) {
    buf_.resize(std::max(need, 2 * buf_.size()));
  }

  std::string buf_;  // capacity only; the path is its first size_ bytes
  std::size_t size_ = 0;
};

// For the life of the scope, gives the walk below it an empty prefix when
// `empty_prefix` is set, by moving a walker's `base` to the end of its path
// buffer; `base` is put back when the scope ends, however the walk returns.
class BaseScope {
 public:
  BaseScope(std::size_t& base, const PathBuffer& path, bool empty_prefix)
      : base_(base), saved_(base) {
    if (empty_prefix) base = path.size();
  }
  ~BaseScope() { base_ = saved_; }
  BaseScope(const BaseScope&) = delete;
  BaseScope& operator=(const BaseScope&) = delete;

 private:
  std::size_t& base_;
  std::size_t saved_;
};

}  // namespace brindle
