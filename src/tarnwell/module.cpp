// Module entry point of the tarnwell extension.
#include <Python.h>

#include "tarnwell/cache.hpp"
#include "tarnwell/codec.hpp"
#include "tarnwell/log_bridge.hpp"
#include "tarnwell/py_ref.hpp"

namespace {

PyModuleDef tarnwell_module = {
    PyModuleDef_HEAD_INIT,
    "tarnwell",
    "The `tarnwell` Python module.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr const char kUnsupportedDoc[] =
    "A message contains a field with no well-defined CDR encoding (e.g. wstring) and was not "
    "decoded; callers should skip it rather than treat it as an error.";

}  // namespace

PyMODINIT_FUNC PyInit_tarnwell(void) {
  using tarnwell::PyRef;
  PyRef module(PyModule_Create(&tarnwell_module));
  if (!module) return nullptr;

  // Records emitted while a codec is built already reach logging.
  if (!tarnwell::install_log_bridge()) return nullptr;

  if (!tarnwell::init_cache()) return nullptr;
  PyRef codec_type(tarnwell::create_codec_type());
  if (!codec_type) return nullptr;
  if (PyModule_AddObject(module.get(), "CdrCodec", codec_type.get()) != 0) return nullptr;
  codec_type.release();  // the module owns it now

  // One type object for every raise, kept for the process's life.
  if (tarnwell::cache.unsupported_message == nullptr) {
    tarnwell::cache.unsupported_message = PyErr_NewExceptionWithDoc(
        "tarnwell.UnsupportedMessage", kUnsupportedDoc, PyExc_Exception, nullptr);
    if (tarnwell::cache.unsupported_message == nullptr) return nullptr;
  }
  Py_INCREF(tarnwell::cache.unsupported_message);
  if (PyModule_AddObject(module.get(), "UnsupportedMessage",
                         tarnwell::cache.unsupported_message) != 0) {
    Py_DECREF(tarnwell::cache.unsupported_message);
    return nullptr;
  }
  if (PyModule_AddStringConstant(module.get(), "__version__", TARNWELL_VERSION) != 0) return nullptr;
  return module.release();
}
