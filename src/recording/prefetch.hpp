// Blocks of a recording read and decompressed ahead of their use, on a few
// threads, while the caller works through the blocks before them.
//
// PERF NOTE: a bz2 chunk decompresses at some tens of MB/s, slower than
// everything done with its messages afterwards; reading blocks one at a
// time leaves the other cores idle while the reading waits on it. The
// cursor's opening order is known when it is made, so the blocks after the
// one in use are fetched on worker threads, a few at a time.
//
// Memory: at most `depth` blocks are fetched ahead of the caller, and no
// more than `budget` bytes (raw plus declared output) are in flight, beyond
// the one block the caller waits for next. Only what a fetch does runs on
// the workers: reading bytes and decompressing them into buffers of their
// own. Everything that touches a reader's state (channels, indexes) stays
// with the caller.
//
// A process forked while workers lived (multiprocessing, data loaders) has
// none of them, and its copies of their locks and condition variables may
// be held or count waiters that will never wake. There the prefetcher
// stands aside: the caller fetches every block itself, buffers come from a
// pool of the process's own, and what the workers shared is abandoned, never
// locked, waited on or destroyed.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brindle/error.hpp"
#include "recording/buffer.hpp"

namespace recording {

// What one fetch made: the block's bytes, where its records lie in them,
// and a buffer it no longer needs (for the pool); or the error.
struct Fetched {
  Buffer bytes;
  std::size_t begin = 0;
  std::size_t size = 0;
  Buffer spare;
  std::optional<brindle::DecodeError> error;
};

struct FetchJob {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t cost = 0;  // bytes it will hold: raw and decompressed
  std::uint8_t kind = 0;
};

class Prefetcher {
 public:
  // `fetch` runs on the workers: it may use the pool below and must touch
  // nothing else shared.
  using Fetch = std::function<void(const FetchJob&, Fetched&)>;

  explicit Prefetcher(Fetch fetch);
  ~Prefetcher();
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Fetches `jobs`, in this order, ahead of take(); forgets what an earlier
  // start() planned (waiting for fetches in flight to end). No threads are
  // started for fewer than two jobs.
  void start(std::vector<FetchJob> jobs);
  // Forgets every job, waiting for fetches in flight to end.
  void cancel();
  // The fetch of the job at `offset`: waits for it if a worker has it.
  // Nothing when it was not planned or no worker began it (the caller
  // fetches it itself). Jobs planned before it are dropped.
  std::optional<Fetched> take(std::uint64_t offset);

  // Blocks kept for reuse between chunks, by the caller and the workers.
  Buffer take_buffer(std::uint64_t size);
  void give_buffer(Buffer&& b);

  // Workers started at the first start() that plans two jobs or more.
  static unsigned default_threads();

 private:
  enum class State : std::uint8_t { Queued, Running, Done, Gone };
  struct Slot {
    FetchJob job;
    State state = State::Queued;
    bool wanted = true;  // false: dropped while a worker ran it
    Fetched result;
  };
  // Everything the workers share with the caller.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;  // workers: a job may be runnable, or stop
    std::condition_variable done;  // the caller: a job finished
    std::vector<std::thread> threads;
    std::vector<Slot> slots;
    std::unordered_map<std::uint64_t, std::size_t> by_offset;
    std::size_t next = 0;      // the next slot a worker may begin
    std::size_t consumed = 0;  // slots before this were taken or dropped
    std::size_t running = 0;
    std::uint64_t held = 0;  // cost of the slots running or done, not taken
    bool stop = false;
    std::size_t depth = 0;
    BufferPool pool;
  };

  void work();
  bool runnable() const;  // under the lock
  void drop(Slot& slot);  // under the lock
  bool forked() const;

  Fetch fetch_;
  pid_t owner_;  // the process whose threads these are
  std::unique_ptr<Shared> shared_;
  BufferPool own_pool_;  // a forked process's
  static constexpr std::uint64_t kBudget = std::uint64_t{256} << 20;
};

}  // namespace recording
