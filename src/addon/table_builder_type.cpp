// tarnwell_mcap._native.TableBuilder: decoded messages straight into Arrow
// columns, handed to pyarrow through the Arrow C data interface (PyCapsules
// named "arrow_schema" / "arrow_array"), so nothing here needs Arrow to build.
#include "addon/table_builder_type.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "addon/state.hpp"
#include "pyedge/args.hpp"
#include "pyedge/guard.hpp"
#include "pyedge/py_ref.hpp"

namespace addon {

using columns::TableBuilder;
using pyedge::PyRef;
using pyedge::as_method;
using pyedge::bytes_view;
using pyedge::guarded_fn;
using pyedge::utf8_view;

bool in_use(BuilderObject* self) {
  if (!self->busy) return false;
  PyErr_SetString(PyExc_RuntimeError, "the TableBuilder is in use by another thread");
  return true;
}

namespace {

// Capsules own their structure until a consumer moves it out (and leaves a
// null release behind).
void free_schema_capsule(PyObject* capsule) {
  // PyCapsule_GetPointer fails with an exception set if the name does not match, and a capsule
  // destructor must not leave one pending, so the error is cleared and nothing is freed.
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (schema == nullptr) {
    PyErr_Clear();
    return;
  }
  // A null release means a consumer has already moved the schema out; otherwise it is released
  // here, and the heap struct made by schema_capsule is deleted either way.
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

void free_array_capsule(PyObject* capsule) {
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
  if (array == nullptr) {
    PyErr_Clear();
    return;
  }
  // Same rule as for schemas: release only if no consumer moved the array out, then delete the
  // struct made by array_capsule.
  if (array->release != nullptr) array->release(array);
  delete array;
}

// Exports a fresh schema on every call, so each pair returned by take has its own schema that a
// consumer can move out without affecting the others. If the capsule cannot be made, no destructor
// will ever run, so the schema is released and freed here before returning nullptr.
PyObject* schema_capsule(const TableBuilder& builder) {
  auto* schema = new ArrowSchema;
  builder.export_schema(schema);
  PyObject* capsule = PyCapsule_New(schema, "arrow_schema", free_schema_capsule);
  if (capsule == nullptr) {
    schema->release(schema);
    delete schema;
  }
  return capsule;
}

PyObject* array_capsule(ArrowArray batch) {
  // The batch struct is copied onto the heap and its buffers then belong to the capsule; on
  // capsule failure they are released at once, so the caller must not release `batch` again.
  auto* array = new ArrowArray(batch);
  PyObject* capsule = PyCapsule_New(array, "arrow_array", free_array_capsule);
  if (capsule == nullptr) {
    array->release(array);
    delete array;
  }
  return capsule;
}

// ------------------------------------------------------------ TableBuilder

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The order matches "OOO|Opnnp": three required objects, then optional fields, the timestamps
  // flag, batch_rows and batch_bytes as Py_ssize_t, and the plans flag.
  static const char* names[] = {"schema_encoding", "schema_data", "schema_name", "fields",
                                "timestamps",      "batch_rows",  "batch_bytes", "plans", nullptr};
  PyObject *encoding_obj, *data_obj, *name_obj, *fields_obj = Py_None;
  int timestamps = 0;
  // Defaults of 1 << 20 = 1048576 rows and 64 << 20 = 67108864 bytes, the values shown in
  // kBuilderDoc.
  Py_ssize_t batch_rows = 1 << 20;
  Py_ssize_t batch_bytes = 64 << 20;
  int plans = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|Opnnp", const_cast<char**>(names),
                                   &encoding_obj, &data_obj, &name_obj, &fields_obj, &timestamps,
                                   &batch_rows, &batch_bytes, &plans)) {
    return nullptr;
  }
  std::string_view encoding, name;
  brindle::ByteView data;
  if (!utf8_view(encoding_obj, "schema_encoding", encoding) ||
      !bytes_view(data_obj, "schema_data", data) || !utf8_view(name_obj, "schema_name", name)) {
    return nullptr;
  }
  // Zero or negative limits are refused; for example batch_rows=0 raises ValueError before any
  // builder is made.
  if (batch_rows < 1 || batch_bytes < 1) {
    PyErr_SetString(PyExc_ValueError, "batch_rows and batch_bytes must be positive");
    return nullptr;
  }
  std::optional<std::vector<std::string>> fields;
  if (fields_obj != Py_None) {
    // A str is itself a sequence, so without this check fields="a.b" would become the three fields
    // "a", "." and "b".
    if (PyUnicode_Check(fields_obj)) {
      PyErr_SetString(PyExc_TypeError, "fields must be a sequence of str, not a str");
      return nullptr;
    }
    PyRef seq(PySequence_Fast(fields_obj, "fields must be a sequence of str"));
    if (!seq) return nullptr;
    const Py_ssize_t n = PySequence_Size(seq.get());
    fields.emplace();
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PySequence_GetItem returns a new reference, which PyRef drops; emplace_back copies the
      // view into a std::string first, so each path outlives its item.
      PyRef item(PySequence_GetItem(seq.get(), i));
      std::string_view path;
      if (!item || !utf8_view(item.get(), "each field", path)) return nullptr;
      fields->emplace_back(path);
    }
  }
  columns::BuildOptions options;
  options.plan.timestamps = timestamps != 0;
  options.batch_rows = batch_rows;
  options.batch_bytes = static_cast<std::size_t>(batch_bytes);
  options.plans = plans != 0;
  // A null fields pointer, used when fields is None, is how create is told to use every leaf of
  // the decoded value; its error text becomes the ValueError message.
  auto made = TableBuilder::create(encoding, data, name, fields ? &*fields : nullptr, options);
  if (!made) {
    PyErr_SetString(PyExc_ValueError, made.error().c_str());
    return nullptr;
  }
  // The builder is only handed to the object after allocation succeeds, so a failed
  // PyType_GenericAlloc leaves it with `made`.
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<BuilderObject*>(self);
  obj->builder = made->release();
  obj->busy = false;
  return self;
}

