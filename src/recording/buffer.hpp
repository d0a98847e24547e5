// A block of bytes owned by a reader: a decompressed chunk, a summary
// section, a run of records. Allocated without zero-filling (every byte is
// written by the read or decompression that fills it), and only after the
// size was checked against what the recording can back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "brindle/error.hpp"
#include "brindle/text.hpp"

namespace recording {

class Buffer {
 public:
  Buffer() = default;
  // Fails (instead of throwing) when the memory cannot be had.
  static brindle::Result<Buffer> allocate(std::uint64_t size, std::string_view what) {
    Buffer b;
    if (size > 0) {
      try {
        if (size > static_cast<std::uint64_t>(PTRDIFF_MAX)) throw std::bad_alloc();
        b.data_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size));
      } catch (const std::bad_alloc&) {
        return brindle::fail({brindle::DecodeError::Kind::Io,
                              brindle::cat("cannot allocate ", size, " bytes for ", what)});
      }
    }
    b.size_ = b.capacity_ = static_cast<std::size_t>(size);
    return b;
  }

  // Makes it `size` bytes (more than now), keeping what it holds: within
  // its capacity when it can, else in a new block.
  brindle::Result<void> grow(std::uint64_t size, std::string_view what) {
    if (size <= capacity_) {
      size_ = static_cast<std::size_t>(size);
      return {};
    }
    auto bigger = allocate(size, what);
    if (!bigger) return brindle::fail(bigger.error());
    if (size_ != 0) std::memcpy(bigger->data(), data_.get(), size_);
    *this = std::move(*bigger);
    return {};
  }
  // Makes it `size` bytes whose content does not matter, reusing its block
  // when it is large enough.
  brindle::Result<void> reset(std::uint64_t size, std::string_view what) {
    size_ = 0;
    return grow(size, what);
  }
  // Forgets all but the first `size` bytes (no reallocation).
  void shrink_to(std::size_t size) {
    if (size < size_) size_ = size;
  }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> view() const { return {data_.get(), size_}; }
  void clear() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Blocks kept for reuse between chunks. PERF NOTE: a fresh block for every
// chunk costs a page fault and a page of zeros from the kernel per 4 KiB
// (about a fifth of reading a zstd recording); a few kept blocks make the
// steady state allocate nothing. Holds at most a few blocks, so the memory
// kept is that of the chunks in flight.
class BufferPool {
 public:
  // An empty buffer with a block of at least `size` bytes of capacity if one
  // is kept (the smallest such), else an empty buffer without one.
  Buffer take(std::uint64_t size) {
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].capacity() >= size && (best == kept_.size() || kept_[i].capacity() < kept_[best].capacity())) {
        best = i;
      }
    }
    if (best == kept_.size()) return {};
    Buffer b = std::move(kept_[best]);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    b.shrink_to(0);  // its block, none of its old bytes
    return b;
  }
  void give(Buffer&& b) {
    if (b.capacity() == 0) return;
    if (kept_.size() >= kKept) {
      // Keep the larger blocks: they serve more chunks.
      auto smallest = std::min_element(kept_.begin(), kept_.end(), [](const Buffer& x, const Buffer& y) {
        return x.capacity() < y.capacity();
      });
      if (smallest->capacity() >= b.capacity()) return;
      kept_.erase(smallest);
    }
    kept_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKept = 4;
  std::vector<Buffer> kept_;
};

}  // namespace recording
