#include "tarnwell/codec.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/plan/plans.hpp"
#include "brindle/decode/plan/planned.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "pyedge/args.hpp"
#include "pyedge/errors.hpp"
#include "pyedge/guard.hpp"
#include "pyedge/py_ref.hpp"
#include "tarnwell/args.hpp"
#include "tarnwell/build_sink.hpp"
#include "tarnwell/keys.hpp"
#include "tarnwell/plan_builder.hpp"
#include "tarnwell/state.hpp"

namespace tarnwell {

using pyedge::PyRef;
using pyedge::as_method;
using pyedge::guarded_fn;

namespace {

// The field selection of the last decode_fields call. Callers ask for the
// same paths message after message; building the prefix tree again each
// time would cost a quarter of decoding a small message.
struct FieldsCache {
  std::vector<std::string> paths;
  std::optional<brindle::FieldSelection> selection;
  // The codec's plans narrowed to `selection`, made at its first use.
  std::optional<brindle::plan::DecodePlans> plans;
  // Set while a call uses `selection`. A logging handler run during that
  // walk may let another thread call in; that call builds its own.
  bool busy = false;

  // The str objects `paths` were read from, when they came in a list or
  // tuple; held, so that none of them can be freed and another object take
  // its address.
  std::vector<PyRef> items;
  bool items_known = false;

  bool holds(std::span<const std::string_view> wanted) const {
    return selection.has_value() &&
           std::equal(paths.begin(), paths.end(), wanted.begin(), wanted.end());
  }

  // Whether `o` is a list or tuple of the very str objects the selection was
  // built from. Most callers pass the same list every time; this tells so
  // without reading any text.
  bool holds_items(PyObject* o) const {
    if (!selection || !items_known) return false;
    // Exact types only: a subclass may answer __len__ or indexing otherwise
    // than its storage, which is what is compared here.
    const bool list = PyList_CheckExact(o);
    if (!list && !PyTuple_CheckExact(o)) return false;
    const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
    if (n < 0 || static_cast<std::size_t>(n) != items.size()) {
      PyErr_Clear();
      return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
      if (item != items[static_cast<std::size_t>(i)].get()) return false;
    }
    return true;
  }

  // Keeps the items of `o` when it is exactly a list or tuple (of str: the
  // paths were read from them).
  void keep_items(PyObject* o) {
    items.clear();
    items_known = PyList_CheckExact(o) || PyTuple_CheckExact(o);
    if (!items_known) return;
    const bool list = PyList_CheckExact(o);
    const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      items.push_back(PyRef::borrow(list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i)));
    }
  }
};

// Instances hold the decoder and what is derived from its schema (the key
// strings, the decode plans), immutable after construction, plus the last
// field selection and the constructor's arguments, by which a codec
// pickles. An instance may be shared by threads: calls run one at a time
// under the interpreter lock.
struct CodecObject {
  PyObject_HEAD
  brindle::Decoder* decoder;
  brindle::plan::DecodePlans* plans;
  KeyTable* keys;
  FieldsCache* fields;
  PyObject* schema_args;  // (schema_encoding, schema_data, schema_name)
};

constexpr const char* kNewNames[] = {"schema_encoding", "schema_data", "schema_name"};
constexpr Signature kNewSig{"CdrCodec.__new__()", kNewNames};
constexpr const char* kDecodeNames[] = {"payload"};
constexpr Signature kDecodeSig{"CdrCodec.decode()", kDecodeNames};
constexpr const char* kFieldsNames[] = {"payload", "paths"};
constexpr Signature kFieldsSig{"CdrCodec.decode_fields()", kFieldsNames};
constexpr Signature kWalkSig{"CdrCodec._walk()", kFieldsNames};

PyObject* codec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* bound[3];
  if (!bind_tuple(kNewSig, args, kwargs, bound)) return nullptr;
  std::string_view encoding;
  brindle::ByteView data;
  std::string_view name;
  if (!arg_str("schema_encoding", bound[0], encoding) ||
      !arg_bytes("schema_data", bound[1], data) || !arg_str("schema_name", bound[2], name)) {
    return nullptr;
  }

  auto decoder = brindle::create_decoder(encoding, data, name);
  if (!decoder) {
    return pyedge::raise_with_prefix(PyExc_ValueError, "schema parse failed: ", decoder.error());
  }
  // The module's state, through the type it made: codecs of two copies of
  // the module (subinterpreters) share nothing.
  const ModuleState& state = state_of_type(type);
  auto keys = std::make_unique<KeyTable>(state);
  auto fields = std::make_unique<FieldsCache>();
  auto plans = std::make_unique<brindle::plan::DecodePlans>(
      brindle::plan::DecodePlans::compile(**decoder));
  if (const brindle::Schema* schema = brindle::walked_schema(**decoder)) {
    if (!keys->build(*schema)) return nullptr;
  }

  PyRef schema_args(PyTuple_Pack(3, bound[0], bound[1], bound[2]));
  if (!schema_args) return nullptr;

  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* codec = reinterpret_cast<CodecObject*>(self);
  codec->schema_args = schema_args.release();
  codec->decoder = decoder->release();
  codec->plans = plans.release();
  codec->keys = keys.release();
  codec->fields = fields.release();
  return self;
}

