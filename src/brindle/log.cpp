/*
 * Holds the process-wide backend pointer that emit reads for every record, and the test backend
 * that copies records under a lock.
 */
#include "brindle/log.hpp"

#include <atomic>
#include <utility>

namespace brindle::log {

namespace {
// Release on store and acquire on load let another thread see a backend fully built once it sees
// its pointer.
std::atomic<Backend*> g_backend{nullptr};
}

void set_backend(Backend* backend) { g_backend.store(backend, std::memory_order_release); }

Backend* backend() { return g_backend.load(std::memory_order_acquire); }

void emit(std::string_view target, Level level, std::string_view message) {
  if (Backend* b = backend()) b->write(Record{target, level, message});
}

void CapturingBackend::write(const Record& record) {
  std::lock_guard lock(mutex_);
  // A Record only lends its views for one call, so target and message are copied into owned
  // strings.
  records_.push_back({std::string(record.target), record.level, std::string(record.message)});
}

std::vector<CapturingBackend::Owned> CapturingBackend::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(records_, {});
}

}  // namespace brindle::log
