// The add-on module's state: its types, its exception and the constants of
// the value builder it shares with `tarnwell`, made when the module is
// executed and kept in the module object (PyModule_GetState). Two copies of
// the module (subinterpreters, or a second load through importlib) share
// no Python object: a Reader of one yields Messages of its own module and
// raises its own RecordingError.
//
// Module-level functions reach the state through their module argument;
// methods through their type, which was made by PyType_FromModuleAndSpec
// (none of the types can be subclassed, so Py_TYPE(self) is that type).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "tarnwell/state.hpp"

namespace addon {

struct RenderCache;  // json_render.cpp

// Python zero-fills a module's state before it runs the exec slot, which
// matches these initialisers: traverse and clear may run on a module whose
// exec failed half-way.
struct State {
  PyObject* recording_error = nullptr;      // tarnwell_mcap.RecordingError, a ValueError
  PyObject* message_type = nullptr;         // Message
  PyObject* reader_type = nullptr;          // Reader
  PyObject* iterator_type = nullptr;        // MessageIterator
  PyObject* filler_type = nullptr;          // TableFiller
  PyObject* json_lines_type = nullptr;      // JsonLines
  PyObject* builder_type = nullptr;         // TableBuilder
  PyObject* protobuf_codec_type = nullptr;  // ProtobufCodec
  PyObject* tuple_new = nullptr;            // tuple.__new__, to make named tuples of the caller's class
  // The value builder compiled in from `tarnwell` keeps its constants (the
  // array type, typecodes, short texts) here: this module's own.
  tarnwell::ModuleState values;
  RenderCache* render = nullptr;  // render_json's channels met lately, made on first use
};

inline State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }
inline State& state_of_type(PyTypeObject* type) {
  return *static_cast<State*>(PyType_GetModuleState(type));
}
// The state of the module whose type `self` is an instance of.
inline State& state_of_object(PyObject* self) { return state_of_type(Py_TYPE(self)); }

// Makes a type of `module` into `slot` and adds it to the module as
// `name`; false with a Python error set.
inline bool add_type(PyObject* module, const char* name, PyType_Spec& spec, PyObject*& slot) {
  slot = PyType_FromModuleAndSpec(module, &spec, nullptr);
  return slot != nullptr && PyModule_AddObjectRef(module, name, slot) == 0;
}

}  // namespace addon