// Instances of a heap type hold a reference to that type, so it is dropped after the memory is
// freed through the type's own tp_free.
void builder_dealloc(PyObject* self) {
  delete reinterpret_cast<BuilderObject*>(self)->builder;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Arguments are converted before the busy check. An error in the unsigned conversion returns
// (unsigned long long)-1, so PyErr_Occurred tells that apart from a real 2^64-1 time; a negative
// time raises OverflowError.
PyObject* builder_append(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = reinterpret_cast<BuilderObject*>(self_obj);
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "append() takes payload, log_time, publish_time");
    return nullptr;
  }
  brindle::ByteView payload;
  if (!bytes_view(args[0], "payload", payload)) return nullptr;
  const unsigned long long log_time = PyLong_AsUnsignedLongLong(args[1]);
  if (log_time == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  const unsigned long long publish_time = PyLong_AsUnsignedLongLong(args[2]);
  if (publish_time == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  if (in_use(self)) return nullptr;
  return PyBool_FromLong(self->builder->append(payload, log_time, publish_time) ? 1 : 0);
}

PyObject* builder_flush(PyObject* self_obj, PyObject*) {
  auto* self = reinterpret_cast<BuilderObject*>(self_obj);
  if (in_use(self)) return nullptr;
  self->builder->flush();
  Py_RETURN_NONE;
}

// The closed batches, each as a (schema capsule, array capsule) pair.
PyObject* builder_take(PyObject* self_obj, PyObject*) {
  auto* self = reinterpret_cast<BuilderObject*>(self_obj);
  if (in_use(self)) return nullptr;
  std::vector<ArrowArray> batches = self->builder->take_batches();
  PyRef list(PyList_New(0));
  bool failed = !list;
  for (ArrowArray& batch : batches) {
    if (failed) {
      batch.release(&batch);
      continue;
    }
    PyRef schema(schema_capsule(*self->builder));
    PyRef array(array_capsule(batch));
    // Both capsules are made before this check, so whichever one exists is freed by its PyRef when
    // the pair is not built.
    PyRef pair(schema && array ? PyTuple_Pack(2, schema.get(), array.get()) : nullptr);
    failed = !pair || PyList_Append(list.get(), pair.get()) != 0;
  }
  if (failed) return nullptr;
  return list.release();
}

// Unlike take, this does not check in_use.
PyObject* builder_schema(PyObject* self_obj, PyObject*) {
  return schema_capsule(*reinterpret_cast<BuilderObject*>(self_obj)->builder);
}

PyObject* builder_column_names(PyObject* self_obj, PyObject*) {
  const auto& names = reinterpret_cast<BuilderObject*>(self_obj)->builder->column_names();
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& name : names) {
    PyRef s(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!s || PyList_Append(list.get(), s.get()) != 0) return nullptr;
  }
  return list.release();
}

