#include "addon/json_render.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addon/state.hpp"
#include "brindle/decode/factory.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "jsonlines/render.hpp"
#include "pyedge/args.hpp"
#include "pyedge/errors.hpp"
#include "pyedge/guard.hpp"
#include "pyedge/py_ref.hpp"

namespace addon {

using pyedge::PyRef;
using pyedge::bytes_view;
using pyedge::raise_text;
using pyedge::utf8_view;

const char kRenderJsonDoc[] =
    "render_json(schema_encoding, schema_data, schema_name, payload, fields=None,\n"
    "            bytes_mode='base64')\n--\n\n"
    "The JSON line of one message: the text of\n"
    "JsonRenderer(bytes_mode).dumps(CdrCodec(...).decode(payload)) (or of\n"
    "decode_fields(payload, fields)), written without Python values. None when\n"
    "the message must be rendered from its decoded value (an object given one\n"
    "key twice). Raises what the codec raises for the same payload.";

namespace {

// A channel met lately, so that a caller rendering message after message
// of one channel does not build its decoder each time.
struct Channel {
  std::string encoding;
  std::string name;
  std::string data;
  // The schema bytes object last seen with this channel, held so that its
  // address names it: a caller passing the same object again (as a reader
  // passes its schema record's) is found without comparing the text.
  PyObject* data_object = nullptr;
  std::unique_ptr<brindle::Decoder> decoder;
  std::unique_ptr<jsonlines::MessageRenderer> renderer;

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { Py_XDECREF(data_object); }
};

// Recordings carry a few dozen channel types at most.
constexpr std::size_t kChannels = 256;

}  // namespace

// The channels met lately and the last selection, kept in the module's
// state (they hold the schema bytes objects). Used under the interpreter
// lock, which no call here releases.
struct RenderCache {
  std::vector<std::unique_ptr<Channel>> channels;  // most recent first
  std::vector<std::string> paths;                  // of `selection`
  std::optional<brindle::FieldSelection> selection;
  std::string line;  // reused, so its capacity is kept
};

void delete_render_cache(RenderCache* cache) { delete cache; }

namespace {

// The channel's renderer, made on first use; null with a Python error set.
const jsonlines::MessageRenderer* renderer_for(RenderCache& cache, std::string_view encoding,
                                               PyObject* data_object, brindle::ByteView data,
                                               std::string_view name) {
  std::vector<std::unique_ptr<Channel>>& channels = cache.channels;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::size_t found = channels.size();
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (channels[i]->data_object == data_object) {
      found = i;
      break;
    }
  }
  if (found == channels.size() || channels[found]->encoding != encoding ||
      channels[found]->name != name) {
    found = channels.size();
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const Channel& c = *channels[i];
      if (c.data == text && c.encoding == encoding && c.name == name) {
        found = i;
        break;
      }
    }
  }
  if (found == channels.size()) {
    auto decoder = brindle::create_decoder(encoding, data, name);
    if (!decoder) {
      raise_text(PyExc_ValueError, "schema parse failed: " + decoder.error().display());
      return nullptr;
    }
    auto made = std::make_unique<Channel>();
    made->encoding = encoding;
    made->name = name;
    made->data = text;
    made->decoder = std::move(*decoder);
    made->renderer = std::make_unique<jsonlines::MessageRenderer>(*made->decoder);
    if (channels.size() == kChannels) channels.pop_back();
    channels.push_back(std::move(made));
    found = channels.size() - 1;
  }
  const auto at = channels.begin() + static_cast<std::ptrdiff_t>(found);
  std::rotate(channels.begin(), at, at + 1);
  Channel& c = *channels.front();
  if (c.data_object != data_object) {
    Py_INCREF(data_object);
    Py_XDECREF(c.data_object);
    c.data_object = data_object;
  }
  return c.renderer.get();
}

