#include "addon/py_source.hpp"

#include <cstring>

#include "addon/edge.hpp"
#include "brindle/text.hpp"

namespace addon {

std::unique_ptr<PySource> PySource::open(PyObject* stream) {
  Ref end(PyObject_CallMethod(stream, "seek", "(ii)", 0, 2));
  if (end.p == nullptr) return nullptr;
  const unsigned long long size = PyLong_AsUnsignedLongLong(end.p);
  if (size == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  Py_INCREF(stream);
  return std::unique_ptr<PySource>(new PySource(stream, size));
}

PySource::~PySource() { Py_DECREF(stream_); }

brindle::Result<void> PySource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  auto failed = [&](std::string_view what) {
    // The stream's own exception becomes the reader's error text.
    std::string text = brindle::cat("reading at byte ", offset, ": ", what);
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (value != nullptr) {
      Ref shown(PyObject_Str(value));
      if (shown.p != nullptr) {
        if (const char* s = PyUnicode_AsUTF8AndSize(shown.p, nullptr)) text = brindle::cat("reading at byte ", offset, ": ", s);
      }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    PyErr_Clear();
    return brindle::fail(recording::io_error(std::move(text)));
  };
  Ref moved(PyObject_CallMethod(stream_, "seek", "(K)", static_cast<unsigned long long>(offset)));
  if (moved.p == nullptr) return failed("cannot seek");
  std::size_t done = 0;
  while (done < out.size()) {
    Ref chunk(PyObject_CallMethod(stream_, "read", "(n)", static_cast<Py_ssize_t>(out.size() - done)));
    if (chunk.p == nullptr) return failed("cannot read");
    if (!PyBytes_Check(chunk.p)) return failed("the stream's read() gave no bytes");
    const Py_ssize_t n = PyBytes_Size(chunk.p);
    if (n <= 0) return failed("the stream ended early");
    if (static_cast<std::size_t>(n) > out.size() - done) return failed("the stream gave more than asked");
    std::memcpy(out.data() + done, PyBytes_AsString(chunk.p), static_cast<std::size_t>(n));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace addon
