// Objects looked up or created once, at module initialisation, and kept for
// the life of the process, so that no decode call imports a module, looks up
// an attribute or creates a constant string.
#pragma once

#include <Python.h>

namespace tarnwell {

struct ModuleCache {
  PyObject* array_type = nullptr;       // array.array
  PyObject* array_frombytes = nullptr;  // array.array.frombytes, called unbound
  PyObject* typecodes[9] = {};          // "b" "h" "H" "i" "I" "q" "Q" "f" "d", by NumericKind
  PyObject* empty_arrays[9] = {};       // an empty array of each typecode, repeated per use
  PyObject* key_sec = nullptr;          // "sec"
  PyObject* key_nanosec = nullptr;      // "nanosec"
  PyObject* key_discriminator = nullptr;  // "discriminator", the key of "$discriminator"
  PyObject* unsupported_message = nullptr;  // tarnwell.UnsupportedMessage
};

// Filled by `init_cache` (and the module init for the exception type); read
// only afterwards, always under the interpreter lock.
extern ModuleCache cache;

// Imports `array` and creates the constant strings. Returns false with a
// Python error set.
bool init_cache();

}  // namespace tarnwell
