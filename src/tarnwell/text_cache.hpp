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

  TextCache() = default;
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;
  // Needs the interpreter lock, like every use.
  ~TextCache() {
    for (Entry& e : entries_) Py_XDECREF(e.str);
  }

  // A str for the UTF-8 `text` as a new reference, or nullptr with a Python
  // error set. Needs the interpreter lock (which also serialises the cache).
  PyObject* get(std::string_view text) {
    if (text.size() > kMaxSize) return create(text);
    const std::uint64_t h = hash(text);
    // The high bits pick the entry: a product's low bits depend on its
    // factors' low bits alone, so texts that differ only near their end
    // (device_0, device_1, ...) would all share one entry.
    Entry& e = entries_[h >> (64 - kEntryBits)];
    if (e.str != nullptr && e.hash == h && e.size == text.size() &&
        same(e.bytes, text.data(), text.size())) {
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
  static constexpr int kEntryBits = 9;
  static constexpr std::size_t kEntries = std::size_t{1} << kEntryBits;

  struct Entry {
    std::uint64_t hash = 0;
    std::uint32_t size = 0;
    char bytes[kMaxSize] = {};
    PyObject* str = nullptr;
  };

  static PyObject* create(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }

  // PERF NOTE: texts of up to kMaxSize bytes are read as at most three
  // 8-byte words (or two 4-byte ones, or single bytes below 4), the last one
  // overlapping the one before it instead of a byte loop or a memcpy of
  // variable length: about half of what a cache hit cost.
  static std::uint64_t word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static std::uint32_t half(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  }
  // Up to three words that between them hold every byte of `p[0, n)`, n at
  // most kMaxSize; texts of one length give words in the same places.
  static int words(const char* p, std::size_t n, std::uint64_t (&out)[3]) {
    if (n >= 8) {
      out[0] = word(p);
      out[1] = word(p + n - 8);
      if (n <= 16) return 2;
      out[2] = word(p + 8);
      return 3;
    }
    if (n >= 4) {
      out[0] = half(p) | std::uint64_t{half(p + n - 4)} << 32;
      return 1;
    }
    if (n == 0) return 0;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    out[0] = u[0] | std::uint64_t{u[n / 2]} << 8 | std::uint64_t{u[n - 1]} << 16;
    return 1;
  }

  static bool same(const char* a, const char* b, std::size_t n) {
    std::uint64_t x[3], y[3];
    const int k = words(a, n, x);
    words(b, n, y);
    for (int i = 0; i < k; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }

  static std::uint64_t hash(std::string_view text) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
    std::uint64_t w[3];
    const int k = words(text.data(), text.size(), w);
    for (int i = 0; i < k; ++i) h = (h ^ w[i]) * 0xBF58476D1CE4E5B9ull;
    return h;
  }

  Entry entries_[kEntries];
};

}  // namespace tarnwell
