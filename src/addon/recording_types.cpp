/*
 * Exposes recording reading to Python as a Reader type plus three consumers made from it:
 * MessageIterator yields messages or decoded values, TableFiller feeds payloads to TableBuilders
 * under a byte budget, and JsonLines yields blocks of JSON lines. Each consumer owns a cursor
 * opened from the Reader and holds a reference to that Reader. A caller's on_channel callable is
 * asked once per channel record, and its answer is cached in a table indexed by channel id. Reader
 * errors become RecordingError, a ValueError subclass that add_recording_types registers with the
 * types, and path-opened readers give up the interpreter lock while reading.
 */
#include "addon/recording_types.hpp"

#include <structmember.h>

#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "addon/py_source.hpp"
#include "addon/state.hpp"
#include "addon/table_builder_type.hpp"
#include "brindle/decode/factory.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "jsonlines/json_text.hpp"
#include "jsonlines/render.hpp"
#include "pyedge/args.hpp"
#include "pyedge/errors.hpp"
#include "pyedge/guard.hpp"
#include "pyedge/py_ref.hpp"
#include "recording/open/open.hpp"

namespace addon {

namespace {

using pyedge::PyRef;
using pyedge::as_method;
using pyedge::guarded_fn;
using pyedge::utf8_view;
using recording::RecordingReader;

// Marks an Io error as a failed allocation: run_reading produces this text from std::bad_alloc and
// raise turns it back into MemoryError, so any reader error of kind Io with exactly this text
// becomes MemoryError.
constexpr std::string_view kOutOfMemory = "out of memory";

// Sets the RecordingError of `state`'s module from a reader's error. A
// buffer the recording asks for that cannot be had is the recording's fault
// too (a chunk that claims more than memory holds), so it is a
// RecordingError naming the size.
void raise(const State& state, const brindle::DecodeError& error) {
  // Only the pair of Io kind and this exact text counts as memory running out; an Io error with
  // any other text, or an error of any other kind, falls through to RecordingError below.
  if (error.kind == brindle::DecodeError::Kind::Io && error.text == kOutOfMemory) {
    PyErr_NoMemory();
    return;
  }
  // PyErr_SetString copies the C string into a Python str, so `error` may go away once this
  // returns.
  PyErr_SetString(state.recording_error, error.text.c_str());
}

// Runs `f` (a call into a reader), without the interpreter lock when
// `release` says the reads allow it. Memory running out inside becomes an
// error value, so that the lock is always taken back.
template <class F>
auto run_reading(bool release, F&& f) -> decltype(f()) {
  // Wraps f so that a bad_alloc thrown while the lock is given up never unwinds past
  // PyEval_RestoreThread; the failure comes back as an Io error carrying kOutOfMemory, which raise
  // maps to MemoryError.
  auto guarded = [&]() -> decltype(f()) {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      return brindle::fail({brindle::DecodeError::Kind::Io, std::string(kOutOfMemory)});
    }
  };
  // A stream-backed reader calls into Python on every read, so it must keep the lock; f then runs
  // in place, still with bad_alloc turned into a value.
  if (!release) return guarded();
  // Between save and restore no Python API may be used, so f must work on C++ state alone; the
  // restore is reached because guarded lets no bad_alloc escape.
  PyThreadState* saved = PyEval_SaveThread();
  auto result = guarded();
  PyEval_RestoreThread(saved);
  return result;
}

// ------------------------------------------------------------ Message

struct MessageObject {
  // Filled once by make_message and read only through message_members; `data` holds one reference
  // to a bytes object with its own copy of the payload.
  PyObject_HEAD
  unsigned long long log_time;
  unsigned long long publish_time;
  unsigned int sequence;
  unsigned short channel_id;
  PyObject* data;
};

// Heap-type teardown: drop the payload, free the memory through the type's tp_free slot, then
// release the reference each heap-type instance holds on its type; the type is read first because
// self is freed in between.
void message_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<MessageObject*>(self)->data);
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// %zd takes the Py_ssize_t from PyBytes_Size, so a 12-byte payload on channel 3 prints as
// Message(channel_id=3, sequence=..., log_time=..., publish_time=..., data=<12 bytes>).
PyObject* message_repr(PyObject* self) {
  auto* m = reinterpret_cast<MessageObject*>(self);
  return PyUnicode_FromFormat("Message(channel_id=%u, sequence=%u, log_time=%llu, publish_time=%llu, data=<%zd bytes>)",
                              static_cast<unsigned>(m->channel_id), m->sequence, m->log_time, m->publish_time,
                              PyBytes_Size(m->data));
}

// READONLY members let Python read each field straight from the struct by its offset with no
// setter; the table ends with the all-null sentinel entry.
PyMemberDef message_members[] = {
    {"channel_id", T_USHORT, offsetof(MessageObject, channel_id), READONLY, "The channel's id."},
    {"sequence", T_UINT, offsetof(MessageObject, sequence), READONLY, "The sequence number the writer gave."},
    {"log_time", T_ULONGLONG, offsetof(MessageObject, log_time), READONLY, "When it was recorded, in nanoseconds."},
    {"publish_time", T_ULONGLONG, offsetof(MessageObject, publish_time), READONLY, "When it was published, in nanoseconds."},
    {"data", T_OBJECT, offsetof(MessageObject, data), READONLY, "The payload, as bytes."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot message_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(message_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(message_repr)},
    {Py_tp_members, message_members},
    {Py_tp_doc, const_cast<char*>("One message of a recording: its channel, times and payload.")},
    {0, nullptr},
};

// Only default flags, without Py_TPFLAGS_BASETYPE, so Python code cannot subclass Message.
PyType_Spec message_spec = {"tarnwell_mcap.Message", static_cast<int>(sizeof(MessageObject)), 0,
                            Py_TPFLAGS_DEFAULT, message_slots};

// The payload is copied into a new bytes object first, so the Message keeps no pointer into the
// cursor's buffers after the next read; if allocating the instance then fails, that bytes object
// is released so nothing leaks.
PyObject* make_message(const State& state, const recording::MessageRef& m) {
  auto* type = reinterpret_cast<PyTypeObject*>(state.message_type);
  PyObject* data = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.data.data()),
                                             static_cast<Py_ssize_t>(m.data.size()));
  if (data == nullptr) return nullptr;
  // Allocates through the type's own tp_alloc slot with zero extra items; the fields are written
  // right after, before the object is handed to any Python code.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) {
    Py_DECREF(data);
    return nullptr;
  }
  auto* o = reinterpret_cast<MessageObject*>(self);
  o->channel_id = static_cast<unsigned short>(m.channel->id);
  o->sequence = m.sequence;
  o->log_time = m.log_time;
  o->publish_time = m.publish_time;
  o->data = data;
  return self;
}

// ------------------------------------------------------------ Reader

struct ReaderObject {
  // `reader` is a raw pointer released from a unique_ptr in reader_new and deleted in
  // reader_dealloc; `releases` is true only for a reader opened from a path.
  PyObject_HEAD
  RecordingReader* reader;
  PyObject* source;  // the Python stream read through, or None
  bool releases;     // reads may run without the interpreter lock
};

PyObject* schema_tuple(const recording::Schema& s) {
  // An empty vector's data() may be null, which y# would turn into None.
  const char* data = s.data.empty() ? "" : reinterpret_cast<const char*>(s.data.data());
  // Tuple layout (id, name, encoding, data): name and encoding as str, data as bytes; s# and y#
  // take explicit lengths, so neither needs a terminating null.
  return Py_BuildValue("(Is#s#y#)", s.id, s.name.data(), static_cast<Py_ssize_t>(s.name.size()), s.encoding.data(),
                       static_cast<Py_ssize_t>(s.encoding.size()), data, static_cast<Py_ssize_t>(s.data.size()));
}

