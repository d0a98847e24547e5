#include "columns/buffer.hpp"

#include <algorithm>
#include <new>

namespace columns {

void Buffer::grow(std::size_t need) {
  const std::size_t capacity = std::max<std::size_t>({need, 2 * capacity_, 64});
  if (capacity >= block_pool::kMinPooledBytes) {
    // A block an earlier batch left: its pages are already there.
    std::size_t kept = 0;
    if (std::uint8_t* reused = block_pool::take(capacity, kept)) {
      if (size_ > 0) std::memcpy(reused, data_, size_);
      block_pool::give(data_, capacity_);
      data_ = reused;
      capacity_ = kept;
      return;
    }
  }
  auto* bigger = static_cast<std::uint8_t*>(std::realloc(data_, capacity));
  if (bigger == nullptr) throw std::bad_alloc();
  data_ = bigger;
  capacity_ = capacity;
}

void BitBuffer::push_run(bool bit, std::int64_t n) {
  // Whole bytes at a time once the current byte is full.
  while (n > 0 && (bits_ & 7) != 0) {
    push(bit);
    --n;
  }
  const std::int64_t whole = n / 8;
  if (whole > 0) {
    if (bit) {
      for (std::int64_t i = 0; i < whole; ++i) bytes_.push<std::uint8_t>(0xff);
    } else {
      bytes_.append_zeros(static_cast<std::size_t>(whole));
    }
    bits_ += whole * 8;
    n -= whole * 8;
  }
  while (n-- > 0) push(bit);
}

std::int64_t BitBuffer::count_zeros_from(std::int64_t from) const {
  std::int64_t zeros = 0;
  for (std::int64_t i = from; i < bits_; ++i) zeros += get(i) ? 0 : 1;
  return zeros;
}

void BitBuffer::truncate(std::int64_t n) {
  if (n >= bits_) return;
  bits_ = n;
  bytes_.shrink_to(static_cast<std::size_t>((n + 7) / 8));
  // Bits past the end of a partly used byte must read as zero for push().
  if ((n & 7) != 0) bytes_.data()[n >> 3] &= static_cast<std::uint8_t>((1u << (n & 7)) - 1);
}

}  // namespace columns
