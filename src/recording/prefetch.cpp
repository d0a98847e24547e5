#include "recording/prefetch.hpp"

#include <unistd.h>

#include <algorithm>

namespace recording {

unsigned Prefetcher::default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 4u);
}

Prefetcher::Prefetcher(Fetch fetch)
    : fetch_(std::move(fetch)), owner_(::getpid()), shared_(std::make_unique<Shared>()) {}

bool Prefetcher::forked() const { return ::getpid() != owner_; }

Prefetcher::~Prefetcher() {
  if (forked()) {
    // The parent's: its workers are not here to join, its lock may be held
    // and its condition variables count waiters that will never wake.
    (void)shared_.release();
    return;
  }
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    s.stop = true;
  }
  s.wake.notify_all();
  for (std::thread& t : s.threads) t.join();
}

Buffer Prefetcher::take_buffer(std::uint64_t size) {
  if (forked()) return own_pool_.take(size);
  std::lock_guard lock(shared_->mutex);
  return shared_->pool.take(size);
}

void Prefetcher::give_buffer(Buffer&& b) {
  if (forked()) {
    own_pool_.give(std::move(b));
    return;
  }
  std::lock_guard lock(shared_->mutex);
  shared_->pool.give(std::move(b));
}

bool Prefetcher::runnable() const {
  const Shared& s = *shared_;
  if (s.stop || s.next >= s.slots.size() || s.next >= s.consumed + s.depth) return false;
  // The block the caller needs next always may run; later ones within the budget.
  return s.next <= s.consumed || s.held + s.slots[s.next].job.cost <= kBudget;
}

void Prefetcher::drop(Slot& slot) {
  slot.wanted = false;
  if (slot.state == State::Done) {
    shared_->held -= slot.job.cost;
    slot.result = {};
  }
  if (slot.state != State::Running) slot.state = State::Gone;
}

void Prefetcher::cancel() {
  if (forked()) return;
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  // No new fetch begins; those in flight write into their slots: wait for them.
  s.next = s.slots.size();
  for (Slot& slot : s.slots) drop(slot);
  s.done.wait(lock, [&] { return s.running == 0; });
  s.slots.clear();
  s.by_offset.clear();
  s.next = s.consumed = 0;
  s.held = 0;
}

void Prefetcher::start(std::vector<FetchJob> jobs) {
  if (forked()) return;
  cancel();
  if (jobs.size() < 2) return;
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.threads.empty()) {
    const unsigned n = default_threads();
    for (unsigned i = 0; i < n; ++i) {
      try {
        s.threads.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads, or none: the caller fetches what no worker does
      }
    }
  }
  if (s.threads.empty()) return;
  s.depth = s.threads.size() + 1;
  s.slots.resize(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    s.slots[i].job = jobs[i];
    s.by_offset.emplace(jobs[i].offset, i);
  }
  s.wake.notify_all();
}

std::optional<Fetched> Prefetcher::take(std::uint64_t offset) {
  if (forked()) return std::nullopt;
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  auto found = s.by_offset.find(offset);
  if (found == s.by_offset.end() || found->second < s.consumed) return std::nullopt;
  const std::size_t i = found->second;
  // Jobs planned before this one will not be asked for.
  for (std::size_t k = s.consumed; k < i; ++k) drop(s.slots[k]);
  s.consumed = i + 1;
  s.next = std::max(s.next, s.consumed);
  Slot& slot = s.slots[i];
  s.done.wait(lock, [&] { return slot.state != State::Running; });
  std::optional<Fetched> out;
  if (slot.state == State::Done) {
    s.held -= slot.job.cost;
    out = std::move(slot.result);
    slot.result = {};
  }
  slot.state = State::Gone;  // not begun: the caller fetches it itself
  slot.wanted = false;
  lock.unlock();
  s.wake.notify_all();  // room for one more ahead
  return out;
}

void Prefetcher::work() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stop || runnable(); });
    if (s.stop) return;
    const std::size_t i = s.next++;
    Slot& slot = s.slots[i];
    if (slot.state != State::Queued) continue;
    slot.state = State::Running;
    s.held += slot.job.cost;
    ++s.running;
    const FetchJob job = slot.job;
    lock.unlock();
    Fetched result;
    try {
      fetch_(job, result);
    } catch (const std::bad_alloc&) {
      result = {};
      result.error = brindle::DecodeError{brindle::DecodeError::Kind::Io, "out of memory"};
    }
    lock.lock();
    --s.running;
    Slot& done = s.slots[i];  // the slots are not resized while a fetch runs
    if (done.wanted) {
      done.result = std::move(result);
      done.state = State::Done;
    } else {
      s.held -= done.job.cost;  // dropped meanwhile
      done.state = State::Gone;
    }
    s.done.notify_all();
    s.wake.notify_all();
  }
}

}  // namespace recording
