// The ProtobufCodec type of tarnwell_mcap._native: Protocol Buffers
// payloads of one channel decoded into Python values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace addon {

// Adds the type to `module`; false with a Python error set.
bool add_protobuf_codec_type(PyObject* module);

}  // namespace addon
