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
#include "addon/protobuf_codec_type.hpp"
#include "addon/recording_types.hpp"
#include "addon/json_render.hpp"
#include "addon/table_builder_type.hpp"
#include "brindle/decode/factory.hpp"
#include "brindle/decode/json.hpp"
#include "brindle/decode/schema/paths.hpp"
#include "tarnwell/state.hpp"

namespace addon {
namespace {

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
    auto made = brindle::create_event_decoder(encoding, data, name);
    if (!made) {
      PyErr_SetString(PyExc_ValueError, made.error().display().c_str());
      return nullptr;
    }
    decoder = std::move(*made);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  const brindle::Schema* schema = decoder->event_schema();
  // A JSON channel without a typing schema has only its text as a member.
  const auto* json = dynamic_cast<const brindle::JsonEventDecoder*>(decoder.get());
  if (schema == nullptr || (json != nullptr && !json->typed())) {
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
    {"render_json", as_method(render_json), METH_VARARGS | METH_KEYWORDS, kRenderJsonDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "tarnwell_mcap._native",
    "The compiled part of tarnwell_mcap: the recording reader, Protocol Buffers values, Arrow columns and field path checks.",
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
  if (!add_recording_types(module.p)) return nullptr;
  if (!add_protobuf_codec_type(module.p)) return nullptr;
  return module.release();
}