// The selection of `fields` (None: the whole message, null); false with a
// Python error set.
bool selection_for(RenderCache& cache, PyObject* fields, const brindle::FieldSelection*& out) {
  out = nullptr;
  if (fields == Py_None) return true;
  if (PyUnicode_Check(fields)) {
    PyErr_SetString(PyExc_TypeError, "fields must be a sequence of str, not a str");
    return false;
  }
  PyRef seq(PySequence_Fast(fields, "fields must be a sequence of str"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Size(seq.get());
  if (n < 0) return false;
  // The fast sequence is a list or tuple holding each str, and so its UTF-8
  // view, for as long as `seq` lives.
  const bool list = PyList_Check(seq.get());
  std::vector<std::string_view> paths;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = list ? PyList_GetItem(seq.get(), i) : PyTuple_GetItem(seq.get(), i);
    std::string_view path;
    if (item == nullptr || !utf8_view(item, "each field", path)) return false;
    paths.push_back(path);
  }
  if (!cache.selection ||
      !std::equal(paths.begin(), paths.end(), cache.paths.begin(), cache.paths.end())) {
    cache.selection.emplace(std::span<const std::string_view>(paths));
    cache.paths.assign(paths.begin(), paths.end());
  }
  out = &*cache.selection;
  return true;
}

bool bytes_mode_of(PyObject* o, jsonlines::BytesMode& out) {
  std::string_view mode;
  if (!utf8_view(o, "bytes_mode", mode)) return false;
  if (mode == "base64") {
    out = jsonlines::BytesMode::Base64;
  } else if (mode == "hex") {
    out = jsonlines::BytesMode::Hex;
  } else if (mode == "length") {
    out = jsonlines::BytesMode::Length;
  } else {
    PyErr_Format(PyExc_ValueError, "unknown bytes mode %R", o);
    return false;
  }
  return true;
}

// Raises what CdrCodec raises for `error` (pyedge::raise_decode_error),
// with the UnsupportedMessage of the `tarnwell` module callers import.
PyObject* raise_decode_error(const brindle::DecodeError& error) {
  if (error.kind != brindle::DecodeError::Kind::Unsupported) return pyedge::raise_decode_error(error);
  PyRef module(PyImport_ImportModule("tarnwell"));
  if (!module) return nullptr;
  PyRef type(PyObject_GetAttrString(module.get(), "UnsupportedMessage"));
  if (!type) return nullptr;
  return pyedge::raise_decode_error(error, type.get());
}

PyObject* render(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"schema_encoding", "schema_data", "schema_name", "payload",
                                "fields",          "bytes_mode",  nullptr};
  PyObject *encoding_obj, *data_obj, *name_obj, *payload_obj, *fields_obj = Py_None;
  PyObject* mode_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OO", const_cast<char**>(names),
                                   &encoding_obj, &data_obj, &name_obj, &payload_obj, &fields_obj,
                                   &mode_obj)) {
    return nullptr;
  }
  std::string_view encoding, name;
  brindle::ByteView data, payload;
  jsonlines::JsonOptions options;
  if (!utf8_view(encoding_obj, "schema_encoding", encoding) ||
      !bytes_view(data_obj, "schema_data", data) || !utf8_view(name_obj, "schema_name", name) ||
      !bytes_view(payload_obj, "payload", payload) ||
      (mode_obj != nullptr && !bytes_mode_of(mode_obj, options.bytes))) {
    return nullptr;
  }
  State& state = state_of(module);
  if (state.render == nullptr) state.render = new RenderCache();
  RenderCache& cache = *state.render;
  const brindle::FieldSelection* selection;
  if (!selection_for(cache, fields_obj, selection)) return nullptr;
  const jsonlines::MessageRenderer* renderer = renderer_for(cache, encoding, data_obj, data, name);
  if (renderer == nullptr) return nullptr;

  std::string& line = cache.line;
  line.clear();
  const auto done = renderer->render(payload, selection, options, line);
  if (!done) return raise_decode_error(done.error());
  if (*done == jsonlines::RenderOutcome::FallBack) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
}

}  // namespace

PyObject* render_json(PyObject* module, PyObject* args, PyObject* kwargs) {
  return pyedge::guarded([&] { return render(module, args, kwargs); });
}

}  // namespace addon
