// Short texts repeat from message to message: frame ids, names, the keys of
// key-value lists. A small direct-mapped cache hands out the same str for
// the same bytes, which costs a hash and a compare instead of decoding,
// allocating and later freeing a new string. Python strs are immutable, so
// sharing one between results is invisible to callers.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarnwell {

class TextCache {
 public:
  // Texts longer than this are always created afresh.
  static constexpr std::size_t kMaxSize = 24;

  // A str for the UTF-8 `text` as a new reference, or nullptr with a Python
  // error set. Needs the interpreter lock (which also serialises the cache).
  PyObject* get(std::string_view text) {
    if (text.size() > kMaxSize) return create(text);
    const std::uint64_t h = hash(text);
    Entry& e = entries_[h & (kEntries - 1)];
    if (e.str != nullptr && e.hash == h && e.size == text.size() &&
        std::memcmp(e.bytes, text.data(), text.size()) == 0) {
      Py_INCREF(e.str);
      return e.str;
    }
    PyObject* str = create(text);
    if (str == nullptr) return nullptr;
    PyObject* old = e.str;
    e.hash = h;
    e.size = static_cast<std::uint32_t>(text.size());
    std::memcpy(e.bytes, text.data(), text.size());
    Py_INCREF(str);
    e.str = str;
    Py_XDECREF(old);  // a str's deallocation runs no Python code
    return str;
  }

 private:
  static constexpr std::size_t kEntries = 512;

  struct Entry {
    std::uint64_t hash = 0;
    std::uint32_t size = 0;
    char bytes[kMaxSize] = {};
    PyObject* str = nullptr;
  };

  static PyObject* create(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }

  // Word-at-a-time mixing of at most kMaxSize bytes.
  static std::uint64_t hash(std::string_view text) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    }
    if (i < text.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, text.data() + i, text.size() - i);
      h = (h ^ w) * 0x94D049BB133111EBull;
    }
    return h ^ (h >> 29);
  }

  Entry entries_[kEntries];
};

// The process's one cache, used under the interpreter lock.
extern TextCache text_cache;

}  // namespace tarnwell
