#include "columns/block_pool.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace columns::block_pool {

namespace {

struct Block {
  std::uint8_t* data;
  std::size_t capacity;
};

// Arrow releases arrays on whatever thread drops them (pyarrow's writer
// threads among them), so every access holds the lock.
struct Pool {
  std::mutex lock;
  std::vector<Block> blocks;
  std::size_t bytes = 0;
  std::size_t leases = 0;
};

Pool& pool() {
  // Never destroyed: arrays may be released while the process exits.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

std::uint8_t* take(std::size_t size, std::size_t& capacity) {
  Pool& p = pool();
  std::lock_guard<std::mutex> hold(p.lock);
  // The smallest block that fits: a big one stays for the big columns.
  std::size_t best = p.blocks.size();
  for (std::size_t i = 0; i < p.blocks.size(); ++i) {
    if (p.blocks[i].capacity >= size &&
        (best == p.blocks.size() || p.blocks[i].capacity < p.blocks[best].capacity)) {
      best = i;
    }
  }
  if (best == p.blocks.size()) return nullptr;
  const Block found = p.blocks[best];
  p.blocks[best] = p.blocks.back();
  p.blocks.pop_back();
  p.bytes -= found.capacity;
  capacity = found.capacity;
  return found.data;
}

void give(std::uint8_t* block, std::size_t capacity) {
  if (block == nullptr) return;
  if (capacity >= kMinPooledBytes) {
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.leases > 0 && p.bytes + capacity <= kMaxPooledBytes) {
      try {
        p.blocks.push_back(Block{block, capacity});
        p.bytes += capacity;
        return;
      } catch (...) {
        // No room to note it: free it below.
      }
    }
  }
  std::free(block);
}

Lease::Lease() {
  Pool& p = pool();
  std::lock_guard<std::mutex> hold(p.lock);
  ++p.leases;
}

Lease::~Lease() {
  std::vector<Block> freed;
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    if (--p.leases == 0) {
      freed.swap(p.blocks);
      p.bytes = 0;
    }
  }
  for (const Block& b : freed) std::free(b.data);
}

std::size_t pooled_bytes() {
  Pool& p = pool();
  std::lock_guard<std::mutex> hold(p.lock);
  return p.bytes;
}

}  // namespace columns::block_pool
