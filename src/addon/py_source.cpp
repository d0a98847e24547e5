/*
 * PySource lets the recording reader pull bytes from a Python file-like object. open seeks to the
 * end once to learn the size and keeps a reference to the stream. Each read then seeks to the
 * asked offset and calls read() until the span is full, so the stream's position is set anew on
 * every call. Any Python exception, non-bytes result or short or long chunk becomes an io_error
 * naming the offset. The destructor drops the stream reference.
 */
#include "addon/py_source.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "brindle/text.hpp"
#include "pyedge/errors.hpp"
#include "pyedge/py_ref.hpp"

namespace addon {

using pyedge::PyRef;

std::unique_ptr<PySource> PySource::open(PyObject* stream) {
  PyRef end(PyObject_CallMethod(stream, "seek", "(ii)", 0, 2));
  if (!end) return nullptr;
  // seek returns the new position, so seeking 0 bytes from the end (whence 2) yields the stream's
  // size.
  const unsigned long long size = PyLong_AsUnsignedLongLong(end.get());
  // PyLong_AsUnsignedLongLong signals failure by returning the all-ones value; a real size of that
  // value is told apart by having no Python error pending.
  if (size == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  // The PySource owns this reference, and ~PySource releases it.
  Py_INCREF(stream);
  return std::unique_ptr<PySource>(new PySource(stream, size));
}

PySource::~PySource() { Py_DECREF(stream_); }

brindle::Result<void> PySource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  auto failed = [&](std::string_view what) {
    // The stream's own exception becomes the reader's error text.
    const std::optional<std::string> shown = pyedge::take_error_text();
    return brindle::fail(recording::io_error(brindle::cat("reading at byte ", offset, ": ", shown ? *shown : what)));
  };
  PyRef moved(PyObject_CallMethod(stream_, "seek", "(K)", static_cast<unsigned long long>(offset)));
  if (!moved) return failed("cannot seek");
  std::size_t done = 0;
  // read() may give fewer bytes than asked, so each pass asks only for what is still missing; for
  // example, 10 bytes asked, 6 given, then 4 asked.
  while (done < out.size()) {
    PyRef chunk(PyObject_CallMethod(stream_, "read", "(n)", static_cast<Py_ssize_t>(out.size() - done)));
    if (!chunk) return failed("cannot read");
    if (!PyBytes_Check(chunk.get())) return failed("the stream's read() gave no bytes");
    const Py_ssize_t n = PyBytes_Size(chunk.get());
    // An empty chunk means end of stream; without this check the loop would never end.
    if (n <= 0) return failed("the stream ended early");
    if (static_cast<std::size_t>(n) > out.size() - done) return failed("the stream gave more than asked");
    std::memcpy(out.data() + done, PyBytes_AsString(chunk.get()), static_cast<std::size_t>(n));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace addon
