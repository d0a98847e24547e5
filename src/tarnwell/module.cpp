// Module entry point of the tarnwell extension.
#include <Python.h>

namespace {

PyModuleDef tarnwell_module = {
    PyModuleDef_HEAD_INIT,
    "tarnwell",
    "The `tarnwell` Python module.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_tarnwell(void) { return PyModule_Create(&tarnwell_module); }
