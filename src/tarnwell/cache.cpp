/*
 * Fills the process-wide cache once at module start: imports array, takes array.array and its
 * unbound frombytes, interns each typecode and builds one empty array per code, then interns the
 * three key strings; any failure returns false with the Python error left set and the earlier
 * entries already stored.
 */
#include "tarnwell/cache.hpp"

#include "tarnwell/py_ref.hpp"
#include "tarnwell/text_cache.hpp"

namespace tarnwell {

ModuleCache cache;
TextCache text_cache;

bool init_cache() {
  PyRef array_module(PyImport_ImportModule("array"));
  if (!array_module) return false;
  cache.array_type = PyObject_GetAttrString(array_module.get(), "array");
  if (cache.array_type == nullptr) return false;
  cache.array_frombytes = PyObject_GetAttrString(cache.array_type, "frombytes");
  if (cache.array_frombytes == nullptr) return false;

  // Index i must follow the NumericKind order the header gives, since typecodes and empty_arrays
  // are read by that index.
  static const char* const codes[9] = {"b", "h", "H", "i", "I", "q", "Q", "f", "d"};
  for (int i = 0; i < 9; ++i) {
    cache.typecodes[i] = PyUnicode_InternFromString(codes[i]);
    if (cache.typecodes[i] == nullptr) return false;
    cache.empty_arrays[i] =
        PyObject_CallFunctionObjArgs(cache.array_type, cache.typecodes[i], nullptr);
    if (cache.empty_arrays[i] == nullptr) return false;
  }
  cache.key_sec = PyUnicode_InternFromString("sec");
  cache.key_nanosec = PyUnicode_InternFromString("nanosec");
  cache.key_discriminator = PyUnicode_InternFromString("discriminator");
  return cache.key_sec != nullptr && cache.key_nanosec != nullptr &&
         cache.key_discriminator != nullptr;
}

}  // namespace tarnwell
