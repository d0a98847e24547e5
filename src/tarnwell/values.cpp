#include "tarnwell/values.hpp"

#include <iterator>

#include "pyedge/py_ref.hpp"
#include "tarnwell/state.hpp"

// The stable ABI exports PyMemoryView_FromMemory, but before 3.11 the limited
// headers leave out the flag it takes; its value is part of that ABI.
#ifndef PyBUF_READ
#define PyBUF_READ 0x100
#endif

namespace tarnwell {

using pyedge::PyRef;

namespace {

// Numeric blocks up to this size are handed to array.frombytes as a bytes
// copy, larger ones through a memoryview (see new_numeric_array): up to it
// the copy comes from CPython's small-object allocator, beyond it from
// malloc, which costs more than the memoryview saves (LaserScan's 2,880-byte
// rows: 9.7k -> 8.8k instructions per decode; Imu's 72-byte rows would
// lose 1.5k the other way).
constexpr Py_ssize_t kCopyBlockLimit = 512;

}  // namespace

PyObject* new_time(const ModuleState& state, std::uint32_t sec, std::uint32_t nsec) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  PyRef s(PyLong_FromUnsignedLong(sec));
  if (!s || PyDict_SetItem(d.get(), state.key_sec, s.get()) != 0) return nullptr;
  PyRef ns(PyLong_FromUnsignedLong(nsec));
  if (!ns || PyDict_SetItem(d.get(), state.key_nanosec, ns.get()) != 0) return nullptr;
  return d.release();
}

PyObject* new_numeric_array(const ModuleState& state, brindle::NumericKind kind, brindle::ByteView data) {
  const auto code = static_cast<std::size_t>(kind);
  if (code >= std::size(state.typecodes)) {
    PyErr_SetString(PyExc_SystemError, "unknown numeric array kind");
    return nullptr;
  }
  // PERF NOTE: repeating an empty array of the right typecode once (a direct
  // slot call, no method lookup) and filling the new array with frombytes
  // costs less than half of calling array.array(typecode, data): the
  // constructor parses its arguments from a format string. A small block
  // reaches frombytes as a bytes copy, cheaper to make than a memoryview
  // over the payload; a large one through a memoryview (kCopyBlockLimit).
  PyRef array(PySequence_Repeat(state.empty_arrays[code], 1));
  if (!array) return nullptr;
  if (!data.empty()) {
    auto* start = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    const auto size = static_cast<Py_ssize_t>(data.size());
    PyRef block(size > kCopyBlockLimit ? PyMemoryView_FromMemory(start, size, PyBUF_READ)
                                       : PyBytes_FromStringAndSize(start, size));
    if (!block) return nullptr;
    PyRef done(PyObject_CallFunctionObjArgs(state.array_frombytes, array.get(), block.get(),
                                            nullptr));
    if (!done) return nullptr;
  }
  return array.release();
}

}  // namespace tarnwell
