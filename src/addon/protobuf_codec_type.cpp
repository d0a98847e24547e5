// tarnwell_mcap._native.ProtobufCodec: a channel's FileDescriptorSet
// resolved once; each payload parsed by libprotobuf and walked into the
// values tarnwell.CdrCodec builds for CDR channels (dicts, array.array for
// numeric rows, bytes, int, float, bool, str), by the same value builder.
#include "addon/protobuf_codec_type.hpp"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/state.hpp"
#include "brindle/decode/protobuf.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "pyedge/args.hpp"
#include "pyedge/errors.hpp"
#include "pyedge/guard.hpp"
#include "pyedge/py_ref.hpp"
#include "tarnwell/build_sink.hpp"
#include "tarnwell/keys.hpp"

namespace addon {

namespace {

using pyedge::PyRef;
using pyedge::as_method;
using pyedge::bytes_view;
using pyedge::guarded_fn;
using pyedge::utf8_view;

// The selection of the last decode_fields call, kept while callers pass the
// same paths (read_messages passes one list for every message).
struct Selection {
  // Owned copies of the asked paths, so the comparison in holds still works after the caller's str
  // objects are gone.
  std::vector<std::string> paths;
  // Empty until the first decode_fields call, and reset when building a tree runs out of memory.
  std::optional<brindle::FieldSelection> tree;

  // True only when a tree exists and `asked` equals `paths` element by element in order. For
  // example, a cache of {"a","b"} does not hold {"b","a"}, and the tree is rebuilt.
  bool holds(const std::vector<std::string_view>& asked) const {
    if (!tree || asked.size() != paths.size()) return false;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (asked[i] != paths[i]) return false;
    }
    return true;
  }
};

// The three pointers are owned: codec_new sets them together only once every step has succeeded,
// and codec_dealloc frees them.
struct CodecObject {
  PyObject_HEAD
  brindle::ProtobufEventDecoder* decoder;
  tarnwell::KeyTable* keys;  // a str per member name, made once
  Selection* selection;
  PyObject* schema_args;  // (schema_data, schema_name), for pickling
};

// Builds the key table, selection cache, decoder and pickling tuple in owning wrappers first, and
// allocates the object last. A failure at any step frees what was made so far, and no half-filled
// object exists.
PyObject* codec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"schema_data", "schema_name", nullptr};
  PyObject *data_obj, *name_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(names), &data_obj,
                                   &name_obj)) {
    return nullptr;
  }
  brindle::ByteView data;
  std::string_view name;
  if (!bytes_view(data_obj, "schema_data", data) || !utf8_view(name_obj, "schema_name", name)) {
    return nullptr;
  }
  // The value builder's constants are those of the module that made the
  // type (state.hpp).
  auto keys = std::make_unique<tarnwell::KeyTable>(state_of_type(type).values);
  auto selection = std::make_unique<Selection>();
  auto made = brindle::ProtobufEventDecoder::create(data, name);
  if (!made) {
    return pyedge::raise_with_prefix(PyExc_ValueError, "schema parse failed: ", made.error());
  }
  std::unique_ptr<brindle::ProtobufEventDecoder> decoder = std::move(*made);
  // The key table is built from the decoder's schema, so each member name's str is made once per
  // codec rather than once per message.
  if (!keys->build(*decoder->event_schema())) return nullptr;
  PyRef schema_args(PyTuple_Pack(2, data_obj, name_obj));
  if (!schema_args) return nullptr;
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* codec = reinterpret_cast<CodecObject*>(self);
  codec->decoder = decoder.release();
  codec->keys = keys.release();
  codec->selection = selection.release();
  codec->schema_args = schema_args.release();
  return self;
}

// Frees the owned parts, then the object through the type's tp_free, then drops the type reference
// that each instance of a heap type holds.
void codec_dealloc(PyObject* self) {
  auto* codec = reinterpret_cast<CodecObject*>(self);
  delete codec->selection;
  delete codec->keys;
  delete codec->decoder;
  Py_XDECREF(codec->schema_args);
  PyTypeObject* type = Py_TYPE(self);
  // The slot is fetched through PyType_GetSlot because the limited API hides the fields of
  // PyTypeObject.
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// A new dict of `payload`'s fields (those `selection` wants, all when null).
PyObject* walk(CodecObject* codec, brindle::ByteView payload,
               const brindle::FieldSelection* selection) {
  // The sink fills `root` while the decoder walks the payload, and the dict is released to the
  // caller only when neither side failed.
  PyRef root(PyDict_New());
  if (!root) return nullptr;
  tarnwell::PyBuildSink sink(root.get(), *codec->keys, selection);
  const brindle::Result<void> done = codec->decoder->decode_into(payload, sink);
  // A decode error wins over a Python error met while building. The
  // Protocol Buffers decoder reports no field as unsupported: every error
  // is the ValueError.
  if (!done) return pyedge::raise_decode_error(done.error());
  // A Python error met while building is stored in the sink and restored only here, after the
  // decode itself has succeeded.
  if (sink.error().is_set()) {
    sink.error().restore();
    return nullptr;
  }
  return root.release();
}

PyObject* codec_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "decode() takes exactly one argument (payload)");
    return nullptr;
  }
  brindle::ByteView payload;
  if (!bytes_view(args[0], "payload", payload)) return nullptr;
  return walk(reinterpret_cast<CodecObject*>(self), payload, nullptr);
}

