// Module entry point of the tarnwell extension: multi-phase initialisation,
// with everything the module needs kept in its state (state.hpp).
#include <Python.h>

#include "tarnwell/codec.hpp"
#include "tarnwell/log_bridge.hpp"
#include "tarnwell/state.hpp"

namespace {

constexpr const char kUnsupportedDoc[] =
    "A message contains a field with no well-defined CDR encoding (e.g. wstring) and was not "
    "decoded; callers should skip it rather than treat it as an error.";

int exec_module(PyObject* module) {
  tarnwell::ModuleState& state = tarnwell::state_of(module);
  // Records emitted while a codec is built already reach logging. (The
  // library's log backend is one per process: its records go to Python's
  // logging, whichever copy of the module installed it.)
  if (!tarnwell::install_log_bridge()) return -1;
  if (!tarnwell::init_state(state)) return -1;

  state.codec_type = tarnwell::create_codec_type(module);
  if (state.codec_type == nullptr) return -1;
  // The state keeps its own references; the module's attributes take theirs.
  if (PyModule_AddObjectRef(module, "CdrCodec", state.codec_type) != 0) return -1;
  state.unsupported_message =
      PyErr_NewExceptionWithDoc("tarnwell.UnsupportedMessage", kUnsupportedDoc, PyExc_Exception, nullptr);
  if (state.unsupported_message == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "UnsupportedMessage", state.unsupported_message) != 0) return -1;
  if (PyModule_AddStringConstant(module, "__version__", TARNWELL_VERSION) != 0) return -1;
  return 0;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  return tarnwell::traverse_state(tarnwell::state_of(module), visit, arg);
}

int clear_module(PyObject* module) {
  tarnwell::clear_state(tarnwell::state_of(module));
  return 0;
}

void free_module(void* module) { tarnwell::clear_state(tarnwell::state_of(static_cast<PyObject*>(module))); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef tarnwell_module = {
    PyModuleDef_HEAD_INIT,
    "tarnwell",
    "The `tarnwell` Python module.",
    static_cast<Py_ssize_t>(sizeof(tarnwell::ModuleState)),
    nullptr,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

PyMODINIT_FUNC PyInit_tarnwell(void) { return PyModuleDef_Init(&tarnwell_module); }