// {kind: (count, first message)} of the messages that failed.
PyObject* builder_failures(PyObject* self_obj, PyObject*) {
  // Each count is cast to long long to match "L", and "s#" is passed the text's length, so the
  // first error text may hold NUL bytes.
  if (in_use(reinterpret_cast<BuilderObject*>(self_obj))) return nullptr;
  const auto& failures = reinterpret_cast<BuilderObject*>(self_obj)->builder->failures();
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const columns::FailureCount& f : failures) {
    PyRef value(Py_BuildValue("(Ls#)", static_cast<long long>(f.count), f.first_text.data(),
                              static_cast<Py_ssize_t>(f.first_text.size())));
    if (!value || PyDict_SetItemString(dict.get(), f.kind.c_str(), value.get()) != 0) {
      return nullptr;
    }
  }
  return dict.release();
}

PyObject* builder_rows(PyObject* self_obj, void*) {
  return PyLong_FromLongLong(reinterpret_cast<BuilderObject*>(self_obj)->builder->rows());
}

PyObject* builder_pending_bytes(PyObject* self_obj, void*) {
  return PyLong_FromSize_t(reinterpret_cast<BuilderObject*>(self_obj)->builder->pending_bytes());
}

PyObject* builder_failed(PyObject* self_obj, void*) {
  return PyLong_FromLongLong(reinterpret_cast<BuilderObject*>(self_obj)->builder->failed());
}

// guarded_fn wraps only append and tp_new here. The "$self ... --" head of each docstring is the
// form Python reads as __text_signature__.
PyMethodDef builder_methods[] = {
    {"append", as_method(guarded_fn<builder_append>), METH_FASTCALL,
     "append($self, payload, log_time, publish_time, /)\n--\n\n"
     "Decode one message into a new row. Returns False when it fails to decode:\n"
     "then no row is added and the failure is counted by kind."},
    {"flush", builder_flush, METH_NOARGS,
     "flush($self, /)\n--\n\nClose the open batch, if it has rows."},
    {"take", builder_take, METH_NOARGS,
     "take($self, /)\n--\n\n"
     "The closed batches, each a pair of PyCapsules (\"arrow_schema\", \"arrow_array\")\n"
     "of the Arrow C data interface holding a struct array of the columns."},
    {"schema", builder_schema, METH_NOARGS,
     "schema($self, /)\n--\n\nThe batches' schema, as an \"arrow_schema\" PyCapsule."},
    {"column_names", builder_column_names, METH_NOARGS,
     "column_names($self, /)\n--\n\nThe column names, in order."},
    {"failures", builder_failures, METH_NOARGS,
     "failures($self, /)\n--\n\n"
     "The messages that failed, as {kind: (count, first error message)}."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef builder_getset[] = {
    {"rows", builder_rows, nullptr, "Rows appended so far.", nullptr},
    {"failed", builder_failed, nullptr, "Messages that failed to decode so far.", nullptr},
    {"pending_bytes", builder_pending_bytes, nullptr, "Payload bytes in the open batch.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kBuilderDoc[] =
    "TableBuilder(schema_encoding, schema_data, schema_name, fields=None, timestamps=False,\n"
    "             batch_rows=1048576, batch_bytes=67108864, plans=True)\n--\n\n"
    "Builds Arrow record batches from the messages of one channel: one row per\n"
    "message, columns log_time, publish_time and one per leaf of the decoded value\n"
    "(or of the dotted `fields`). Rows are filled by decode plans where they cover the\n"
    "schema; plans=False has the walker fill every row.";

// There is no tp_init, so all set-up happens in builder_new. Without Py_TPFLAGS_BASETYPE the type
// cannot be subclassed, which state_of_object relies on.
PyType_Slot builder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(guarded_fn<builder_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(builder_dealloc)},
    {Py_tp_methods, builder_methods},
    {Py_tp_getset, builder_getset},
    {Py_tp_doc, const_cast<char*>(kBuilderDoc)},
    {0, nullptr},
};

PyType_Spec builder_spec = {
    "tarnwell_mcap._native.TableBuilder",
    static_cast<int>(sizeof(BuilderObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    builder_slots,
};

}  // namespace

// The type is made once per module and kept in that module's State as builder_type, so two loaded
// copies of the module have separate TableBuilder types.
bool add_table_builder_type(PyObject* module) {
  return add_type(module, "TableBuilder", builder_spec, state_of(module).builder_type);
}

}  // namespace addon
