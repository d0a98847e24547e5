// tarnwell_mcap._native.render_json: one message as its JSON line, made by
// the decoding library's JSON writer (src/jsonlines), for tests and
// benchmarks that hold it against the Python renderer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace addon {

PyObject* render_json(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kRenderJsonDoc[];

}  // namespace addon
