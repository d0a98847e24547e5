// The CdrCodec class: one channel's decoder, built once from the schema and
// used for every payload of that channel.
#pragma once

#include <Python.h>

namespace tarnwell {

// Creates the CdrCodec type object (a new reference), or nullptr with a
// Python error set.
PyObject* create_codec_type();

}  // namespace tarnwell
