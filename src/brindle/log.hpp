// Diagnostics of the decoding library: records with a target (the emitting
// module's path, e.g. "brindle::decode::wire::cdr"), a level and a message.
// The library never prints; a host installs a backend (the Python module
// forwards to `logging`), and without one records are dropped.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  std::string_view target;
  Level level;
  std::string_view message;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Asked before a message is formatted, so that disabled records cost nothing.
  virtual bool enabled(std::string_view target, Level level) = 0;
  virtual void write(const Record& record) = 0;
};

// Installs `backend` (nullptr to drop records). The backend must outlive its use.
void set_backend(Backend* backend);
Backend* backend();

inline bool log_enabled(std::string_view target, Level level) {
  Backend* b = backend();
  return b != nullptr && b->enabled(target, level);
}

// Hands a formatted record to the backend, if any. Callers guard the
// formatting with `log_enabled`.
void emit(std::string_view target, Level level, std::string_view message);

// Keeps every record; for tests.
class CapturingBackend final : public Backend {
 public:
  struct Owned {
    std::string target;
    Level level;
    std::string message;
  };

  bool enabled(std::string_view, Level level) override { return level <= max_level; }
  void write(const Record& record) override;
  std::vector<Owned> take();

  Level max_level = Level::Trace;

 private:
  std::mutex mutex_;
  std::vector<Owned> records_;
};

// Installs a backend for the lifetime of a scope and restores the previous one.
class ScopedBackend {
 public:
  explicit ScopedBackend(Backend* backend) : previous_(brindle::log::backend()) {
    set_backend(backend);
  }
  ~ScopedBackend() { set_backend(previous_); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  Backend* previous_;
};

}  // namespace brindle::log
