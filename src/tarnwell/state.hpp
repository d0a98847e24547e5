// The module's state: objects looked up or created once, when the module is
// executed, and kept in the module object (PyModule_GetState), so that no
// decode call imports a module, looks up an attribute or creates a
// constant string, and no process-wide object is shared between two
// copies of the module (subinterpreters).
//
// Codecs reach it through their type (PyType_GetModuleState), and sinks and
// builders through the codec's key table.
#pragma once

#include <Python.h>

namespace tarnwell {

class TextCache;

struct ModuleState {
  PyObject* codec_type = nullptr;           // tarnwell.CdrCodec
  PyObject* unsupported_message = nullptr;  // tarnwell.UnsupportedMessage
  PyObject* array_type = nullptr;           // array.array
  PyObject* array_frombytes = nullptr;      // array.array.frombytes, called unbound
  PyObject* typecodes[9] = {};              // "b" "h" "H" "i" "I" "q" "Q" "f" "d", by NumericKind
  PyObject* empty_arrays[9] = {};           // an empty array of each typecode, repeated per use
  PyObject* key_sec = nullptr;              // "sec"
  PyObject* key_nanosec = nullptr;          // "nanosec"
  PyObject* key_discriminator = nullptr;    // "discriminator", the key of "$discriminator"
  TextCache* texts = nullptr;               // short texts made recently
};

// The state of `module`, or of the module a type of it was made by.
inline ModuleState& state_of(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }
inline ModuleState& state_of_type(PyTypeObject* type) {
  return *static_cast<ModuleState*>(PyType_GetModuleState(type));
}

// Imports `array`, creates the constant strings and the text cache.
// Returns false with a Python error set.
bool init_state(ModuleState& state);
// For the module's garbage collection support.
int traverse_state(ModuleState& state, visitproc visit, void* arg);
void clear_state(ModuleState& state);

}  // namespace tarnwell
