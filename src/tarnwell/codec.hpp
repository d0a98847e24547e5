// The CdrCodec class: one channel's decoder, built once from the schema and
// used for every payload of that channel.
#pragma once

#include <Python.h>

namespace tarnwell {

// Creates the CdrCodec type object of `module` (a new reference; its codecs
// find the module's state through it), or nullptr with a Python error set.
PyObject* create_codec_type(PyObject* module);

}  // namespace tarnwell
