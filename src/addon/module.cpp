// tarnwell_mcap._native: the add-on's compiled part. A second extension
// module beside `tarnwell`, so that the module users import keeps its one
// class: it links its own copy of the decoding library and holds what the
// add-on needs without Python objects per message (Arrow columns, field
// path checks).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "addon/edge.hpp"
#include "addon/json_render.hpp"
#include "addon/table_builder_type.hpp"
#include "brindle/decode/decoder.hpp"
#include "brindle/decode/schema/paths.hpp"
#include "columns/mcap_records.hpp"

namespace addon {
namespace {

// ------------------------------------------------------------ dispatch

bool optional_time(PyObject* o, std::optional<std::uint64_t>& out) {
  if (o == Py_None) return true;
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

PyObject* dispatch(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"records", "builders", "start", "end", nullptr};
  PyObject *records_obj, *builders_obj, *start_obj = Py_None, *end_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO", const_cast<char**>(names),
                                   &records_obj, &builders_obj, &start_obj, &end_obj)) {
    return nullptr;
  }
  brindle::ByteView records;
  if (!bytes_view(records_obj, "records", records)) return nullptr;
  if (!PyDict_Check(builders_obj)) {
    PyErr_SetString(PyExc_TypeError, "builders must be a dict of channel id to TableBuilder");
    return nullptr;
  }
  std::optional<std::uint64_t> start, end;
  if (!optional_time(start_obj, start) || !optional_time(end_obj, end)) return nullptr;

  std::vector<columns::ChannelTarget> targets;
  std::vector<BuilderObject*> held;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(builders_obj, &pos, &key, &value)) {
    const long id = PyLong_AsLong(key);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (id < 0 || id > 0xffff || !PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(builder_type))) {
      PyErr_SetString(PyExc_TypeError, "builders must map channel ids (0-65535) to TableBuilders");
      return nullptr;
    }
    auto* b = reinterpret_cast<BuilderObject*>(value);
    if (in_use(b)) return nullptr;
    targets.push_back({static_cast<std::uint16_t>(id), b->builder});
    held.push_back(b);
  }
  // The records and builders stay referenced by the caller's arguments
  // while the lock is released; the busy flags keep other threads out.
  for (BuilderObject* b : held) {
    Py_INCREF(b);
    b->busy = true;
  }
  Py_INCREF(records_obj);
  columns::DispatchResult result;
  bool out_of_memory = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    result = columns::dispatch_records(records, targets, start, end);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  Py_END_ALLOW_THREADS
  for (BuilderObject* b : held) {
    b->busy = false;
    Py_DECREF(b);
  }
  Py_DECREF(records_obj);
  if (out_of_memory) return PyErr_NoMemory();
  if (result.error.empty()) {
    return Py_BuildValue("(KKO)", static_cast<unsigned long long>(result.messages),
                         static_cast<unsigned long long>(result.bytes), Py_None);
  }
  return Py_BuildValue("(KKs)", static_cast<unsigned long long>(result.messages),
                       static_cast<unsigned long long>(result.bytes), result.error.c_str());
}

// ------------------------------------------------------------ field paths

PyObject* unmatched_fields(PyObject*, PyObject* args) {
  PyObject *encoding_obj, *data_obj, *name_obj, *fields_obj;
  if (!PyArg_ParseTuple(args, "OOOO", &encoding_obj, &data_obj, &name_obj, &fields_obj)) {
    return nullptr;
  }
  std::string_view encoding, name;
  brindle::ByteView data;
  if (!utf8_view(encoding_obj, "schema_encoding", encoding) ||
      !bytes_view(data_obj, "schema_data", data) || !utf8_view(name_obj, "schema_name", name)) {
    return nullptr;
  }
  Ref seq(PySequence_Fast(fields_obj, "fields must be a sequence of str"));
  if (seq.p == nullptr) return nullptr;
  std::unique_ptr<brindle::Decoder> decoder;
  try {
    auto made = brindle::create_decoder(encoding, data, name);
    if (!made) {
      PyErr_SetString(PyExc_ValueError, made.error().display().c_str());
      return nullptr;
    }
    decoder = std::move(*made);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  const brindle::Schema* schema = brindle::walked_schema(*decoder);
  if (schema == nullptr) {
    PyErr_Format(PyExc_ValueError, "%U schemas have no member paths", encoding_obj);
    return nullptr;
  }
  Ref out(PyList_New(0));
  if (out.p == nullptr) return nullptr;
  const Py_ssize_t n = PySequence_Size(seq.p);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(seq.p, i));
    std::string_view path;
    if (item.p == nullptr || !utf8_view(item.p, "each field", path)) return nullptr;
    if (!brindle::names_member(*schema, path) && PyList_Append(out.p, item.p) != 0) return nullptr;
  }
  return out.release();
}

PyMethodDef module_methods[] = {
    {"unmatched_fields", unmatched_fields, METH_VARARGS,
     "unmatched_fields(schema_encoding, schema_data, schema_name, fields)\n--\n\n"
     "The dotted paths of `fields` that name no member of the schema's type\n"
     "(ValueError when the schema does not parse or has no member paths)."},
    {"dispatch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch)),
     METH_VARARGS | METH_KEYWORDS,
     "dispatch(records, builders, start=None, end=None)\n--\n\n"
     "Append every message record of `records` (the records of an MCAP chunk, as\n"
     "bytes) whose channel id is a key of `builders` and whose log time lies in\n"
     "[start, end) to that channel's TableBuilder. Runs without the interpreter\n"
     "lock. Returns (messages, payload bytes, error or None); the error tells\n"
     "where the records were cut short."},
    {"render_json", as_method(render_json), METH_VARARGS | METH_KEYWORDS, kRenderJsonDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "tarnwell_mcap._native",
    "The compiled part of tarnwell_mcap: Arrow columns and field path checks.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace addon

PyMODINIT_FUNC PyInit__native(void) {
  using namespace addon;
  Ref module(PyModule_Create(&native_module));
  if (module.p == nullptr) return nullptr;
  if (builder_type == nullptr) {
    builder_type = PyType_FromSpec(&builder_spec);
    if (builder_type == nullptr) return nullptr;
  }
  Py_INCREF(builder_type);
  if (PyModule_AddObject(module.p, "TableBuilder", builder_type) != 0) {
    Py_DECREF(builder_type);
    return nullptr;
  }
  return module.release();
}
