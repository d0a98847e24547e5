#include "tarnwell/args.hpp"

#include <algorithm>

#include "brindle/text.hpp"

namespace tarnwell {

using pyedge::PyRef;

namespace {

void too_many_positional(const Signature& sig, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd were given",
               sig.function, static_cast<Py_ssize_t>(sig.names.size()), given);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the way CPython lists names.
void missing(const Signature& sig, PyObject** out) {
  std::vector<const char*> names;
  for (std::size_t i = 0; i < sig.names.size(); ++i) {
    if (out[i] == nullptr) names.push_back(sig.names[i]);
  }
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) list += ",";
      list += " ";
      if (i + 1 == names.size()) list += "and ";
    }
    list += brindle::cat("'", names[i], "'");
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zd required positional argument%s: %s",
               sig.function, static_cast<Py_ssize_t>(names.size()),
               names.size() == 1 ? "" : "s", list.c_str());
}

// Places one keyword value; false with TypeError set.
bool bind_keyword(const Signature& sig, PyObject* key, PyObject* value, Py_ssize_t nargs,
                  PyObject** out) {
  for (std::size_t i = 0; i < sig.names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) != 0) continue;
    if (out[i] != nullptr || static_cast<Py_ssize_t>(i) < nargs) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.function,
                   sig.names[i]);
      return false;
    }
    out[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.function, key);
  return false;
}

bool check_complete(const Signature& sig, PyObject** out) {
  for (std::size_t i = 0; i < sig.names.size(); ++i) {
    if (out[i] == nullptr) {
      missing(sig, out);
      return false;
    }
  }
  return true;
}

// TypeError "argument '{name}': '{type}' object cannot be converted to '{target}'".
bool conversion_error(const char* name, PyObject* o, const char* target) {
  PyRef type_name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!type_name) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to '%s'", name,
               type_name.get(), target);
  return false;
}

}  // namespace

bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) {
  const auto max = static_cast<Py_ssize_t>(sig.names.size());
  if (nargs > max) {
    too_many_positional(sig, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < max; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!bind_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], nargs, out)) {
        return false;
      }
    }
  }
  return check_complete(sig, out);
}

bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const auto max = static_cast<Py_ssize_t>(sig.names.size());
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  if (nargs > max) {
    too_many_positional(sig, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < max; ++i) out[i] = i < nargs ? PyTuple_GetItem(args, i) : nullptr;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(sig, key, value, nargs, out)) return false;
    }
  }
  return check_complete(sig, out);
}

bool arg_bytes(const char* name, PyObject* o, brindle::ByteView& out) {
  if (!PyBytes_Check(o)) return conversion_error(name, o, "bytes");
  char* data = PyBytes_AsString(o);
  if (data == nullptr) return false;
  out = brindle::ByteView(reinterpret_cast<const std::uint8_t*>(data),
                          static_cast<std::size_t>(PyBytes_Size(o)));
  return true;
}

bool arg_str(const char* name, PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) return conversion_error(name, o, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool arg_str_sequence(const char* name, PyObject* o, std::vector<std::string_view>& out,
                      std::vector<PyRef>& keep) {
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': a str cannot be taken as a sequence of strings; "
                 "pass a list of str",
                 name);
    return false;
  }
  if (!PySequence_Check(o)) return conversion_error(name, o, "Sequence");
  // Items of a list or tuple are borrowed: nothing runs between here and
  // the caller's last use of the views that could change the container.
  // A subclass is read through the sequence protocol, as its own __len__
  // and __getitem__ answer, like any other sequence.
  const bool borrowed = PyList_CheckExact(o) || PyTuple_CheckExact(o);
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  // The length comes from the object's own __len__, which may claim more
  // than it holds: reserve no more than a real list of paths would need.
  constexpr Py_ssize_t kReserveCap = 1 << 16;
  out.reserve(static_cast<std::size_t>(std::min(n, kReserveCap)));
  if (!borrowed) keep.reserve(static_cast<std::size_t>(std::min(n, kReserveCap)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item;
    if (borrowed) {
      item = PyList_CheckExact(o) ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
    } else {
      keep.emplace_back(PySequence_GetItem(o, i));
      item = keep.back().get();
    }
    if (item == nullptr) {
      // Running out of items before the length said is the argument's
      // fault, not an index the caller gave.
      if (PyErr_ExceptionMatches(PyExc_IndexError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': the sequence holds fewer items than its length of %zd says",
                     name, n);
      }
      return false;
    }
    std::string_view text;
    if (!arg_str(name, item, text)) return false;
    out.push_back(text);
  }
  return true;
}

}  // namespace tarnwell
