/*
 * Fills, reports and releases the module state: init_state imports array, keeps array.array and
 * its unbound frombytes, builds an interned typecode and an empty array per numeric kind, interns
 * the fixed keys and allocates the text cache. traverse_state reports the type, exception and
 * array objects to the collector. clear_state drops each reference and nulls it, so a failed
 * init_state leaves partial state that free_module can still release.
 */
#include "tarnwell/state.hpp"

#include <new>

#include "pyedge/py_ref.hpp"
#include "tarnwell/text_cache.hpp"

namespace tarnwell {

using pyedge::PyRef;

bool init_state(ModuleState& state) {
  PyRef array_module(PyImport_ImportModule("array"));
  if (!array_module) return false;
  state.array_type = PyObject_GetAttrString(array_module.get(), "array");
  if (state.array_type == nullptr) return false;
  state.array_frombytes = PyObject_GetAttrString(state.array_type, "frombytes");
  if (state.array_frombytes == nullptr) return false;

  // Order must follow NumericKind, since typecodes and empty_arrays are indexed by it.
  static const char* const codes[9] = {"b", "h", "H", "i", "I", "q", "Q", "f", "d"};
  for (int i = 0; i < 9; ++i) {
    state.typecodes[i] = PyUnicode_InternFromString(codes[i]);
    if (state.typecodes[i] == nullptr) return false;
    state.empty_arrays[i] = PyObject_CallFunctionObjArgs(state.array_type, state.typecodes[i], nullptr);
    if (state.empty_arrays[i] == nullptr) return false;
  }
  state.key_sec = PyUnicode_InternFromString("sec");
  state.key_nanosec = PyUnicode_InternFromString("nanosec");
  state.key_discriminator = PyUnicode_InternFromString("discriminator");
  if (state.key_sec == nullptr || state.key_nanosec == nullptr || state.key_discriminator == nullptr) {
    return false;
  }
  // A failed allocation becomes a Python MemoryError rather than a C++ exception crossing the C
  // API.
  state.texts = new (std::nothrow) TextCache();
  if (state.texts == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

int traverse_state(ModuleState& state, visitproc visit, void* arg) {
  Py_VISIT(state.codec_type);
  Py_VISIT(state.unsupported_message);
  Py_VISIT(state.array_type);
  Py_VISIT(state.array_frombytes);
  for (PyObject* o : state.empty_arrays) Py_VISIT(o);
  return 0;
}

void clear_state(ModuleState& state) {
  Py_CLEAR(state.codec_type);
  Py_CLEAR(state.unsupported_message);
  Py_CLEAR(state.array_type);
  Py_CLEAR(state.array_frombytes);
  for (PyObject*& o : state.typecodes) Py_CLEAR(o);
  for (PyObject*& o : state.empty_arrays) Py_CLEAR(o);
  Py_CLEAR(state.key_sec);
  Py_CLEAR(state.key_nanosec);
  Py_CLEAR(state.key_discriminator);
  delete state.texts;
  // Resetting keeps clear followed by free from deleting twice.
  state.texts = nullptr;
}

}  // namespace tarnwell
