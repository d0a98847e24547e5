// tarnwell_mcap._native.render_json: one message as its JSON line, made by
// the decoding library's JSON writer (src/jsonlines), for tests and
// benchmarks that hold it against the Python renderer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace addon {

// A function of the module: `module` is the add-on's module object, whose
// state keeps the channels met lately.
PyObject* render_json(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char kRenderJsonDoc[];

struct RenderCache;
void delete_render_cache(RenderCache* cache);

}  // namespace addon