// Builds (id, schema_id, topic, message_encoding, metadata) with metadata as a str-to-str dict;
// any failed conversion returns null with the Python error set, and PyRef drops whatever was built
// so far.
PyObject* channel_tuple(const recording::Channel& c) {
  PyRef metadata(PyDict_New());
  if (!metadata) return nullptr;
  for (const auto& [k, v] : c.metadata) {
    PyRef value(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
    if (!value) return nullptr;
    PyRef key(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
    if (!key || PyDict_SetItem(metadata.get(), key.get(), value.get()) != 0) return nullptr;
  }
  // The O code adds its own reference to the dict, so the tuple keeps it after `metadata` drops
  // its reference on return.
  return Py_BuildValue("(IIs#s#O)", c.id, c.schema_id, c.topic.data(), static_cast<Py_ssize_t>(c.topic.size()),
                       c.message_encoding.data(), static_cast<Py_ssize_t>(c.message_encoding.size()), metadata.get());
}

// What the caller's `on_channel(channel, schema)` says of a channel met for
// the first time (a new reference), or nullptr with a Python error set.
PyObject* ask_on_channel(PyObject* on_channel, const recording::Channel& channel) {
  PyRef ctuple(channel_tuple(channel));
  if (!ctuple) return nullptr;
  // A channel with no schema record is offered None; the comma expression gives None a new
  // reference so PyRef can own it just like the tuple branch's result.
  PyRef stuple(channel.schema ? schema_tuple(*channel.schema) : (Py_INCREF(Py_None), Py_None));
  if (!stuple) return nullptr;
  // Both tuples go in positionally; the answer is returned unchecked, and each caller parses it in
  // its own expected shape.
  return PyObject_CallFunctionObjArgs(on_channel, ctuple.get(), stuple.get(), nullptr);
}

// Reader(source): a str is opened as a path with the lock given up, anything else is wrapped in
// PySource and read under the lock. The opened RecordingReader stays inside `made` until the
// Python object exists, so if allocation fails the reader is freed by `made`.
PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"source", nullptr};
  PyObject* source;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(names), &source)) return nullptr;
  bool releases = true;
  PyObject* held = Py_None;
  brindle::Result<std::unique_ptr<RecordingReader>> made;
  if (PyUnicode_Check(source)) {
    // The UTF-8 buffer belongs to `source`, which the caller's argument tuple keeps alive for the
    // length of this call.
    const char* path = PyUnicode_AsUTF8AndSize(source, nullptr);
    if (path == nullptr) return nullptr;
    made = run_reading(true, [&] { return recording::open_path(path); });
    // Only Io errors become OSError; a file that opens but is not a readable recording goes on to
    // RecordingError below.
    if (!made && made.error().kind == brindle::DecodeError::Kind::Io) {
      // A path that cannot be opened is the OSError Python programs expect.
      PyErr_SetString(PyExc_OSError, made.error().text.c_str());
      return nullptr;
    }
  } else {
    // PySource::open sets a Python error when it fails, so null is passed back as is.
    auto stream = PySource::open(source);
    if (stream == nullptr) return nullptr;
    std::shared_ptr<const recording::ByteSource> bytes = std::move(stream);
    // PySource reports thread_free() as false, so every later reading call through this reader
    // (prepare, discover, cursor opening) keeps the lock.
    releases = false;
    // The Reader also holds the stream as `source`; a path-opened reader holds None there instead.
    held = source;
    made = run_reading(false, [&] { return recording::open_reader(bytes); });
  }
  if (!made) {
    raise(state_of_type(type), made.error());
    return nullptr;
  }
  // PyType_GenericAlloc zero-fills the struct; after this check no step can fail, and the
  // RecordingReader moves out of `made` into the object.
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* o = reinterpret_cast<ReaderObject*>(self);
  o->reader = made->release();
  Py_INCREF(held);
  o->source = held;
  o->releases = releases;
  return self;
}

// The RecordingReader is deleted while `source` is still referenced; MessageIterator, TableFiller
// and JsonLines each hold a reference to this Reader, so it is never torn down while one of their
// cursors exists.
void reader_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<ReaderObject*>(self);
  delete o->reader;
  Py_XDECREF(o->source);
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// self must be a Reader instance; every caller is a Reader method or getter, or open_cursor called
// from one.
RecordingReader& reader_of(PyObject* self) { return *reinterpret_cast<ReaderObject*>(self)->reader; }

// (profile, library) as two str values taken from the summary's header fields.
PyObject* reader_header(PyObject* self, PyObject*) {
  const auto& h = reader_of(self).summary();
  return Py_BuildValue("(s#s#)", h.profile.data(), static_cast<Py_ssize_t>(h.profile.size()), h.library.data(),
                       static_cast<Py_ssize_t>(h.library.size()));
}

