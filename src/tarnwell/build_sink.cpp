#include "tarnwell/build_sink.hpp"

#include <algorithm>
#include <new>

#include "tarnwell/state.hpp"
#include "tarnwell/text_cache.hpp"
#include "tarnwell/values.hpp"

namespace tarnwell {

PyBuildSink::PyBuildSink(PyObject* root, const KeyTable& keys,
                         const brindle::FieldSelection* selection)
    : root_(root), keys_(keys), selection_(selection), frames_(inline_frames_) {
  Py_INCREF(root_);
  Py_INCREF(root_);
  frames_[0] = BuildFrame{FrameKind::Dict, root_};
  depth_ = 1;
}

PyBuildSink::~PyBuildSink() {
  for (std::size_t i = 0; i < depth_; ++i) {
    Py_XDECREF(frames_[i].object);
    Py_XDECREF(frames_[i].key);
  }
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
  BuildFrame& top = frames_[depth_ - 1];
  int rc;
  if (top.kind == FrameKind::List) {
    rc = PyList_Append(top.object, o);  // element events carry no name
  } else if (top.kind == FrameKind::Map) {
    // Entries arrive as key, then value.
    if (top.key == nullptr) {
      top.key = o;
      return;
    }
    rc = PyDict_SetItem(top.object, top.key, o);  // a later duplicate key replaces
    Py_CLEAR(top.key);
  } else {
    PyObject* made = nullptr;
    // A member the walker announced takes its key by field id; any other
    // name is looked up by its address in the schema.
    PyObject* key = name.data() == next_name_ && name.data() != nullptr ? keys_.key(next_field_)
                                                                         : keys_.find(name);
    if (key == nullptr && (key = made = keys_.make_key(name)) == nullptr) {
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
    default: o = new_bool(value.b); break;
  }
  attach(o, name);
}

void PyBuildSink::time(std::string_view, std::string_view name, std::uint32_t sec,
                       std::uint32_t nsec) {
  if (error_.is_set()) return;
  attach(new_time(keys_.state(), sec, nsec), name);
}

void PyBuildSink::string(std::string_view, std::string_view name, std::string_view text) {
  if (error_.is_set()) return;
  attach(keys_.state().texts->get(text), name);
}

void PyBuildSink::bytes(std::string_view, std::string_view name, brindle::ByteView data) {
  if (error_.is_set()) return;
  attach(new_bytes(data), name);
}

void PyBuildSink::numeric_array(std::string_view, std::string_view name,
                                brindle::NumericKind kind, brindle::ByteView data) {
  if (error_.is_set()) return;
  attach(new_numeric_array(keys_.state(), kind, data), name);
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

void PyBuildSink::begin_map(std::string_view name, std::uint64_t) {
  PyObject* d = nullptr;
  if (!error_.is_set() && (d = PyDict_New()) == nullptr) record_error();
  open(d, FrameKind::Map, name);
}

void PyBuildSink::pop() {
  if (unstacked_ > 0) {
    --unstacked_;
    return;
  }
  if (depth_ <= 1) return;
  --depth_;
  Py_XDECREF(frames_[depth_].object);
  Py_CLEAR(frames_[depth_].key);
}

}  // namespace tarnwell
