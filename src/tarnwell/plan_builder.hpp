// PyPlanBuilder: the Python values of one message, made as a decode plan
// runs (brindle/decode/plan/run.hpp) rather than from decode events. It
// makes the same objects as PyBuildSink, in the same order, with less work
// per value: keys come by field id, containers are filled where they are
// (no stack of frames), and lists are allocated whole.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "brindle/decode/schema/model.hpp"
#include "tarnwell/keys.hpp"
#include "tarnwell/text_cache.hpp"
#include "tarnwell/values.hpp"

namespace tarnwell {

class PyPlanBuilder {
 public:
  // Containers are borrowed: each is owned by its parent, the root by the
  // caller. A failed call leaves a Python error set.
  using Obj = PyObject*;
  struct Member {
    PyObject* dict;
    std::uint32_t key;
  };
  struct Item {
    PyObject* list;
    std::size_t index;
  };

  explicit PyPlanBuilder(const KeyTable& keys)
      : keys_(keys), by_field_(keys.by_field()), texts_(*keys.state().texts) {}

  const KeyTable& keys() const { return keys_; }

  template <class P>
  bool f64(const P& at, double v) {
    return put(at, PyFloat_FromDouble(v));
  }
  template <class P>
  bool i64(const P& at, std::int64_t v) {
    return put(at, PyLong_FromLongLong(v));
  }
  template <class P>
  bool u64(const P& at, std::uint64_t v) {
    return put(at, PyLong_FromUnsignedLongLong(v));
  }
  template <class P>
  bool boolean(const P& at, bool v) {
    return put(at, new_bool(v));
  }
  template <class P>
  bool time(const P& at, std::uint32_t sec, std::uint32_t nsec) {
    return put(at, new_time(keys_.state(), sec, nsec));
  }
  template <class P>
  bool text(const P& at, std::string_view utf8) {
    return put(at, texts_.get(utf8));
  }
  template <class P>
  bool bytes(const P& at, brindle::ByteView data) {
    return put(at, new_bytes(data));
  }
  template <class P>
  bool numeric(const P& at, brindle::NumericKind kind, brindle::ByteView data) {
    return put(at, new_numeric_array(keys_.state(), kind, data));
  }
  // A new reference, unlike the other containers.
  PyObject* open_root(std::uint32_t shape) { return keys_.new_dict(shape); }
  // PERF NOTE: opening a structure and placing a value are inlined into
  // the runner's ops, whatever the inliner's budget for those large
  // functions says: left to itself GCC moves them out of line in one runner
  // or another as the runner's code changes, a call or two per value.
  template <class P>
  [[gnu::always_inline]] PyObject* open_struct(const P& at, std::uint32_t shape) {
    PyObject* d = keys_.new_dict(shape);
    return d != nullptr && put(at, d) ? d : nullptr;
  }
  template <class P>
  PyObject* open_list(const P& at, std::uint64_t count) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(count));
    return l != nullptr && put(at, l) ? l : nullptr;
  }

 private:
  // Places `o` (a new reference, consumed; null: a failed creation).
  [[gnu::always_inline]] bool put(const Member& at, PyObject* o) {
    if (o == nullptr) return false;
    const int rc = PyDict_SetItem(at.dict, by_field_[at.key], o);
    Py_DECREF(o);
    return rc == 0;
  }
  [[gnu::always_inline]] bool put(const Item& at, PyObject* o) {
    if (o == nullptr) return false;
    return PyList_SetItem(at.list, static_cast<Py_ssize_t>(at.index), o) == 0;
  }

  const KeyTable& keys_;
  PyObject* const* by_field_;  // keys by field id
  TextCache& texts_;
};

}  // namespace tarnwell