PyObject* codec_decode_fields(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "decode_fields() takes exactly two arguments (payload, paths)");
    return nullptr;
  }
  brindle::ByteView payload;
  if (!bytes_view(args[0], "payload", payload)) return nullptr;
  // A str is itself a sequence of str, so without this check each character would be taken as a
  // path.
  if (PyUnicode_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "paths must be a sequence of str, not a str");
    return nullptr;
  }
  PyRef seq(PySequence_Fast(args[1], "paths must be a sequence of str"));
  if (!seq) return nullptr;
  const Py_ssize_t n = PySequence_Size(seq.get());
  std::vector<std::string_view> paths;
  paths.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Borrowed from the list or tuple `seq`, which keeps it alive.
    PyObject* item = PyList_Check(seq.get()) ? PyList_GetItem(seq.get(), i) : PyTuple_GetItem(seq.get(), i);
    if (item == nullptr) return nullptr;
    std::string_view path;
    if (!utf8_view(item, "each path", path)) return nullptr;
    paths.push_back(path);
  }
  auto* codec = reinterpret_cast<CodecObject*>(self);
  Selection& cached = *codec->selection;
  // Only building the cache can throw here. On bad_alloc the tree is reset, so holds returns false
  // next time and a rebuild is forced rather than a partly built tree being used.
  try {
    if (!cached.holds(paths)) {
      cached.tree.emplace(std::span<const std::string_view>(paths));
      cached.paths.assign(paths.begin(), paths.end());
    }
  } catch (const std::bad_alloc&) {
    cached.tree.reset();
    return PyErr_NoMemory();
  }
  return walk(codec, payload, &*cached.tree);
}

// Returns (type, (schema_data, schema_name)), so unpickling calls the constructor again and parses
// the schema anew; the selection cache is not carried over.
PyObject* codec_reduce(PyObject* self, PyObject*) {
  auto* codec = reinterpret_cast<CodecObject*>(self);
  return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), codec->schema_args);
}

PyObject* codec_message_type(PyObject* self, void*) {
  const std::string_view name = reinterpret_cast<CodecObject*>(self)->decoder->message_type();
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyMethodDef codec_methods[] = {
    {"decode", as_method(guarded_fn<codec_decode>), METH_FASTCALL,
     "decode($self, payload, /)\n--\n\n"
     "The message as a dict of its fields by their .proto names. ValueError when\n"
     "the payload does not parse as the channel's message type."},
    {"decode_fields", as_method(guarded_fn<codec_decode_fields>), METH_FASTCALL,
     "decode_fields($self, payload, paths, /)\n--\n\n"
     "The message with only the fields below the dotted `paths`."},
    {"__reduce__", codec_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef codec_getset[] = {
    {"message_type", codec_message_type, nullptr, "The full name of the message type.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kCodecDoc[] =
    "ProtobufCodec(schema_data, schema_name)\n--\n\n"
    "Decodes Protocol Buffers payloads of the message type `schema_name` from the\n"
    "serialized FileDescriptorSet `schema_data` into Python values: fields by\n"
    "their .proto names, enums as ints, 64-bit integers exact, bytes as bytes,\n"
    "repeated numeric fields as array.array, other repeated fields as lists,\n"
    "maps as dicts, messages as dicts. Fields without presence that the payload\n"
    "leaves out read as their defaults; fields with presence (proto2 optional,\n"
    "proto3 optional, oneof members, messages) that it leaves out are absent.";

PyType_Slot codec_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(guarded_fn<codec_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(codec_dealloc)},
    {Py_tp_methods, codec_methods},
    {Py_tp_getset, codec_getset},
    {Py_tp_doc, const_cast<char*>(kCodecDoc)},
    {0, nullptr},
};

// The item size is 0, and only the default flags are set, so the type cannot be subclassed.
PyType_Spec codec_spec = {
    "tarnwell_mcap._native.ProtobufCodec",
    static_cast<int>(sizeof(CodecObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    codec_slots,
};

}  // namespace

// add_type stores the new type in the State's protobuf_codec_type, which traverse_module and
// clear_module handle.
bool add_protobuf_codec_type(PyObject* module) {
  return add_type(module, "ProtobufCodec", codec_spec, state_of(module).protobuf_codec_type);
}

}  // namespace addon
