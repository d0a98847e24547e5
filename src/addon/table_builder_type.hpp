// The TableBuilder type of tarnwell_mcap._native: one channel's messages
// decoded into Arrow record batches.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "columns/table_builder.hpp"

namespace addon {

struct BuilderObject {
  PyObject_HEAD
  columns::TableBuilder* builder;
  bool busy;  // set while a call runs without the interpreter lock
};

// Adds the type to `module` (and its state); false with a Python error set.
bool add_table_builder_type(PyObject* module);

// Sets RuntimeError and says true when another thread is using the builder.
bool in_use(BuilderObject* self);

}  // namespace addon
