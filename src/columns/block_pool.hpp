// Large column blocks kept for the next batch while tables are being built.
//
// PERF NOTE: a batch of image or scan columns fills tens of megabytes of
// memory the process has not touched yet, and the kernel hands it over a
// 4 KiB page per fault as the copies reach it; on a virtual machine those
// faults cost more than the copies (LaserScan rows cost 3x their decode
// into Python values). The batch's blocks go to Arrow, whose release hands
// them back here instead of to the system, so the next batch fills pages
// that are already there. Blocks are kept only while a table builder lives
// (a `Lease`), and at most `kMaxPooledBytes` of them: once the last builder
// is gone, the pool frees what it holds and frees what comes back later.
#pragma once

#include <cstddef>
#include <cstdint>

namespace columns::block_pool {

// Blocks smaller than this are freed as before: their pages are few and
// the allocator reuses them anyway.
inline constexpr std::size_t kMinPooledBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPooledBytes = std::size_t{128} << 20;

// A kept block of at least `size` bytes (its capacity in `capacity`), or
// nullptr when none is kept. The caller owns it (malloc'd: realloc or free
// it, or hand it back with `give`).
std::uint8_t* take(std::size_t size, std::size_t& capacity);

// Keeps `block` (malloc'd, `capacity` bytes) for a later `take` while a
// builder lives and the pool has room; frees it otherwise. Null is ignored.
void give(std::uint8_t* block, std::size_t capacity);

// Held by each table builder for its life.
class Lease {
 public:
  Lease();
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
};

// What the pool holds, for tests.
std::size_t pooled_bytes();

}  // namespace columns::block_pool
