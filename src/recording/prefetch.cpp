#include "recording/prefetch.hpp"

#include <algorithm>

namespace recording {

unsigned Prefetcher::default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 4u);
}

Prefetcher::~Prefetcher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool Prefetcher::runnable() const {
  if (stop_ || next_ >= slots_.size() || next_ >= consumed_ + depth_) return false;
  // The block the caller needs next always may run; later ones within the budget.
  return next_ <= consumed_ || held_ + slots_[next_].job.cost <= kBudget;
}

void Prefetcher::drop(Slot& slot) {
  slot.wanted = false;
  if (slot.state == State::Done) {
    held_ -= slot.job.cost;
    slot.result = {};
  }
  if (slot.state != State::Running) slot.state = State::Gone;
}

void Prefetcher::cancel() {
  std::unique_lock lock(mutex_);
  // No new fetch begins; those in flight write into their slots: wait for them.
  next_ = slots_.size();
  for (Slot& s : slots_) drop(s);
  done_.wait(lock, [&] { return running_ == 0; });
  slots_.clear();
  by_offset_.clear();
  next_ = consumed_ = 0;
  held_ = 0;
}

void Prefetcher::start(std::vector<FetchJob> jobs) {
  cancel();
  if (jobs.size() < 2) return;
  std::lock_guard lock(mutex_);
  if (threads_.empty()) {
    const unsigned n = default_threads();
    for (unsigned i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads, or none: the caller fetches what no worker does
      }
    }
  }
  if (threads_.empty()) return;
  depth_ = threads_.size() + 1;
  slots_.resize(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    slots_[i].job = jobs[i];
    by_offset_.emplace(jobs[i].offset, i);
  }
  wake_.notify_all();
}

std::optional<Fetched> Prefetcher::take(std::uint64_t offset) {
  std::unique_lock lock(mutex_);
  auto found = by_offset_.find(offset);
  if (found == by_offset_.end() || found->second < consumed_) return std::nullopt;
  const std::size_t i = found->second;
  // Jobs planned before this one will not be asked for.
  for (std::size_t k = consumed_; k < i; ++k) drop(slots_[k]);
  consumed_ = i + 1;
  next_ = std::max(next_, consumed_);
  Slot& slot = slots_[i];
  done_.wait(lock, [&] { return slot.state != State::Running; });
  std::optional<Fetched> out;
  if (slot.state == State::Done) {
    held_ -= slot.job.cost;
    out = std::move(slot.result);
    slot.result = {};
  }
  slot.state = State::Gone;  // not begun: the caller fetches it itself
  slot.wanted = false;
  lock.unlock();
  wake_.notify_all();  // room for one more ahead
  return out;
}

void Prefetcher::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || runnable(); });
    if (stop_) return;
    const std::size_t i = next_++;
    Slot& slot = slots_[i];
    if (slot.state != State::Queued) continue;
    slot.state = State::Running;
    held_ += slot.job.cost;
    ++running_;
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
    --running_;
    Slot& s = slots_[i];  // slots_ is not resized while a fetch runs
    if (s.wanted) {
      s.result = std::move(result);
      s.state = State::Done;
    } else {
      held_ -= s.job.cost;  // dropped meanwhile
      s.state = State::Gone;
    }
    done_.notify_all();
    wake_.notify_all();
  }
}

}  // namespace recording
