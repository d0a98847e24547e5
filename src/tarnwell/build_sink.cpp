#include "tarnwell/build_sink.hpp"

#include <algorithm>
#include <new>

#include "tarnwell/cache.hpp"
#include "tarnwell/text_cache.hpp"

// The stable ABI exports PyMemoryView_FromMemory, but before 3.11 the limited
// headers leave out the flag it takes; its value is part of that ABI.
#ifndef PyBUF_READ
#define PyBUF_READ 0x100
#endif

namespace tarnwell {

namespace {

// Numeric blocks up to this size are handed to array.frombytes as a bytes
// copy, larger ones through a memoryview (see numeric_array).
constexpr Py_ssize_t kCopyBlockLimit = 16 * 1024;

}  // namespace

PyBuildSink::PyBuildSink(PyObject* root, const KeyTable& keys,
                         const brindle::FieldSelection* selection)
    : root_(root), keys_(keys), selection_(selection), frames_(inline_frames_) {
  Py_INCREF(root_);
  Py_INCREF(root_);
  frames_[0] = BuildFrame{FrameKind::Dict, root_};
  depth_ = 1;
}

PyBuildSink::~PyBuildSink() {
  for (std::size_t i = 0; i < depth_; ++i) Py_XDECREF(frames_[i].object);
  Py_DECREF(root_);
}

void PyBuildSink::record_error() {
  if (!error_.is_set()) {
    error_.fetch();
  } else {
    PyErr_Clear();  // only the first error is reported
  }
}

void PyBuildSink::attach(PyObject* o, std::string_view name) {
  if (o == nullptr) {
    record_error();
    return;
  }
  if (error_.is_set() || depth_ == 0) {
    Py_DECREF(o);
    return;
  }
  const BuildFrame& top = frames_[depth_ - 1];
  int rc;
  if (top.kind == FrameKind::List) {
    rc = PyList_Append(top.object, o);  // element events carry no name
  } else {
    PyObject* made = nullptr;
    PyObject* key = keys_.find(name);
    if (key == nullptr && (key = made = KeyTable::make_key(name)) == nullptr) {
      Py_DECREF(o);
      record_error();
      return;
    }
    rc = PyDict_SetItem(top.object, key, o);  // a later duplicate replaces
    Py_XDECREF(made);
  }
  Py_DECREF(o);
  if (rc != 0) record_error();
}

void PyBuildSink::scalar(std::string_view, std::string_view name, brindle::ScalarValue value) {
  if (error_.is_set()) return;
  PyObject* o;
  switch (value.kind) {
    case brindle::ScalarValue::Kind::Float: o = PyFloat_FromDouble(value.f); break;
    case brindle::ScalarValue::Kind::Int:
      o = PyLong_FromLongLong(static_cast<long long>(value.i));
      break;
    case brindle::ScalarValue::Kind::UInt:
      o = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value.u));
      break;
    case brindle::ScalarValue::Kind::Bool:
    default:
      o = value.b ? Py_True : Py_False;
      Py_INCREF(o);
      break;
  }
  attach(o, name);
}

void PyBuildSink::time(std::string_view, std::string_view name, std::uint32_t sec,
                       std::uint32_t nsec) {
  if (error_.is_set()) return;
  PyRef d(PyDict_New());
  if (!d) return record_error();
  PyRef s(PyLong_FromUnsignedLong(sec));
  if (!s || PyDict_SetItem(d.get(), cache.key_sec, s.get()) != 0) return record_error();
  PyRef ns(PyLong_FromUnsignedLong(nsec));
  if (!ns || PyDict_SetItem(d.get(), cache.key_nanosec, ns.get()) != 0) return record_error();
  attach(d.release(), name);
}

void PyBuildSink::string(std::string_view, std::string_view name, std::string_view text) {
  if (error_.is_set()) return;
  attach(text_cache.get(text), name);
}

void PyBuildSink::bytes(std::string_view, std::string_view name, brindle::ByteView data) {
  if (error_.is_set()) return;
  attach(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size())),
         name);
}

void PyBuildSink::numeric_array(std::string_view, std::string_view name,
                                brindle::NumericKind kind, brindle::ByteView data) {
  if (error_.is_set()) return;
  const auto code = static_cast<std::size_t>(kind);
  if (code >= std::size(cache.typecodes)) {
    PyErr_SetString(PyExc_SystemError, "unknown numeric array kind");
    return record_error();
  }
  // PERF NOTE: repeating an empty array of the right typecode once (a direct
  // slot call, no method lookup) and filling the new array with frombytes
  // costs less than half of calling array.array(typecode, data): the
  // constructor parses its arguments from a format string. The block
  // reaches frombytes as a bytes copy, cheaper to make than a memoryview
  // over the payload, except for large blocks, where the second copy would
  // cost more than the memoryview saves.
  PyRef array(PySequence_Repeat(cache.empty_arrays[code], 1));
  if (!array) return record_error();
  if (!data.empty()) {
    auto* start = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    const auto size = static_cast<Py_ssize_t>(data.size());
    PyRef block(size > kCopyBlockLimit ? PyMemoryView_FromMemory(start, size, PyBUF_READ)
                                       : PyBytes_FromStringAndSize(start, size));
    if (!block) return record_error();
    PyRef done(PyObject_CallFunctionObjArgs(cache.array_frombytes, array.get(), block.get(),
                                            nullptr));
    if (!done) return record_error();
  }
  attach(array.release(), name);
}

void PyBuildSink::push_frame(BuildFrame frame) {
  if (depth_ == capacity_) {
    const std::size_t grown = capacity_ * 2;
    std::unique_ptr<BuildFrame[]> bigger(new (std::nothrow) BuildFrame[grown]);
    if (!bigger) {
      // Out of memory: the frame is only counted, so that its end event
      // still pairs up, and the call fails with MemoryError.
      Py_XDECREF(frame.object);
      PyErr_NoMemory();
      record_error();
      ++unstacked_;
      return;
    }
    std::copy(frames_, frames_ + depth_, bigger.get());
    spilled_ = std::move(bigger);
    frames_ = spilled_.get();
    capacity_ = grown;
  }
  frames_[depth_++] = frame;
}

void PyBuildSink::open(PyObject* container, FrameKind kind, std::string_view name) {
  // The frame is pushed even after an error so that the matching end event
  // still closes it and the nesting stays balanced.
  if (container != nullptr) {
    Py_INCREF(container);  // one reference for the parent, one for the stack
    attach(container, name);
  }
  push_frame(BuildFrame{kind, container});
}

void PyBuildSink::begin_struct(std::string_view name) {
  PyObject* d = nullptr;
  if (!error_.is_set() && (d = PyDict_New()) == nullptr) record_error();
  open(d, FrameKind::Dict, name);
}

void PyBuildSink::begin_seq(std::string_view name, std::uint64_t) {
  PyObject* l = nullptr;
  if (!error_.is_set() && (l = PyList_New(0)) == nullptr) record_error();
  open(l, FrameKind::List, name);
}

void PyBuildSink::pop() {
  if (unstacked_ > 0) {
    --unstacked_;
    return;
  }
  if (depth_ <= 1) return;
  --depth_;
  Py_XDECREF(frames_[depth_].object);
}

}  // namespace tarnwell
