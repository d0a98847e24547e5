// PyBuildSink: turns the decode events of one message into Python objects:
// dicts for structures, lists for sequences of non-numeric elements,
// array.array for numeric blocks, bytes for uint8 rows, and int, float,
// bool and str leaves. Runs under the interpreter lock, on the calling thread.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>

#include "brindle/decode/wire/materialize.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "tarnwell/keys.hpp"
#include "pyedge/py_ref.hpp"

namespace tarnwell {

class PyBuildSink final : public brindle::DecodeSink {
 public:
  // Values are placed by member name; paths matter only to the selection.
  static constexpr bool kPathsOnlyWhenProjecting = true;
  // A structure member's key comes by its field id (sink.hpp).
  static constexpr bool kTakesFieldIds = true;
  void next_field(std::uint32_t field, const char* name) {
    next_field_ = field;
    next_name_ = name;
  }

  enum class FrameKind : std::uint8_t { Dict = 0, List = 1, Map = 2 };

  // An open container with the stack's own strong reference (null only for
  // frames pushed after an error, which nothing is attached to). A map's
  // frame holds the key of the entry whose value comes next.
  struct BuildFrame {
    FrameKind kind;
    PyObject* object;
    PyObject* key = nullptr;  // Map: owned
  };

  // `root` is the result dict (the sink takes its own reference); `keys`
  // and `selection` must outlive the sink. A null `selection` wants all.
  PyBuildSink(PyObject* root, const KeyTable& keys, const brindle::FieldSelection* selection);
  ~PyBuildSink() override;
  PyBuildSink(const PyBuildSink&) = delete;
  PyBuildSink& operator=(const PyBuildSink&) = delete;

  bool projecting() override { return selection_ != nullptr; }
  bool wants_field(std::string_view path) override {
    return selection_ == nullptr || selection_->wants(path);
  }

  void scalar(std::string_view path, std::string_view name, brindle::ScalarValue value) override;
  void time(std::string_view path, std::string_view name, std::uint32_t sec,
            std::uint32_t nsec) override;
  void string(std::string_view path, std::string_view name, std::string_view text) override;
  void bytes(std::string_view path, std::string_view name, brindle::ByteView data) override;
  void numeric_array(std::string_view path, std::string_view name, brindle::NumericKind kind,
                     brindle::ByteView data) override;
  void begin_struct(std::string_view name) override;
  void end_struct() override { pop(); }
  void begin_seq(std::string_view name, std::uint64_t count) override;
  void end_seq() override { pop(); }
  // A dict of the map's entries: keys are numbers, booleans or strings.
  void begin_map(std::string_view name, std::uint64_t count) override;
  void end_map() override { pop(); }

  // The first Python error met while building, if any.
  pyedge::PendingError& error() { return error_; }
  // The result dict, as a new reference.
  PyObject* take_root() {
    Py_INCREF(root_);
    return root_;
  }

 private:
  // Attaches `o` (a new reference, consumed; null records the pending
  // Python error) under `name` to the innermost container.
  void attach(PyObject* o, std::string_view name);
  // Attaches `container` (a new reference, kept by the stack; null after
  // an error) and opens it as the innermost frame.
  void open(PyObject* container, FrameKind kind, std::string_view name);
  // Closes the innermost frame; the root is never closed.
  void pop();
  void record_error();
  void push_frame(BuildFrame frame);

  // Frames live inline up to this depth; deeper messages spill to the heap.
  static constexpr std::size_t kInlineFrames = 24;

  pyedge::PendingError error_;
  PyObject* root_;
  const KeyTable& keys_;
  // The member the walker said the next event is of, and its name's
  // address: an event that carries that very name takes the key by id.
  std::uint32_t next_field_ = 0;
  const char* next_name_ = nullptr;
  const brindle::FieldSelection* selection_;
  BuildFrame* frames_;
  std::size_t depth_ = 0;
  std::size_t unstacked_ = 0;  // frames opened while the stack could not grow
  std::size_t capacity_ = kInlineFrames;
  std::unique_ptr<BuildFrame[]> spilled_;
  BuildFrame inline_frames_[kInlineFrames];
};

}  // namespace tarnwell