// prepare, discover and cursor opening go through run_reading, so for a path-opened reader they
// read without the lock; chunks, channel_times and indexed_counts below run with the lock held.
PyObject* reader_prepare(PyObject* self, PyObject*) {
  auto done = run_reading(reinterpret_cast<ReaderObject*>(self)->releases, [&] { return reader_of(self).prepare(); });
  if (!done) {
    raise(state_of_object(self), done.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Declared ahead because indexed_counts uses it before its definition further down.
bool read_options(PyObject* topics, PyObject* start, PyObject* end, int log_time_order, PyObject* blocks,
                  recording::ReadOptions& out);

PyObject* reader_discover(PyObject* self, PyObject*) {
  auto done = run_reading(reinterpret_cast<ReaderObject*>(self)->releases, [&] { return reader_of(self).discover(); });
  if (!done) {
    raise(state_of_object(self), done.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* reader_indexed_counts(PyObject* self, PyObject* args) {
  unsigned long long offset;
  PyObject *start = Py_None, *end = Py_None;
  // K takes the chunk offset as an unsigned 64-bit int; start and end are optional positional ints
  // or None.
  if (!PyArg_ParseTuple(args, "K|OO", &offset, &start, &end)) return nullptr;
  recording::ReadOptions options;
  // Only the time window matters here: topics and blocks are None and log-time order is on, so a
  // bad start or end raises before the reader is asked.
  if (!read_options(Py_None, start, end, 1, Py_None, options)) return nullptr;
  // The result is iterated directly as (channel id, count) pairs and turned into a dict of ints.
  const auto counts = reader_of(self).indexed_counts(offset, options);
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [id, n] : counts) {
    PyRef key(PyLong_FromUnsignedLong(id));
    PyRef value(PyLong_FromUnsignedLongLong(n));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
  }
  // release hands the dict's reference to the caller; any earlier return lets PyRef drop the
  // partly filled dict instead.
  return dict.release();
}

PyObject* reader_schemas(PyObject* self, PyObject*) {
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  // Lists only what the reader knows at this moment; prepare and discover can make more schemas
  // known.
  for (const recording::Schema* s : reader_of(self).schemas()) {
    PyRef t(schema_tuple(*s));
    if (!t || PyList_Append(list.get(), t.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* reader_missing_definitions(PyObject* self, PyObject*) {
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const recording::Schema* s : reader_of(self).schemas()) {
    // A schema with stored false has a name but no text in the recording, and only those ids are
    // listed.
    if (s->stored) continue;
    PyRef id(PyLong_FromUnsignedLong(s->id));
    if (!id || PyList_Append(list.get(), id.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* reader_channels(PyObject* self, PyObject*) {
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const recording::Channel* c : reader_of(self).channels()) {
    PyRef t(channel_tuple(*c));
    if (!t || PyList_Append(list.get(), t.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* reader_statistics(PyObject* self, PyObject*) {
  // What the recording counts of itself, or None when it does not.
  const auto& s = reader_of(self).summary();
  // message_count is optional: a recording without statistics gives None rather than a dict of
  // zeros.
  if (!s.message_count) Py_RETURN_NONE;
  PyRef counts(PyDict_New());
  if (!counts) return nullptr;
  for (const auto& [id, n] : s.channel_message_counts) {
    PyRef key(PyLong_FromUnsignedLong(id));
    PyRef value(PyLong_FromUnsignedLongLong(n));
    if (!key || !value || PyDict_SetItem(counts.get(), key.get(), value.get()) != 0) return nullptr;
  }
  // A missing start or end time becomes 0, so whenever a dict is returned it has all six keys; K
  // carries each count or time as an unsigned 64-bit int.
  return Py_BuildValue("{sKsKsKsKsKsO}", "message_count", static_cast<unsigned long long>(*s.message_count),
                       "message_start_time", static_cast<unsigned long long>(s.start_time.value_or(0)),
                       "message_end_time", static_cast<unsigned long long>(s.end_time.value_or(0)),
                       "attachment_count", static_cast<unsigned long long>(s.attachments), "metadata_count",
                       static_cast<unsigned long long>(s.metadata), "channel_message_counts", counts.get());
}

PyObject* reader_chunks(PyObject* self, PyObject*) {
  auto listed = reader_of(self).chunks();
  if (!listed) {
    raise(state_of_object(self), listed.error());
    return nullptr;
  }
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& c : *listed) {
    // One tuple of channel ids per chunk, sized up front and filled in place.
    PyRef channels(PyTuple_New(static_cast<Py_ssize_t>(c.channels.size())));
    if (!channels) return nullptr;
    for (std::size_t i = 0; i < c.channels.size(); ++i) {
      PyObject* id = PyLong_FromUnsignedLong(c.channels[i]);
      if (id == nullptr) return nullptr;
      // PyTuple_SetItem steals `id`, so no decref follows; if a later id fails, PyRef frees the
      // tuple along with its still-empty slots.
      PyTuple_SetItem(channels.get(), static_cast<Py_ssize_t>(i), id);
    }
    // Tuple order (offset, length, start_time, end_time, compression, compressed_size,
    // uncompressed_size, channel ids), the shape the chunks docstring gives.
    PyRef t(Py_BuildValue("(KKKKs#KKO)", static_cast<unsigned long long>(c.offset),
                          static_cast<unsigned long long>(c.length), static_cast<unsigned long long>(c.start_time),
                          static_cast<unsigned long long>(c.end_time), c.compression.data(),
                          static_cast<Py_ssize_t>(c.compression.size()),
                          static_cast<unsigned long long>(c.compressed_size),
                          static_cast<unsigned long long>(c.uncompressed_size), channels.get()));
    if (!t || PyList_Append(list.get(), t.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* reader_channel_times(PyObject* self, PyObject*) {
  // Unlike schemas and channels, channel_times can fail, and its error is raised like any reading
  // error; the lock stays held throughout.
  auto times = reader_of(self).channel_times();
  if (!times) {
    raise(state_of_object(self), times.error());
    return nullptr;
  }
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [id, t] : *times) {
    PyRef key(PyLong_FromUnsignedLong(id));
    // Each value is (first, last, count) as unsigned 64-bit ints.
    PyRef value(Py_BuildValue("(KKK)", static_cast<unsigned long long>(t.first),
                              static_cast<unsigned long long>(t.last), static_cast<unsigned long long>(t.count)));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
  }
  return dict.release();
}

PyObject* reader_indexed(PyObject* self, void*) { return PyBool_FromLong(reader_of(self).indexed()); }
// Always a str, '' when the summary is in use, never None.
PyObject* reader_summary_problem(PyObject* self, void*) {
  const std::string& p = reader_of(self).summary_problem();
  return PyUnicode_FromStringAndSize(p.data(), static_cast<Py_ssize_t>(p.size()));
}
PyObject* reader_size(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(reader_of(self).size()); }
PyObject* reader_format(PyObject* self, void*) {
  const std::string& f = reader_of(self).summary().format;
  return PyUnicode_FromStringAndSize(f.data(), static_cast<Py_ssize_t>(f.size()));
}

// Read options from Python arguments: topics (iterable of str or None),
// start and end (int or None), log-time order, blocks (offsets or None).
bool read_options(PyObject* topics, PyObject* start, PyObject* end, int log_time_order, PyObject* blocks,
                  recording::ReadOptions& out) {
  // topics None means no topic filter; any iterable, including a generator, is drained here, and
  // out.topics is engaged even when the iterable yields nothing, so an empty one gives an engaged
  // but empty filter, unlike None.
  if (topics != Py_None) {
    PyRef iter(PyObject_GetIter(topics));
    if (!iter) return false;
    out.topics.emplace();
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (PyObject* item = PyIter_Next(iter.get())) {
      // PyRef owns the new reference from PyIter_Next, so every exit, including a non-str item,
      // drops it.
      PyRef held(item);
      std::string_view topic;
      if (!utf8_view(item, "each topic", topic)) return false;
      out.topics->emplace(topic);
    }
    if (PyErr_Occurred()) return false;
  }
  // Handles start then end; None leaves that optional empty. A negative int fails inside
  // PyLong_AsUnsignedLongLong with OverflowError, a non-int with TypeError.
  for (auto [obj, slot] : {std::pair{start, &out.start}, std::pair{end, &out.end}}) {
    if (obj == Py_None) continue;
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // -1 cast to unsigned is 18446744073709551615, itself a valid time, so only a set Python error
    // marks the failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *slot = v;
  }
  out.log_time_order = log_time_order != 0;
  // blocks are offsets; as with topics, an engaged empty vector is not the same as None.
  if (blocks != Py_None) {
    PyRef iter(PyObject_GetIter(blocks));
    if (!iter) return false;
    out.blocks.emplace();
    while (PyObject* item = PyIter_Next(iter.get())) {
      const unsigned long long v = PyLong_AsUnsignedLongLong(item);
      // The item is released before the error check, since its value is already copied out.
      Py_DECREF(item);
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
      out.blocks->push_back(v);
    }
    if (PyErr_Occurred()) return false;
  }
  return true;
}

// ------------------------------------------------------------ message iterator

// What the iterator does with one channel's messages, decided once per
// channel by the caller's on_channel(channel, schema).
struct ChannelSlot {
  // Compared by pointer: a slot decided for a different record, even one with the same id, is
  // decided again.
  const recording::Channel* channel = nullptr;  // the record it was decided for
  PyObject* schema = nullptr;                   // owned
  PyObject* channel_obj = nullptr;              // owned
  PyObject* decode = nullptr;                   // owned; None: skip (decoded mode)
};

struct IteratorObject {
  // The C++ members are heap pointers because the Python allocator zero-fills this struct without
  // running constructors; reader_messages creates and fills it.
  PyObject_HEAD
  PyObject* reader;      // keeps the reader alive
  // Owned; iterator_dealloc deletes it before the Reader reference is dropped.
  recording::MessageCursor* cursor;
  PyObject* on_channel;  // callable(channel_tuple, schema_tuple | None) -> (schema, channel, decode)
  PyObject* result_type; // a tuple subclass for decoded mode, or None for (schema, channel, message)
  PyObject* extra;       // a second argument for decode (decode_fields' paths), or None
  bool skip_errors;      // decoded mode: payloads that fail are passed over
  // Set once the cursor ends or fails; from then on every next() returns null with no error set,
  // which Python treats as exhaustion.
  bool done;
  std::vector<ChannelSlot>* slots;
};

// Any field may still be null here, since allocation zero-fills and reader_messages can drop the
// object before `slots` exists, so each release allows for null.
void iterator_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<IteratorObject*>(self);
  delete o->cursor;
  if (o->slots != nullptr) {
    for (ChannelSlot& s : *o->slots) {
      Py_XDECREF(s.schema);
      Py_XDECREF(s.channel_obj);
      Py_XDECREF(s.decode);
    }
    delete o->slots;
  }
  Py_XDECREF(o->reader);
  Py_XDECREF(o->on_channel);
  Py_XDECREF(o->result_type);
  Py_XDECREF(o->extra);
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// Returns the slot for a message's channel and asks on_channel only when the slot was decided for
// another record. The pointer points into `slots`, so it is used before any further call that
// could resize the vector. Example: with 2 slots and channel id 7, the vector grows to 8 and
// entries 2 to 6 stay empty.
ChannelSlot* slot_for(IteratorObject* it, const recording::Channel* channel) {
  std::vector<ChannelSlot>& slots = *it->slots;
  const std::size_t id = channel->id;
  if (id >= slots.size()) slots.resize(id + 1);
  ChannelSlot& slot = slots[id];
  if (slot.channel == channel) return &slot;
  // The old references go before asking; if the call or the parse fails, the slot is left with
  // channel null, so the next message of that channel asks again.
  Py_CLEAR(slot.schema);
  Py_CLEAR(slot.channel_obj);
  Py_CLEAR(slot.decode);
  slot.channel = nullptr;
  PyRef answer(ask_on_channel(it->on_channel, *channel));
  if (!answer) return nullptr;
  PyObject *schema, *channel_obj, *decode;
  // The answer must be a 3-tuple; its items are borrowed from `answer`, hence the increfs before
  // `answer` is dropped.
  if (!PyArg_ParseTuple(answer.get(), "OOO", &schema, &channel_obj, &decode)) return nullptr;
  Py_INCREF(schema);
  Py_INCREF(channel_obj);
  Py_INCREF(decode);
  slot.schema = schema;
  slot.channel_obj = channel_obj;
  slot.decode = decode;
  slot.channel = channel;
  return &slot;
}

// Loops until some message yields a result: in raw mode (result_type None) each message is
// returned as (schema, channel, Message); in decoded mode the loop passes over channels whose
// decode is None and, with skip_errors, payloads whose decode raises ValueError.
PyObject* iterator_next(PyObject* self) {
  auto* it = reinterpret_cast<IteratorObject*>(self);
  const State& state = state_of_object(self);
  // A finished iterator stays finished, even after a reading error, so that error is raised only
  // once.
  if (it->done) return nullptr;
  for (;;) {
    recording::MessageRef m;
    // The cursor advances with the lock held here, even for a path-opened reader; only its
    // creation in open_cursor can give the lock up.
    const brindle::Result<bool> got = it->cursor->next(m);
    if (!got) {
      it->done = true;
      raise(state, got.error());
      return nullptr;
    }
    if (!*got) {
      it->done = true;
      return nullptr;
    }
    ChannelSlot* slot = slot_for(it, m.channel);
    // An error from on_channel or from its answer ends this call but not the iteration, since done
    // stays false.
    if (slot == nullptr) return nullptr;
    if (it->result_type == Py_None) {
      PyRef message(make_message(state, m));
      if (!message) return nullptr;
      return PyTuple_Pack(3, slot->schema, slot->channel_obj, message.get());
    }
    if (slot->decode == Py_None) continue;
    PyRef message(make_message(state, m));
    if (!message) return nullptr;
    // decode gets the Message's own bytes object, so the payload is copied once and shared by the
    // Message and the decode call.
    PyObject* data = reinterpret_cast<MessageObject*>(message.get())->data;
    PyRef value(it->extra == Py_None ? PyObject_CallFunctionObjArgs(slot->decode, data, nullptr)
                                     : PyObject_CallFunctionObjArgs(slot->decode, data, it->extra, nullptr));
    if (!value) {
      // Only ValueError is skipped; any other exception propagates, and the next call resumes with
      // the message after this one because the cursor has already moved on.
      if (it->skip_errors && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        continue;
      }
      return nullptr;
    }
    PyRef fields(PyTuple_Pack(4, slot->schema, slot->channel_obj, message.get(), value.get()));
    if (!fields) return nullptr;
    // tuple.__new__(result_type, fields): a named tuple without running
    // Python code for it.
    return PyObject_CallFunctionObjArgs(state.tuple_new, it->result_type, fields.get(), nullptr);
  }
}

// tp_iter of both iterator types: each iterator is its own iterable.
PyObject* iterator_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* iterator_failures(PyObject* self, PyObject*) {
  auto* it = reinterpret_cast<IteratorObject*>(self);
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& f : it->cursor->failures()) {
    // Each entry is (offset, messages, text): offset and count as unsigned 64-bit ints, the text
    // as str; the cursor's list grows as iteration goes on.
    PyRef t(Py_BuildValue("(KKs#)", static_cast<unsigned long long>(f.offset), static_cast<unsigned long long>(f.messages),
                          f.text.data(), static_cast<Py_ssize_t>(f.text.size())));
    if (!t || PyList_Append(list.get(), t.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* iterator_order_broken(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<IteratorObject*>(self)->cursor->order_broken());
}

PyMethodDef iterator_methods[] = {
    {"failures", iterator_failures, METH_NOARGS,
     "failures($self, /)\n--\n\nThe blocks that could not be read so far, as (offset, messages, error)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef iterator_getset[] = {
    {"order_broken", iterator_order_broken, nullptr,
     "Whether a chunk's messages came out of log-time order (its index lied about its times).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(guarded_fn<iterator_next>)},
    {Py_tp_methods, iterator_methods},
    {Py_tp_getset, iterator_getset},
    {0, nullptr},
};

PyType_Spec iterator_spec = {"tarnwell_mcap._native.MessageIterator", static_cast<int>(sizeof(IteratorObject)), 0,
                             Py_TPFLAGS_DEFAULT, iterator_slots};

// Cursor creation goes through run_reading with the Reader's lock rule, so a path-opened reader
// opens cursors without the lock; messages, filler and json_lines all use it.
brindle::Result<std::unique_ptr<recording::MessageCursor>> open_cursor(PyObject* self,
                                                                       const recording::ReadOptions& options) {
  return run_reading(reinterpret_cast<ReaderObject*>(self)->releases,
                     [&] { return reader_of(self).messages(options); });
}

// Parses the options and opens the cursor before allocating the iterator, so a bad argument or a
// reading error leaves nothing to free.
PyObject* reader_messages(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"on_channel", "topics", "start", "end", "log_time_order", "blocks",
                                "result_type", "skip_errors", "extra", nullptr};
  PyObject *on_channel, *topics = Py_None, *start = Py_None, *end = Py_None, *blocks = Py_None,
                        *result_type = Py_None, *extra = Py_None;
  int log_time_order = 1, skip_errors = 0;
  // on_channel is required; log_time_order and skip_errors use p, so any truthy object counts as
  // true.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOpOOpO", const_cast<char**>(names), &on_channel, &topics,
                                   &start, &end, &log_time_order, &blocks, &result_type, &skip_errors, &extra)) {
    return nullptr;
  }
  recording::ReadOptions options;
  if (!read_options(topics, start, end, log_time_order, blocks, options)) return nullptr;
  brindle::Result<std::unique_ptr<recording::MessageCursor>> cursor;
  cursor = open_cursor(self, options);
  if (!cursor) {
    raise(state_of_object(self), cursor.error());
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(state_of_object(self).iterator_type);
  // If allocation fails, `cursor` still owns the MessageCursor, and its destructor frees it.
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* it = reinterpret_cast<IteratorObject*>(obj);
  it->cursor = cursor->release();
  // nothrow: a failed allocation is reported only after every reference field is set, so the
  // Py_DECREF below runs iterator_dealloc on a fully filled object.
  it->slots = new (std::nothrow) std::vector<ChannelSlot>();
  Py_INCREF(self);
  it->reader = self;
  Py_INCREF(on_channel);
  it->on_channel = on_channel;
  Py_INCREF(result_type);
  it->result_type = result_type;
  Py_INCREF(extra);
  it->extra = extra;
  it->skip_errors = skip_errors != 0;
  it->done = false;
  if (it->slots == nullptr) {
    Py_DECREF(obj);
    return PyErr_NoMemory();
  }
  return obj;
}

// ------------------------------------------------------------ filling tables

struct FillerObject {
  // Heap pointers for the C++ members for the same reason as the iterator; `builders` holds
  // (channel record, builder) pairs by channel id, where the builder is either a TableBuilder or
  // None.
  PyObject_HEAD
  PyObject* reader;
  recording::MessageCursor* cursor;
  PyObject* on_channel;  // callable(channel_tuple, schema_tuple | None) -> TableBuilder | None
  std::vector<std::pair<const recording::Channel*, PyObject*>>* builders;  // by channel id; owned refs
  std::string* tail;  // the error that ended the reading, if any
  unsigned long long bytes;  // payload bytes handed to builders so far
  bool done;
};

// Releases every builder reference left in `builders`, None entries included; null pointers left
// by a partly built object are allowed for.
void filler_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<FillerObject*>(self);
  delete o->cursor;
  if (o->builders != nullptr) {
    for (auto& [c, b] : *o->builders) Py_XDECREF(b);
    delete o->builders;
  }
  delete o->tail;
  Py_XDECREF(o->reader);
  Py_XDECREF(o->on_channel);
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// The builder of a channel, asked of the caller on its first message (with
// the interpreter lock held); None: not wanted.
PyObject* builder_for(FillerObject* f, const recording::Channel* channel) {
  // Returns a reference borrowed from the slot; None is stored too, so an unwanted channel is
  // asked about only once. A channel id of 9 on an empty vector grows it to 10 entries, each
  // {nullptr, nullptr}.
  auto& builders = *f->builders;
  if (channel->id >= builders.size()) builders.resize(channel->id + 1, {nullptr, nullptr});
  auto& slot = builders[channel->id];
  if (slot.first == channel) return slot.second;
  // Reached only when the slot's record differs from this channel, so after a failure the record
  // still does not match and the next message of this channel asks again.
  Py_CLEAR(slot.second);
  PyObject* answer = ask_on_channel(f->on_channel, *channel);
  if (answer == nullptr) return nullptr;
  // A TableBuilder of this module: another copy's builder is another type.
  const State& state = state_of_object(reinterpret_cast<PyObject*>(f));
  if (answer != Py_None && !PyObject_TypeCheck(answer, reinterpret_cast<PyTypeObject*>(state.builder_type))) {
    Py_DECREF(answer);
    PyErr_SetString(PyExc_TypeError, "on_channel must give a TableBuilder or None");
    return nullptr;
  }
  // The slot takes over the answer's new reference, so no incref is needed.
  slot = {channel, answer};
  return answer;
}

// run(budget) -> more: appends messages to their builders until about
// `budget` payload bytes went in or the messages end. A block that cannot
// be read is listed in failures() and the reading goes on.
PyObject* filler_run(PyObject* self, PyObject* arg) {
  // For path-opened readers the lock is given up and taken back only to ask on_channel about a
  // newly met channel; the common path reads the builder table and appends with no Python API
  // call. Each message costs its payload size plus 64, so a budget of 1000 with 100-byte payloads
  // stops after 7 messages (6 give 984, 7 give 1148).
  auto* f = reinterpret_cast<FillerObject*>(self);
  // A non-int raises; a budget of 0 or less reads nothing and returns True unless the reading has
  // already ended.
  const long long budget = PyLong_AsLongLong(arg);
  if (budget == -1 && PyErr_Occurred()) return nullptr;
  // After the end, run returns False at once without touching the cursor.
  if (f->done) Py_RETURN_FALSE;
  const bool releases = reinterpret_cast<ReaderObject*>(f->reader)->releases;
  long long used = 0;
  // saved is null exactly when the lock is kept, and every later step that drops or retakes the
  // lock checks it.
  PyThreadState* saved = releases ? PyEval_SaveThread() : nullptr;
  bool python_error = false;
  bool out_of_memory = false;
  std::vector<BuilderObject*> busy;
  try {
    while (used < budget) {
      recording::MessageRef m;
      // The failure count before next() tells a damaged block (the cursor lists it and can go on)
      // from an error that ends the reading (the list does not grow).
      const std::size_t failed_before = f->cursor->failures().size();
      auto got = f->cursor->next(m);
      if (!got) {
        if (f->cursor->failures().size() == failed_before) {
          // Where the recording broke off: nothing after it.
          *f->tail = got.error().text;
          f->done = true;
          break;
        }
        continue;  // a damaged block, listed in failures(); read on
      }
      if (!*got) {
        f->done = true;
        break;
      }
      auto& builders = *f->builders;
      // Lock-free lookup: a slot already decided for this very record gives its builder or None;
      // anything else gives null.
      PyObject* builder = m.channel->id < builders.size() && builders[m.channel->id].first == m.channel
                              ? builders[m.channel->id].second
                              : nullptr;
      // Null here can only mean undecided, since a decided slot holds a non-null answer; the lock
      // is taken back just for this call into Python.
      if (builder == nullptr && (m.channel->id >= builders.size() || builders[m.channel->id].first != m.channel)) {
        if (saved != nullptr) PyEval_RestoreThread(saved);
        builder = builder_for(f, m.channel);
        // The lock is given up again right away so the loop keeps running without it; a failure
        // then breaks out below and the lock is retaken after the loop.
        if (saved != nullptr) saved = PyEval_SaveThread();
        if (builder == nullptr && PyErr_Occurred()) {
          python_error = true;
          break;
        }
      }
      // None means the caller does not want the channel; its messages are read and passed over
      // without counting toward the budget.
      if (builder == nullptr || builder == Py_None) continue;
      auto* b = reinterpret_cast<BuilderObject*>(builder);
      b->builder->append(m.data, m.log_time, m.publish_time);
      // The fixed 64 per message means many empty payloads still use up the budget, while `bytes`
      // counts the payload alone.
      used += static_cast<long long>(m.data.size()) + 64;
      f->bytes += m.data.size();
    }
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  if (saved != nullptr) PyEval_RestoreThread(saved);
  if (out_of_memory) return PyErr_NoMemory();
  if (python_error) return nullptr;
  // True while messages remain; a reading that broke off also gives False, with its text in
  // tail_error.
  return PyBool_FromLong(f->done ? 0 : 1);
}

// The same (offset, messages, text) tuples as MessageIterator.failures; entries stay listed after
// run has returned False.
PyObject* filler_failures(PyObject* self, PyObject*) {
  auto* f = reinterpret_cast<FillerObject*>(self);
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& failure : f->cursor->failures()) {
    PyRef t(Py_BuildValue("(KKs#)", static_cast<unsigned long long>(failure.offset),
                          static_cast<unsigned long long>(failure.messages), failure.text.data(),
                          static_cast<Py_ssize_t>(failure.text.size())));
    if (!t || PyList_Append(list.get(), t.get()) != 0) return nullptr;
  }
  return list.release();
}

PyMethodDef filler_methods[] = {
    {"run", filler_run, METH_O,
     "run($self, budget, /)\n--\n\n"
     "Append messages to their channels' TableBuilders until about `budget` payload\n"
     "bytes went in or the messages end; True while messages remain. Runs without\n"
     "the interpreter lock for a recording opened by path."},
    {"failures", filler_failures, METH_NOARGS,
     "failures($self, /)\n--\n\nThe blocks that could not be read, as (offset, messages, error)."},
    {nullptr, nullptr, 0, nullptr},
};

// tail is null only on a partly built object, and empty until a reading error ends the run.
PyObject* filler_tail(PyObject* self, void*) {
  const std::string* tail = reinterpret_cast<FillerObject*>(self)->tail;
  if (tail == nullptr || tail->empty()) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(tail->data(), static_cast<Py_ssize_t>(tail->size()));
}

PyObject* filler_bytes(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<FillerObject*>(self)->bytes);
}

PyGetSetDef filler_getset[] = {
    {"bytes", filler_bytes, nullptr, "Payload bytes handed to the builders so far.", nullptr},
    {"tail_error", filler_tail, nullptr,
     "Where the recording broke off (a cut, damage that ends the reading), or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot filler_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(filler_dealloc)},
    {Py_tp_methods, filler_methods},
    {Py_tp_getset, filler_getset},
    {0, nullptr},
};

PyType_Spec filler_spec = {"tarnwell_mcap._native.TableFiller", static_cast<int>(sizeof(FillerObject)), 0,
                           Py_TPFLAGS_DEFAULT, filler_slots};

// Like messages, but always in log-time order and with no decode options; the C++ members come
// from nothrow new and are checked only after the reference fields are set, so filler_dealloc can
// clean up a failure.
PyObject* reader_filler(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"on_channel", "topics", "start", "end", "blocks", nullptr};
  PyObject *on_channel, *topics = Py_None, *start = Py_None, *end = Py_None, *blocks = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO", const_cast<char**>(names), &on_channel, &topics, &start,
                                   &end, &blocks)) {
    return nullptr;
  }
  recording::ReadOptions options;
  if (!read_options(topics, start, end, 1, blocks, options)) return nullptr;
  brindle::Result<std::unique_ptr<recording::MessageCursor>> cursor;
  cursor = open_cursor(self, options);
  if (!cursor) {
    raise(state_of_object(self), cursor.error());
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(state_of_object(self).filler_type);
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* f = reinterpret_cast<FillerObject*>(obj);
  f->cursor = cursor->release();
  f->builders = new (std::nothrow) std::vector<std::pair<const recording::Channel*, PyObject*>>();
  f->tail = new (std::nothrow) std::string();
  Py_INCREF(self);
  f->reader = self;
  Py_INCREF(on_channel);
  f->on_channel = on_channel;
  f->done = false;
  f->bytes = 0;
  if (f->builders == nullptr || f->tail == nullptr) {
    Py_DECREF(obj);
    return PyErr_NoMemory();
  }
  return obj;
}

// ------------------------------------------------------------ JSON lines

// How one channel's messages become lines, decided once per channel by the
// caller's on_channel(channel, schema) -> (native, fallback): with `native`
// true the line is written from the payload by a renderer of its own
// schema; `fallback` (a callable payload -> JSON text of the value, or None)
// renders what the renderer hands back (a key given twice) and every
// message of a channel rendered only in Python; None and not native: the
// channel's messages are passed over.
struct JsonChannel {
  // The record this slot was built for; a different record with the same id rebuilds the slot.
  const recording::Channel* channel = nullptr;
  std::string prefix;  // {"topic":"...","log_time":
  // The renderer is built from a reference to *decoder; declared first, the decoder is destroyed
  // after the renderer.
  std::unique_ptr<brindle::Decoder> decoder;
  std::unique_ptr<jsonlines::MessageRenderer> renderer;
  PyObject* fallback = nullptr;  // owned
  // True when there is neither a renderer nor a fallback; such a channel's messages add nothing to
  // the block.
  bool skip = false;
  // Lines written for this channel; the total across all channels is JsonLinesObject::written.
  std::uint64_t written = 0;
  // Failures by kind ("failed", "unsupported"): count and first text.
  std::uint64_t failed = 0, unsupported = 0;
  std::string failed_text, unsupported_text;
};

struct JsonLinesObject {
  // Heap pointers for the C++ members, as in the other consumers; `block` is reused across next()
  // calls, so its buffer serves every call.
  PyObject_HEAD
  PyObject* reader;
  recording::MessageCursor* cursor;
  PyObject* on_channel;
  std::vector<std::unique_ptr<JsonChannel>>* channels;  // by channel id
  // Disengaged when fields was None, in which case json_lines_next passes a null selection to the
  // renderer.
  std::optional<brindle::FieldSelection>* selection;
  jsonlines::JsonOptions options;
  std::string* block;
  std::string* error;  // the reading's error, raised once the lines before it are out
  unsigned long long limit;  // 0: none
  unsigned long long written;
  bool done;
};

// Each channel slot owns one fallback reference; slots stay null for ids never seen.
void json_lines_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<JsonLinesObject*>(self);
  delete o->cursor;
  if (o->channels != nullptr) {
    for (auto& c : *o->channels) {
      if (c) Py_XDECREF(c->fallback);
    }
    delete o->channels;
  }
  delete o->selection;
  delete o->block;
  delete o->error;
  Py_XDECREF(o->reader);
  Py_XDECREF(o->on_channel);
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// Builds a channel's slot on its first message: asks on_channel for (native, fallback), tries a
// native decoder when asked and a schema exists, and writes the line prefix once. For topic /imu
// the prefix reads {"topic":"/imu","log_time": so each line then needs only its numbers and
// message.
JsonChannel* json_channel(JsonLinesObject* o, const recording::Channel* channel) {
  auto& channels = *o->channels;
  if (channel->id >= channels.size()) channels.resize(channel->id + 1);
  auto& slot = channels[channel->id];
  if (slot && slot->channel == channel) return slot.get();
  // The old fallback reference is released before the slot is replaced, because JsonChannel's
  // destructor does not release it.
  if (slot) Py_CLEAR(slot->fallback);
  slot = std::make_unique<JsonChannel>();
  slot->channel = channel;
  PyRef answer(ask_on_channel(o->on_channel, *channel));
  if (!answer) return nullptr;
  int native = 0;
  PyObject* fallback = nullptr;
  // p takes native's truthiness; fallback is borrowed from answer and increfed below only when it
  // is kept.
  if (!PyArg_ParseTuple(answer.get(), "pO", &native, &fallback)) return nullptr;
  // A schema for which no decoder can be made leaves no renderer, so the channel falls back to
  // Python or is skipped, and that is not counted as a failure.
  if (native && channel->schema) {
    const recording::Schema& s = *channel->schema;
    auto made = brindle::create_decoder(s.encoding, brindle::ByteView(s.data.data(), s.data.size()), s.name);
    if (made) {
      slot->decoder = std::move(*made);
      slot->renderer = std::make_unique<jsonlines::MessageRenderer>(*slot->decoder);
    }
  }
  if (fallback != Py_None) {
    Py_INCREF(fallback);
    slot->fallback = fallback;
  }
  slot->skip = !slot->renderer && slot->fallback == nullptr;
  slot->prefix = "{\"topic\":";
  jsonlines::append_json_string(slot->prefix, channel->topic);
  slot->prefix += ",\"log_time\":";
  return slot.get();
}

// Counts every failure of a kind but keeps only the first text: the post-increment sees 0 only on
// the first call.
void count_failure(JsonChannel& c, bool unsupported, std::string text) {
  if (unsupported) {
    if (c.unsupported++ == 0) c.unsupported_text = std::move(text);
  } else if (c.failed++ == 0) {
    c.failed_text = std::move(text);
  }
}


// The next block of lines (about 256 KiB), as bytes; the iteration ends
// when the messages do, then raises the reading's error if it had one.
PyObject* json_lines_next(PyObject* self) {
  // 256 << 10 is 262144 bytes; the size is checked before each message, so a block can run past it
  // by one line.
  constexpr std::size_t kBlock = 256u << 10;
  auto* o = reinterpret_cast<JsonLinesObject*>(self);
  std::string& block = *o->block;
  block.clear();
  const brindle::FieldSelection* selection = o->selection->has_value() ? &**o->selection : nullptr;
  while (!o->done && block.size() < kBlock) {
    // limit counts lines written over the whole iteration: with limit 3, the loop entry after the
    // third line ends it; skipped or failed messages do not count.
    if (o->limit != 0 && o->written >= o->limit) {
      o->done = true;
      break;
    }
    recording::MessageRef m;
    auto got = o->cursor->next(m);
    // A reading error is kept rather than raised, so the lines already in the block still go out;
    // it is raised on the first call that finds the block empty.
    if (!got) {
      *o->error = got.error().text;
      o->done = true;
      break;
    }
    if (!*got) {
      o->done = true;
      break;
    }
    // An error from on_channel or from its answer propagates out of this call.
    JsonChannel* c = json_channel(o, m.channel);
    if (c == nullptr) return nullptr;
    if (c->skip) continue;
    // start marks where this line began, so a failed render or fallback cuts the block back to it
    // and leaves no partial line.
    const std::size_t start = block.size();
    block += c->prefix;
    jsonlines::append_json_uint(block, m.log_time);
    block += ",\"publish_time\":";
    jsonlines::append_json_uint(block, m.publish_time);
    block += ",\"message\":";
    bool rendered = false;
    if (c->renderer) {
      // The renderer writes the message value straight into the block; on error nothing of this
      // line survives.
      auto outcome = c->renderer->render(m.data, selection, o->options, block);
      if (!outcome) {
        block.resize(start);
        count_failure(*c, outcome.error().kind == brindle::DecodeError::Kind::Unsupported,
                      jsonlines::failure_text(outcome.error()));
        continue;
      }
      // Any outcome other than Done sends the message to the fallback, or drops the line when
      // there is none.
      rendered = *outcome == jsonlines::RenderOutcome::Done;
    }
    if (!rendered) {
      if (c->fallback == nullptr) {
        block.resize(start);
        continue;
      }
      PyRef payload(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.data.data()),
                                              static_cast<Py_ssize_t>(m.data.size())));
      if (!payload) return nullptr;
      PyRef text(PyObject_CallFunctionObjArgs(c->fallback, payload.get(), nullptr));
      if (!text) {
        // Only ValueError counts as a per-message failure; any other exception ends this call.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
        // UnsupportedMessage is a ValueError too; its type says which.
        PyObject *type, *value, *trace;
        // Fetch and restore keep the exception set while its type name is read, so take_error_text
        // still finds it afterwards.
        PyErr_Fetch(&type, &value, &trace);
        PyRef name(type ? PyObject_GetAttrString(type, "__name__") : nullptr);
        const char* n = name.get() ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
        // Matched by class name, so any ValueError subclass named UnsupportedMessage counts as
        // unsupported.
        const bool unsupported = n != nullptr && std::string_view(n) == "UnsupportedMessage";
        PyErr_Restore(type, value, trace);
        block.resize(start);
        count_failure(*c, unsupported, pyedge::take_error_text().value_or(""));
        continue;
      }
      Py_ssize_t n = 0;
      // The fallback must return str; its UTF-8 form is appended as the message value.
      const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
      if (s == nullptr) return nullptr;
      block.append(s, static_cast<std::size_t>(n));
    }
    block += "}\n";
    ++c->written;
    ++o->written;
  }
  // An empty block means the iteration is over: a stored error is raised once and cleared, so the
  // call after it returns null with no error set and the iteration ends.
  if (block.empty()) {
    if (!o->error->empty()) {
      PyErr_SetString(state_of_object(self).recording_error, o->error->c_str());
      o->error->clear();
    }
    return nullptr;
  }
  return PyBytes_FromStringAndSize(block.data(), static_cast<Py_ssize_t>(block.size()));
}

PyObject* json_lines_failures(PyObject* self, PyObject*) {
  // [(topic, kind, count, first text)] of the messages that did not decode.
  auto* o = reinterpret_cast<JsonLinesObject*>(self);
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  // Channels are listed in id order, failed before unsupported within each; channels without
  // failures add nothing.
  for (const auto& c : *o->channels) {
    if (!c) continue;
    const std::string& topic = c->channel->topic;
    for (auto [kind, count, text] : {std::tuple{"failed", c->failed, &c->failed_text},
                                     std::tuple{"unsupported", c->unsupported, &c->unsupported_text}}) {
      if (count == 0) continue;
      PyRef t(Py_BuildValue("(s#sKs#)", topic.data(), static_cast<Py_ssize_t>(topic.size()), kind,
                            static_cast<unsigned long long>(count), text->data(),
                            static_cast<Py_ssize_t>(text->size())));
      if (!t || PyList_Append(list.get(), t.get()) != 0) return nullptr;
    }
  }
  return list.release();
}

PyObject* json_lines_written(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<JsonLinesObject*>(self)->written);
}

PyMethodDef json_lines_methods[] = {
    {"failures", json_lines_failures, METH_NOARGS,
     "failures($self, /)\n--\n\n[(topic, kind, count, first error)] of the messages that did not decode."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef json_lines_getset[] = {
    {"written", json_lines_written, nullptr, "Lines written so far.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot json_lines_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(json_lines_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(guarded_fn<json_lines_next>)},
    {Py_tp_methods, json_lines_methods},
    {Py_tp_getset, json_lines_getset},
    {0, nullptr},
};

PyType_Spec json_lines_spec = {"tarnwell_mcap._native.JsonLines", static_cast<int>(sizeof(JsonLinesObject)), 0,
                               Py_TPFLAGS_DEFAULT, json_lines_slots};

// Checks bytes_mode, options and fields before opening the cursor, so bad arguments read nothing;
// the owned parts wait in unique_ptrs until the object is allocated, and nothing can fail after
// that.
PyObject* reader_json_lines(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"on_channel", "topics", "start", "end", "log_time_order", "fields",
                                "bytes_mode", "limit", nullptr};
  PyObject *on_channel, *topics = Py_None, *start = Py_None, *end = Py_None, *fields = Py_None;
  int log_time_order = 1;
  const char* bytes_mode = "base64";
  unsigned long long limit = 0;
  // s gives bytes_mode as a UTF-8 buffer owned by the argument; K takes limit as an unsigned
  // 64-bit int, 0 meaning no limit.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOpOsK", const_cast<char**>(names), &on_channel, &topics,
                                   &start, &end, &log_time_order, &fields, &bytes_mode, &limit)) {
    return nullptr;
  }
  jsonlines::JsonOptions json;
  const std::string_view mode(bytes_mode);
  if (mode == "base64") json.bytes = jsonlines::BytesMode::Base64;
  else if (mode == "hex") json.bytes = jsonlines::BytesMode::Hex;
  else if (mode == "length") json.bytes = jsonlines::BytesMode::Length;
  else {
    PyErr_SetString(PyExc_ValueError, "bytes_mode must be 'base64', 'hex' or 'length'");
    return nullptr;
  }
  recording::ReadOptions options;
  // json_lines has no blocks argument, so blocks is None here.
  if (!read_options(topics, start, end, log_time_order, Py_None, options)) return nullptr;
  std::vector<std::string> paths;
  if (fields != Py_None) {
    // PySequence_Fast turns any iterable into a list or tuple; its message is the TypeError text
    // when fields is not iterable.
    PyRef seq(PySequence_Fast(fields, "fields must be a sequence of str"));
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Size(seq.get()); ++i) {
      PyRef item(PySequence_GetItem(seq.get(), i));
      std::string_view path;
      if (!item || !utf8_view(item.get(), "each field", path)) return nullptr;
      paths.emplace_back(path);
    }
  }
  auto cursor = open_cursor(self, options);
  if (!cursor) {
    raise(state_of_object(self), cursor.error());
    return nullptr;
  }
  auto channels = std::make_unique<std::vector<std::unique_ptr<JsonChannel>>>();
  // fields None means no selection; otherwise the paths, even an empty list of them, build one.
  auto selection = fields == Py_None ? std::make_unique<std::optional<brindle::FieldSelection>>()
                                     : std::make_unique<std::optional<brindle::FieldSelection>>(std::in_place, paths);
  auto block = std::make_unique<std::string>();
  auto error = std::make_unique<std::string>();
  auto* type = reinterpret_cast<PyTypeObject*>(state_of_object(self).json_lines_type);
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* o = reinterpret_cast<JsonLinesObject*>(obj);
  o->cursor = cursor->release();
  Py_INCREF(self);
  o->reader = self;
  Py_INCREF(on_channel);
  o->on_channel = on_channel;
  o->options = json;
  o->limit = limit;
  o->written = 0;
  o->done = false;
  o->channels = channels.release();
  o->selection = selection.release();
  o->block = block.release();
  o->error = error.release();
  return obj;
}

// messages, json_lines and filler accept keywords; indexed_counts takes positional arguments, and
// the rest take none.
PyMethodDef reader_methods[] = {
    {"header", reader_header, METH_NOARGS, "header($self, /)\n--\n\n(profile, library) of the Header record."},
    {"prepare", reader_prepare, METH_NOARGS,
     "prepare($self, /)\n--\n\nReads a recording without chunk indexes front to back once, so that\n"
     "its channels outside chunks are known."},
    {"discover", reader_discover, METH_NOARGS,
     "discover($self, /)\n--\n\nAlso reads the schema and channel records inside chunks, so that every\n"
     "channel is known before messages are read (decompresses the chunks of a file\n"
     "without a usable summary once)."},
    {"indexed_counts", reader_indexed_counts, METH_VARARGS,
     "indexed_counts($self, offset, start=None, end=None, /)\n--\n\n"
     "{channel id: messages logged in [start, end)} that the message indexes of the\n"
     "chunk at `offset` list."},
    {"schemas", reader_schemas, METH_NOARGS,
     "schemas($self, /)\n--\n\nThe schemas known so far, as (id, name, encoding, data)."},
    {"missing_definitions", reader_missing_definitions, METH_NOARGS,
     "missing_definitions($self, /)\n--\n\nThe ids of the schemas whose text the recording does not hold (a rosbag2\n"
     "database that names the type alone); their data is empty."},
    {"channels", reader_channels, METH_NOARGS,
     "channels($self, /)\n--\n\nThe channels known so far, as (id, schema_id, topic, message_encoding, metadata)."},
    {"statistics", reader_statistics, METH_NOARGS,
     "statistics($self, /)\n--\n\nWhat the recording counts of itself (message_count, message_start_time,\n"
     "message_end_time, attachment_count, metadata_count, channel_message_counts), or None."},
    {"chunks", reader_chunks, METH_NOARGS,
     "chunks($self, /)\n--\n\nThe chunks, as (offset, length, start_time, end_time, compression,\n"
     "compressed_size, uncompressed_size, channel ids)."},
    {"channel_times", reader_channel_times, METH_NOARGS,
     "channel_times($self, /)\n--\n\n{channel id: (first, last, count)} from the message indexes."},
    {"messages", as_method(reader_messages), METH_VARARGS | METH_KEYWORDS,
     "messages($self, on_channel, topics=None, start=None, end=None, log_time_order=True,\n"
     "         blocks=None, result_type=None, skip_errors=False, extra=None)\n--\n\n"
     "An iterator over the messages. on_channel(channel, schema) is asked once per channel\n"
     "for (schema object, channel object, decode); without result_type the iterator yields\n"
     "(schema, channel, Message), with it result_type(schema, channel, message, decode(data)),\n"
     "passing over channels whose decode is None (and, with skip_errors, payloads whose\n"
     "decode raises ValueError). With extra, decode is called as decode(data, extra)."},
    {"json_lines", as_method(guarded_fn<reader_json_lines>), METH_VARARGS | METH_KEYWORDS,
     "json_lines($self, on_channel, topics=None, start=None, end=None, log_time_order=True,\n"
     "           fields=None, bytes_mode='base64', limit=0)\n--\n\n"
     "An iterator over blocks (bytes) of JSON lines, one per message: topic, log_time,\n"
     "publish_time and the decoded message, written from the payloads without Python\n"
     "values. on_channel(channel, schema) -> (native, fallback) says how each channel's\n"
     "messages are written (see JsonChannel). Raises RecordingError after the last\n"
     "block when the recording breaks off."},
    {"filler", as_method(reader_filler), METH_VARARGS | METH_KEYWORDS,
     "filler($self, on_channel, topics=None, start=None, end=None, blocks=None)\n--\n\n"
     "A TableFiller: on_channel(channel, schema) gives each channel's TableBuilder or None."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"indexed", reader_indexed, nullptr, "Whether messages are found through the summary's chunk indexes.", nullptr},
    {"summary_problem", reader_summary_problem, nullptr, "Why the file's summary is not used, or ''.", nullptr},
    {"size", reader_size, nullptr, "The recording's size in bytes.", nullptr},
    {"format", reader_format, nullptr, "The kind of recording: 'mcap', 'ros1 bag', 'rosbag2'.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getset},
    {Py_tp_doc, const_cast<char*>("Reader(source)\n--\n\nAn MCAP recording opened for reading: a path, or a binary stream.")},
    {0, nullptr},
};

PyType_Spec reader_spec = {"tarnwell_mcap._native.Reader", static_cast<int>(sizeof(ReaderObject)), 0,
                           Py_TPFLAGS_DEFAULT, reader_slots};

}  // namespace

// RecordingError is a ValueError subclass, so callers catching ValueError also catch damaged
// recordings; PyModule_AddObjectRef does not steal, so the module and the state each hold a
// reference.
bool add_recording_types(PyObject* module) {
  State& state = state_of(module);
  state.recording_error = PyErr_NewExceptionWithDoc(
      "tarnwell_mcap.RecordingError",
      "A recording that is damaged, cut short or not a recording at all; the message says\n"
      "what is wrong and where.",
      PyExc_ValueError, nullptr);
  if (state.recording_error == nullptr ||
      PyModule_AddObjectRef(module, "RecordingError", state.recording_error) != 0) {
    return false;
  }
  // The types are added in order and the && chain stops at the first failure; each lands in its
  // state field, which make_message, reader_messages, reader_filler and reader_json_lines read to
  // allocate objects.
  return add_type(module, "Message", message_spec, state.message_type) &&
         add_type(module, "Reader", reader_spec, state.reader_type) &&
         add_type(module, "MessageIterator", iterator_spec, state.iterator_type) &&
         add_type(module, "TableFiller", filler_spec, state.filler_type) &&
         add_type(module, "JsonLines", json_lines_spec, state.json_lines_type);
}

}  // namespace addon
