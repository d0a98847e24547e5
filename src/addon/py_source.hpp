// A recording read through a Python binary stream (an open file, an fsspec
// file, BytesIO): seek and read under the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "brindle/error.hpp"
#include "recording/source.hpp"

namespace addon {

class PySource final : public recording::ByteSource {
 public:
  // Takes a reference to `stream`; fails (with a Python error set) when it
  // cannot seek or tell its size.
  static std::unique_ptr<PySource> open(PyObject* stream);
  ~PySource() override;

  std::uint64_t size() const override { return size_; }
  brindle::Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  bool thread_free() const override { return false; }

 private:
  PySource(PyObject* stream, std::uint64_t size) : stream_(stream), size_(size) {}
  PyObject* stream_;
  std::uint64_t size_;
};

}  // namespace addon
