// Growable byte and bit buffers for column building. They own malloc'd
// memory that an exported Arrow array takes over without a copy; large
// blocks come from and go back to the block pool (block_pool.hpp).
//
// PERF NOTE: a column append is on the per-leaf hot path, so an append is a
// capacity check and a copy; growth doubles and is out of line. std::vector
// would zero-fill on resize and could not hand its block over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "columns/block_pool.hpp"

namespace columns {

class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { block_pool::give(data_, capacity_); }
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      block_pool::give(data_, capacity_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  template <class T>
  [[gnu::always_inline]] void push(T value) {
    if (size_ + sizeof(T) > capacity_) [[unlikely]] grow(size_ + sizeof(T));
    std::memcpy(data_ + size_, &value, sizeof(T));
    size_ += sizeof(T);
  }
  void append(const void* bytes, std::size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity_) [[unlikely]] grow(size_ + n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  void append_zeros(std::size_t n) {
    if (size_ + n > capacity_) [[unlikely]] grow(size_ + n);
    std::memset(data_ + size_, 0, n);
    size_ += n;
  }
  template <class T>
  T at(std::size_t index) const {
    T value;
    std::memcpy(&value, data_ + index * sizeof(T), sizeof(T));
    return value;
  }
  // Drops the bytes from `n` on (n <= size()).
  void shrink_to(std::size_t n) { size_ = n; }
  // Hands the block and its capacity to the caller (block_pool::give it
  // back); the buffer is empty after.
  std::uint8_t* release(std::size_t& capacity) {
    capacity = std::exchange(capacity_, 0);
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  [[gnu::noinline]] void grow(std::size_t need);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Bits packed least significant first, as Arrow lays out validity and
// boolean values.
class BitBuffer {
 public:
  std::int64_t size() const { return bits_; }
  const std::uint8_t* data() const { return bytes_.data(); }

  [[gnu::always_inline]] void push(bool bit) {
    const std::int64_t i = bits_++;
    if ((i & 7) == 0) bytes_.push<std::uint8_t>(0);
    if (bit) bytes_.data()[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
  }
  void push_run(bool bit, std::int64_t n);
  bool get(std::int64_t i) const { return (bytes_.data()[i >> 3] >> (i & 7)) & 1; }
  // Zero bits in [from, size()).
  std::int64_t count_zeros_from(std::int64_t from) const;
  void truncate(std::int64_t n);
  std::uint8_t* release(std::size_t& capacity) {
    bits_ = 0;
    return bytes_.release(capacity);
  }

 private:
  Buffer bytes_;
  std::int64_t bits_ = 0;
};

}  // namespace columns
