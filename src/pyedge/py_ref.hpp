// Small RAII helpers for PyObject* references, used by both extension
// modules. Every function here needs the interpreter lock, like the objects
// they manage.
#pragma once

#include <Python.h>

#include <string_view>
#include <utility>

namespace pyedge {

// One owned (strong) reference, released on destruction.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (nullptr allowed: a failed C API call).
  explicit PyRef(PyObject* owned) : p_(owned) {}
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(p_); }

  // A new strong reference to a borrowed object.
  static PyRef borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  void reset(PyObject* owned = nullptr) {
    Py_XDECREF(p_);
    p_ = owned;
  }

 private:
  PyObject* p_ = nullptr;
};

// A Python exception taken out of the interpreter's error indicator, to be
// raised later or dropped.
class PendingError {
 public:
  PendingError() = default;
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() { clear(); }

  bool is_set() const { return type_ != nullptr; }
  // Moves the current error indicator in (no-op when none is set).
  void fetch() { PyErr_Fetch(&type_, &value_, &traceback_); }
  // Raises the kept error again; afterwards nothing is kept.
  void restore() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
  }
  void clear() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
    type_ = value_ = traceback_ = nullptr;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// A str from UTF-8 that the library produced; ill-formed sequences become
// U+FFFD rather than failing, because these texts are messages, not data.
inline PyObject* message_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace pyedge
