// The recording reader for Python: tarnwell_mcap._native.Reader (one open
// recording), its message iterator, the Message type it yields and the
// RecordingError it raises.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace addon {

// Adds Reader, Message, RecordingError and the iterator types to `module`.
bool add_recording_types(PyObject* module);

}  // namespace addon
