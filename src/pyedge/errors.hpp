// Library errors raised as Python exceptions, worded alike by both modules:
// a message a caller sees from CdrCodec, ProtobufCodec or render_json for
// the same fault reads the same.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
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

// Takes the current Python exception out of the error indicator and gives
// its str(), for an exception that becomes a failure count or a reader's
// error text instead of propagating. Nothing when none was set or it cannot
// be shown; either way no exception is left set.
inline std::optional<std::string> take_error_text() {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  std::optional<std::string> text;
  if (value != nullptr) {
    PyRef shown(PyObject_Str(value));
    Py_ssize_t n = 0;
    const char* s = shown ? PyUnicode_AsUTF8AndSize(shown.get(), &n) : nullptr;
    if (s != nullptr) text.emplace(s, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  return text;
}

}  // namespace pyedge