void codec_dealloc(PyObject* self) {
  auto* codec = reinterpret_cast<CodecObject*>(self);
  delete codec->fields;
  delete codec->keys;
  delete codec->plans;
  delete codec->decoder;
  Py_XDECREF(codec->schema_args);
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// What a decode builds its dict with: the plan builder while a plan runs,
// then (where the plan stops or does not fit) a sink of the walker's
// events, which goes on filling the plan's dict or fills a new one. The
// interpreter lock is held throughout: both create Python objects as they
// go.
class PyDecodeHost {
 public:
  using Builder = PyPlanBuilder;

  // `schema` is the one the plans were compiled from (null: no plans).
  PyDecodeHost(const KeyTable& keys, const brindle::Schema* schema,
               const brindle::FieldSelection* selection)
      : builder_(keys), schema_(schema), selection_(selection) {}
  ~PyDecodeHost() { Py_XDECREF(root_); }
  PyDecodeHost(const PyDecodeHost&) = delete;
  PyDecodeHost& operator=(const PyDecodeHost&) = delete;

  Builder& plan_builder() { return builder_; }
  PyObject*& plan_root() { return root_; }

  template <class Walk>
  brindle::Result<void> walk(const brindle::ResumePoint* resume, Walk&& walk) {
    // A Python error that stopped the plan (a failed allocation) is the
    // walker's to meet again, or not.
    PyErr_Clear();
    if (resume != nullptr && !drop_from(resume->member)) {
      Py_CLEAR(root_);
      return {};
    }
    if (resume == nullptr) {
      Py_CLEAR(root_);
      root_ = PyDict_New();
      if (root_ == nullptr) return {};
    }
    PyBuildSink sink(root_, builder_.keys(), selection_);
    brindle::Result<void> done = walk(sink);
    // A decode error wins over a Python error met while building; either
    // way the partial result goes with the host.
    if (done && sink.error().is_set()) {
      sink.error().restore();
      Py_CLEAR(root_);
    }
    return done;
  }

  // The decoded dict (a new reference), or nullptr with the Python error
  // met while building set.
  PyObject* take() { return std::exchange(root_, nullptr); }

 private:
  // Removes from the root dict what the plan put there for the root's
  // members from `member` on: their None placeholders and the member it
  // stopped in. False with a Python error set.
  bool drop_from(std::uint32_t member) {
    const brindle::StructLayout& root = schema_->structs[schema_->root];
    for (std::size_t i = member; i < root.fields.size(); ++i) {
      PyObject* key = builder_.keys().key(root.first_field + static_cast<std::uint32_t>(i));
      const int present = PyDict_Contains(root_, key);
      if (present < 0 || (present == 1 && PyDict_DelItem(root_, key) != 0)) return false;
    }
    return true;
  }

  PyPlanBuilder builder_;  // also the table of keys the sink uses
  const brindle::Schema* schema_;
  const brindle::FieldSelection* selection_;
  PyObject* root_ = nullptr;  // owned; null after a Python error
};

// Decodes `payload` by `plans` where they serve it, with the walker for the
// rest (brindle/decode/plan/planned.hpp).
PyObject* run(CodecObject* codec, brindle::ByteView payload,
              const brindle::FieldSelection* selection,
              const brindle::plan::DecodePlans& plans) {
  PyDecodeHost host(*codec->keys, codec->decoder->walked_schema(), selection);
  auto done = brindle::decode_planned(*codec->decoder, plans, payload, host);
  if (!done) return pyedge::raise_decode_error(done.error(), codec->keys->state().unsupported_message);
  return host.take();
}

// Decodes `payload` into a new dict with the event walker alone; `selection`
// null decodes everything.
PyObject* walk(CodecObject* codec, brindle::ByteView payload,
               const brindle::FieldSelection* selection) {
  const brindle::plan::DecodePlans none;
  return run(codec, payload, selection, none);
}

// Marks the cached selection in use for as long as a decode runs with it
// (a logging handler may decode re-entrantly), whatever way the decode ends.
struct BusyScope {
  explicit BusyScope(bool& flag) : flag(flag) { flag = true; }
  ~BusyScope() { flag = false; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  bool& flag;
};

PyObject* codec_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_fast(kDecodeSig, args, nargs, kwnames, bound)) return nullptr;
  brindle::ByteView payload;
  if (!arg_bytes("payload", bound[0], payload)) return nullptr;
  auto* codec = reinterpret_cast<CodecObject*>(self);
  return run(codec, payload, nullptr, *codec->plans);
}

