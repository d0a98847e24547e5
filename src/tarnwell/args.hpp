// Argument binding for the module's callables: every parameter may be given
// by position or by keyword, and failures raise TypeError with the same
// wording as CPython's own functions, so that callers see familiar messages.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/schema/model.hpp"
#include "pyedge/py_ref.hpp"

namespace tarnwell {

struct Signature {
  const char* function;  // as shown in messages, e.g. "CdrCodec.decode()"
  std::span<const char* const> names;
};

// Binds a vectorcall-style call (`args` holds `nargs` positional values then
// one value per name of `kwnames`) to `sig`: `out[i]` receives a borrowed
// reference for parameter i. Returns false with TypeError set.
bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out);
// The same for a tuple of positional values and a dict of keywords (either
// may be null).
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Conversions. Each returns false with TypeError "argument '{name}': ..." set.
// Views stay valid while the argument objects are alive.
bool arg_bytes(const char* name, PyObject* o, brindle::ByteView& out);
bool arg_str(const char* name, PyObject* o, std::string_view& out);
// A sequence of str, but not a str itself. The views in `out` point into
// the items: borrowed from a list or tuple (valid until Python code runs),
// else held in `keep`.
bool arg_str_sequence(const char* name, PyObject* o, std::vector<std::string_view>& out,
                      std::vector<pyedge::PyRef>& keep);

}  // namespace tarnwell
