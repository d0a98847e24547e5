// Library errors raised as Python exceptions, worded alike by both modules:
// a message a caller sees from CdrCodec, ProtobufCodec or render_json for
// the same fault reads the same.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include "brindle/error.hpp"
#include "pyedge/py_ref.hpp"

namespace pyedge {

// Raises `type` with `text` (UTF-8 the library wrote; ill-formed bytes
// replaced, NUL bytes kept). Returns null, for `return raise_text(...)`.
inline PyObject* raise_text(PyObject* type, std::string_view text) {
  PyRef message(message_str(text));
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

// Raises `type` with `prefix` before the error's display text, e.g.
// ValueError "schema parse failed: ...".
inline PyObject* raise_with_prefix(PyObject* type, std::string_view prefix,
                                   const brindle::DecodeError& error) {
  std::string text(prefix);
  text += error.display();
  return raise_text(type, text);
}

// Raises what a codec raises for a payload that did not decode: a field
// with no defined encoding raises `unsupported` (tarnwell.UnsupportedMessage)
// with the bare reason ("wstring"), because callers skip such messages
// rather than treat them as damaged; everything else is ValueError "decode
// failed: ...". With `unsupported` null every error is the ValueError.
inline PyObject* raise_decode_error(const brindle::DecodeError& error,
                                    PyObject* unsupported = nullptr) {
  if (unsupported != nullptr && error.kind == brindle::DecodeError::Kind::Unsupported) {
    return raise_text(unsupported, error.text);
  }
  return raise_with_prefix(PyExc_ValueError, "decode failed: ", error);
}

}  // namespace pyedge