PyObject* codec_decode_fields(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* bound[2];
  if (!bind_fast(kFieldsSig, args, nargs, kwnames, bound)) return nullptr;
  brindle::ByteView payload;
  if (!arg_bytes("payload", bound[0], payload)) return nullptr;
  auto* codec = reinterpret_cast<CodecObject*>(self);
  FieldsCache& cache = *codec->fields;
  if (!cache.busy && cache.plans && cache.holds_items(bound[1])) {
    const BusyScope busy(cache.busy);
    return run(codec, payload, &*cache.selection, *cache.plans);
  }
  std::vector<std::string_view> paths;
  std::vector<PyRef> keep;
  if (!arg_str_sequence("paths", bound[1], paths, keep)) return nullptr;

  if (cache.busy) {
    const brindle::FieldSelection selection{std::span<const std::string_view>(paths)};
    return run(codec, payload, &selection, codec->plans->select(selection));
  }
  if (!cache.holds(paths)) {
    cache.plans.reset();
    cache.selection.emplace(std::span<const std::string_view>(paths));
    cache.paths.assign(paths.begin(), paths.end());
  }
  cache.keep_items(bound[1]);
  if (!cache.plans) cache.plans = codec->plans->select(*cache.selection);
  const BusyScope busy(cache.busy);
  return run(codec, payload, &*cache.selection, *cache.plans);
}

// The event walker's result for `payload` (all of it when `paths` is None),
// without decode plans: what tests compare the plans against.
PyObject* codec_walk(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  PyObject* bound[2];
  if (!bind_fast(kWalkSig, args, nargs, kwnames, bound)) return nullptr;
  brindle::ByteView payload;
  if (!arg_bytes("payload", bound[0], payload)) return nullptr;
  auto* codec = reinterpret_cast<CodecObject*>(self);
  if (bound[1] == Py_None) return walk(codec, payload, nullptr);
  std::vector<std::string_view> paths;
  std::vector<PyRef> keep;
  if (!arg_str_sequence("paths", bound[1], paths, keep)) return nullptr;
  const brindle::FieldSelection selection{std::span<const std::string_view>(paths)};
  return walk(codec, payload, &selection);
}

// A codec travels (to worker processes, say) as its schema: unpickling
// builds it again from the same three arguments, which parse as they did.
PyObject* codec_reduce(PyObject* self, PyObject*) {
  auto* codec = reinterpret_cast<CodecObject*>(self);
  return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), codec->schema_args);
}

// Every entry point runs guarded (pyedge/guard.hpp): no C++ exception
// unwinds into the interpreter.
PyMethodDef codec_methods[] = {
    {"decode", as_method(guarded_fn<codec_decode>), METH_FASTCALL | METH_KEYWORDS,
     "decode($self, payload)\n--\n\n"
     "Decode a full message \xe2\x80\x94 `payload` is the raw message bytes including the\n"
     "4-byte CDR encapsulation header \xe2\x80\x94 into a nested `dict`/`list`/scalar value."},
    {"decode_fields", as_method(guarded_fn<codec_decode_fields>), METH_FASTCALL | METH_KEYWORDS,
     "decode_fields($self, payload, paths)\n--\n\n"
     "Decode only the dotted field `paths` (e.g. `[\"pose.position.x\"]`),\n"
     "skipping every other subtree. Returns a `dict` containing just those paths."},
    {"_walk", as_method(guarded_fn<codec_walk>), METH_FASTCALL | METH_KEYWORDS,
     "_walk($self, payload, paths)\n--\n\n"
     "Decode with the event walker alone (`paths` None: the whole message).\n"
     "For tests that compare it with `decode` and `decode_fields`."},
    {"__reduce__", as_method(codec_reduce), METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "A codec pickles as its schema; unpickling builds it again."},
    {nullptr, nullptr, 0, nullptr},
};

// The signature line lets help() and inspect.signature show the
// constructor's parameters.
constexpr const char kCodecDoc[] =
    "CdrCodec(schema_encoding, schema_data, schema_name)\n--\n\n"
    "A reusable decoder for one channel's schema: construct once, decode many\n"
    "messages. Mirrors how an MCAP reader caches one decoder per schema.";

PyType_Slot codec_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(guarded_fn<codec_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(codec_dealloc)},
    {Py_tp_methods, codec_methods},
    {Py_tp_doc, const_cast<char*>(kCodecDoc)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed; with no dict
// or weak-reference offsets its instances carry neither.
//
// The PyType_Spec name carries the module so that the new type gets its
// `__module__` from it (a name without a module part makes Python 3.12+
// warn at import); the type's own name is then set to the bare class name.
PyType_Spec codec_spec = {
    "tarnwell.CdrCodec",
    static_cast<int>(sizeof(CodecObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    codec_slots,
};

}  // namespace

PyObject* create_codec_type(PyObject* module) {
  PyRef type(PyType_FromModuleAndSpec(module, &codec_spec, nullptr));
  if (!type) return nullptr;
  PyRef bare(PyUnicode_InternFromString("CdrCodec"));
  if (!bare || PyObject_SetAttrString(type.get(), "__name__", bare.get()) != 0) return nullptr;
  return type.release();
}

}  // namespace tarnwell
