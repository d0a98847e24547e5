// Small helpers of the add-on's extension module for the CPython C API (the
// limited API of 3.10): owned references and argument views.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

#include "brindle/decode/schema/model.hpp"

namespace addon {

// One owned reference, released on scope exit.
struct Ref {
  PyObject* p;
  explicit Ref(PyObject* o) : p(o) {}
  ~Ref() { Py_XDECREF(p); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  PyObject* release() {
    PyObject* o = p;
    p = nullptr;
    return o;
  }
};

inline bool bytes_view(PyObject* o, const char* what, brindle::ByteView& out) {
  if (!PyBytes_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s must be bytes", what);
    return false;
  }
  char* data = PyBytes_AsString(o);
  if (data == nullptr) return false;
  out = brindle::ByteView(reinterpret_cast<const std::uint8_t*>(data),
                          static_cast<std::size_t>(PyBytes_Size(o)));
  return true;
}

inline bool utf8_view(PyObject* o, const char* what, std::string_view& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s must be str", what);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

template <class F>
PyCFunction as_method(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace addon
