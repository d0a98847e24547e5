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

#include "addon/json_render.hpp"
#include "addon/protobuf_codec_type.hpp"
#include "addon/recording_types.hpp"
#include "addon/state.hpp"
#include "addon/table_builder_type.hpp"
#include "brindle/decode/factory.hpp"
#include "brindle/decode/json.hpp"
#include "brindle/decode/schema/paths.hpp"
#include "pyedge/args.hpp"
#include "pyedge/guard.hpp"
#include "pyedge/py_ref.hpp"
#include "tarnwell/state.hpp"

namespace addon {
namespace {

using pyedge::PyRef;
using pyedge::as_method;
using pyedge::bytes_view;
using pyedge::guarded_fn;
using pyedge::utf8_view;

// ------------------------------------------------------------ field paths

PyObject* unmatched_fields(PyObject*, PyObject* args) {
  // Parses the schema with an event decoder and returns a new list of those `fields` items, in
  // their given order and as the same objects, whose dotted path names no member of the schema;
  // duplicates stay duplicated.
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
  // The sequence is checked before the schema is parsed, so a bad `fields` fails without the cost
  // of building a decoder.
  PyRef seq(PySequence_Fast(fields_obj, "fields must be a sequence of str"));
  if (!seq) return nullptr;
  auto made = brindle::create_event_decoder(encoding, data, name);
  if (!made) {
    PyErr_SetString(PyExc_ValueError, made.error().display().c_str());
    return nullptr;
  }
  const std::unique_ptr<brindle::Decoder> decoder = std::move(*made);
  const brindle::Schema* schema = decoder->event_schema();
  // A JSON channel without a typing schema has only its text as a member.
  const auto* json = dynamic_cast<const brindle::JsonEventDecoder*>(decoder.get());
  // A null event schema and an untyped JSON channel are both rejected here, with the encoding as
  // given in the message.
  if (schema == nullptr || (json != nullptr && !json->typed())) {
    PyErr_Format(PyExc_ValueError, "%U schemas have no member paths", encoding_obj);
    return nullptr;
  }
  PyRef out(PyList_New(0));
  if (!out) return nullptr;
  const Py_ssize_t n = PySequence_Size(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item(PySequence_GetItem(seq.get(), i));
    std::string_view path;
    if (!item || !utf8_view(item.get(), "each field", path)) return nullptr;
    // The && short-circuits, so only unmatched paths are appended, and only a failed append stops
    // the loop.
    if (!brindle::names_member(*schema, path) && PyList_Append(out.get(), item.get()) != 0) return nullptr;
  }
  return out.release();
}

PyMethodDef module_methods[] = {
    {"unmatched_fields", guarded_fn<unmatched_fields>, METH_VARARGS,
     "unmatched_fields(schema_encoding, schema_data, schema_name, fields)\n--\n\n"
     "The dotted paths of `fields` that name no member of the schema's type\n"
     "(ValueError when the schema does not parse or has no member paths)."},
    {"render_json", as_method(render_json), METH_VARARGS | METH_KEYWORDS, kRenderJsonDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once for each module object after the interpreter has allocated its State. Module state
// memory starts zeroed, so any object left unset by an early return is null, and Py_CLEAR in
// clear_module then skips it.
int exec_module(PyObject* module) {
  State& state = state_of(module);
  if (!tarnwell::init_state(state.values)) return -1;
  state.tuple_new = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyTuple_Type), "__new__");
  if (state.tuple_new == nullptr) return -1;
  // The && chain stops at the first type that fails to be added, and the earlier types stay in the
  // state for clear_module to drop.
  return add_table_builder_type(module) && add_recording_types(module) && add_protobuf_codec_type(module)
             ? 0
             : -1;
}

// Visits each object reference the State holds, so the collector can find cycles that pass through
// the module.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
  State& state = state_of(module);
  Py_VISIT(state.recording_error);
  Py_VISIT(state.message_type);
  Py_VISIT(state.reader_type);
  Py_VISIT(state.iterator_type);
  Py_VISIT(state.filler_type);
  Py_VISIT(state.json_lines_type);
  Py_VISIT(state.builder_type);
  Py_VISIT(state.protobuf_codec_type);
  Py_VISIT(state.tuple_new);
  return tarnwell::traverse_state(state.values, visit, arg);
}

// Py_CLEAR nulls each pointer, and the render cache is deleted and set to null. A second call is
// therefore a no-op, and a later render_json would build a new cache.
int clear_module(PyObject* module) {
  State& state = state_of(module);
  Py_CLEAR(state.recording_error);
  Py_CLEAR(state.message_type);
  Py_CLEAR(state.reader_type);
  Py_CLEAR(state.iterator_type);
  Py_CLEAR(state.filler_type);
  Py_CLEAR(state.json_lines_type);
  Py_CLEAR(state.builder_type);
  Py_CLEAR(state.protobuf_codec_type);
  Py_CLEAR(state.tuple_new);
  tarnwell::clear_state(state.values);
  delete_render_cache(state.render);
  state.render = nullptr;
  return 0;
}

// Runs after clear_module may already have run; the null pointers that clear_module leaves make
// this second pass harmless.
void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// m_size of sizeof(State) gives each module object its own State, which state_of reads, instead of
// process-wide globals.
PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "tarnwell_mcap._native",
    "The compiled part of tarnwell_mcap: the recording reader, Protocol Buffers values, Arrow columns and field path checks.",
    static_cast<Py_ssize_t>(sizeof(State)),
    module_methods,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace addon

// Multi-phase initialisation: the interpreter creates the module object
// with room for its State, then runs exec_module on it.
PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&addon::native_module); }
