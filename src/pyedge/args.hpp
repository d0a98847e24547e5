// Views of Python arguments for the C++ code behind a call, and the cast
// that puts a function of any calling convention into a PyMethodDef.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

#include "brindle/decode/schema/model.hpp"

namespace pyedge {

// The bytes of `o`, valid while `o` lives; false with TypeError ("{what}
// must be bytes") when it is no bytes object.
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

// The UTF-8 text of `o`, valid while `o` lives (the str caches it); false
// with TypeError ("{what} must be str") when it is no str.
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

// METH_FASTCALL and METH_KEYWORDS functions go into a PyMethodDef as a
// PyCFunction; the flags tell the interpreter how to call them back.
template <class F>
PyCFunction as_method(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace pyedge
