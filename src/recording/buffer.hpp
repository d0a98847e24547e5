// A block of bytes owned by a reader: a decompressed chunk, a summary
// section, a run of records. Allocated without zero-filling (every byte is
// written by the read or decompression that fills it), and only after the
// size was checked against what the recording can back.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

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
    b.size_ = static_cast<std::size_t>(size);
    return b;
  }

  // Grows to `size` bytes (more than now), keeping what it holds.
  brindle::Result<void> grow(std::uint64_t size, std::string_view what) {
    auto bigger = allocate(size, what);
    if (!bigger) return brindle::fail(bigger.error());
    if (size_ != 0) std::memcpy(bigger->data(), data_.get(), size_);
    *this = std::move(*bigger);
    return {};
  }
  // Forgets all but the first `size` bytes (no reallocation).
  void shrink_to(std::size_t size) {
    if (size < size_) size_ = size;
  }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> view() const { return {data_.get(), size_}; }
  void clear() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace recording
