// The Python values a decode produces, made in one place so that the event
// sink and the plan builder make exactly the same objects.
#pragma once

#include <Python.h>

#include <cstdint>

#include "brindle/decode/schema/model.hpp"
#include "tarnwell/state.hpp"

namespace tarnwell {

// {"sec": sec, "nanosec": nsec}, or nullptr with a Python error set.
PyObject* new_time(const ModuleState& state, std::uint32_t sec, std::uint32_t nsec);

// array.array of `kind`'s typecode holding `data` (elements in the
// machine's order), or nullptr with a Python error set.
PyObject* new_numeric_array(const ModuleState& state, brindle::NumericKind kind, brindle::ByteView data);

inline PyObject* new_bytes(brindle::ByteView data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}

inline PyObject* new_bool(bool value) {
  PyObject* o = value ? Py_True : Py_False;
  Py_INCREF(o);
  return o;
}

}  // namespace tarnwell
