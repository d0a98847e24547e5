/*
 * Writes one message's decode events as JSON text into a growing string. Each writing event
 * reserves worst-case room in the TextOut, writes a key when the innermost frame is an object,
 * then the value and a trailing comma, and commits. Open containers are a stack of object/array
 * flags kept inline and spilled to the heap when deeper. With keys checked, a repeated key sets
 * stopped_; after that every writing event returns early. The constructor opens the root object,
 * and finish() must follow the walk.
 */
#include "jsonlines/json_sink.hpp"

#include <algorithm>

namespace jsonlines {

namespace {

// Array elements are formatted in groups of this many, each group after one
// room check sized for its worst case.
constexpr std::size_t kElementGroup = 256;

}  // namespace

JsonSink::JsonSink(std::string& out, const JsonOptions& options,
                   const brindle::FieldSelection* selection, Keys keys)
    : out_(out), selection_(selection), bytes_mode_(options.bytes), keys_(keys),
      frames_(inline_frames_) {
  out_.put('{');
  // The root object is frame 0. close() never pops below depth 1, so only finish() closes it.
  push(true);
}

void JsonSink::grow_frames() {
  // Capacity doubles from 64 to 128, 256 and so on, copying only the open frames. The old heap
  // block is freed when spilled_ is reassigned, after the copy.
  const std::size_t grown = capacity_ * 2;
  std::unique_ptr<bool[]> bigger(new bool[grown]);
  std::copy(frames_, frames_ + depth_, bigger.get());
  spilled_ = std::move(bigger);
  frames_ = spilled_.get();
  capacity_ = grown;
}

bool JsonSink::note_key(std::string_view key) {
  // Objects have few keys, and only schemas and payloads that may repeat a
  // key are checked at all: a scan of the object's keys does.
  const auto first = seen_.begin() + first_key_.back();
  // Starting at first_key_.back() limits the scan to the innermost container's keys, so a name
  // already used in an enclosing object is not a repeat.
  if (std::find(first, seen_.end(), key) != seen_.end()) {
    // write_key then returns nullptr before writing anything, and its caller returns without
    // committing.
    stopped_ = true;
    return false;
  }
  seen_.push_back(key);
  return true;
}

void JsonSink::time(std::string_view, std::string_view name, std::uint32_t sec,
                    std::uint32_t nsec) {
  if (stopped_) [[unlikely]] return;
  // The 24 covers the fixed text: {"sec": (7), ,"nanosec": (11), the closing brace and the comma.
  char* p = out_.room(key_room(name) + 2 * kMaxInt + 24);
  if (in_object_ && (p = write_key(p, name)) == nullptr) return;
  static constexpr std::string_view kSec = "{\"sec\":";
  static constexpr std::string_view kNanosec = ",\"nanosec\":";
  std::memcpy(p, kSec.data(), kSec.size());
  p = write_uint(p + kSec.size(), sec);
  std::memcpy(p, kNanosec.data(), kNanosec.size());
  p = write_uint(p + kNanosec.size(), nsec);
  *p++ = '}';
  *p++ = ',';
  out_.commit(p);
}

void JsonSink::string(std::string_view, std::string_view name, std::string_view text) {
  if (stopped_) [[unlikely]] return;
  if (in_object_) {
    char* p = write_key(out_.room(key_room(name)), name);
    if (p == nullptr) return;
    out_.commit(p);
  }
  // put_string reserves its own room, in 4096-byte steps for long text.
  put_string(out_, text);
  out_.put(',');
}

void JsonSink::bytes(std::string_view, std::string_view name, brindle::ByteView data) {
  if (stopped_) [[unlikely]] return;
  std::size_t size = 0;
  switch (bytes_mode_) {
    case BytesMode::Base64: size = base64_size(data.size()); break;
    case BytesMode::Hex: size = hex_size(data.size()); break;
    // {"bytes": is 9 characters; the digits, the brace and the comma fit in kMaxInt + 12.
    case BytesMode::Length: size = kMaxInt + 12; break;
  }
  char* p = out_.room(key_room(name) + size + 1);
  if (in_object_ && (p = write_key(p, name)) == nullptr) return;
  switch (bytes_mode_) {
    case BytesMode::Base64: p = write_base64(p, data); break;
    case BytesMode::Hex: p = write_hex(p, data); break;
    case BytesMode::Length: {
      static constexpr std::string_view kHead = "{\"bytes\":";
      std::memcpy(p, kHead.data(), kHead.size());
      p = write_uint(p + kHead.size(), data.size());
      *p++ = '}';
      break;
    }
  }
  *p++ = ',';
  out_.commit(p);
}

template <class T, class Write>
void JsonSink::put_elements(brindle::ByteView data, std::size_t max_each, Write write) {
  const std::uint8_t* d = data.data();
  const std::size_t n = data.size() / sizeof(T);
  for (std::size_t i = 0; i < n;) {
    const std::size_t stop = std::min(n, i + kElementGroup);
    // Each group of at most 256 elements reserves room for its worst case, with a comma each. For
    // example, 600 elements make groups of 256, 256 and 88.
    char* p = out_.room((stop - i) * (max_each + 1));
    for (; i < stop; ++i) {
      T v;
      std::memcpy(&v, d + i * sizeof(T), sizeof(T));
      p = write(p, v);
      *p++ = ',';
    }
    out_.commit(p);
  }
}

void JsonSink::numeric_array(std::string_view, std::string_view name, brindle::NumericKind kind,
                             brindle::ByteView data) {
  if (stopped_) [[unlikely]] return;
  char* p = out_.room(key_room(name) + 1);
  if (in_object_ && (p = write_key(p, name)) == nullptr) return;
  *p++ = '[';
  out_.commit(p);
  // Elements print as the Python numbers array.tolist() gives: ints, and
  // floats (float32 ones widened to double).
  const auto as_int = [](char* q, auto v) { return write_int(q, v); };
  const auto as_uint = [](char* q, auto v) { return write_uint(q, v); };
  const auto as_float = [](char* q, auto v) { return write_float(q, static_cast<double>(v)); };
  using brindle::NumericKind;
  switch (kind) {
    case NumericKind::Int8: put_elements<std::int8_t>(data, kMaxInt, as_int); break;
    case NumericKind::Int16: put_elements<std::int16_t>(data, kMaxInt, as_int); break;
    case NumericKind::UInt16: put_elements<std::uint16_t>(data, kMaxInt, as_uint); break;
    case NumericKind::Int32: put_elements<std::int32_t>(data, kMaxInt, as_int); break;
    case NumericKind::UInt32: put_elements<std::uint32_t>(data, kMaxInt, as_uint); break;
    case NumericKind::Int64: put_elements<std::int64_t>(data, kMaxInt, as_int); break;
    case NumericKind::UInt64: put_elements<std::uint64_t>(data, kMaxInt, as_uint); break;
    case NumericKind::Float32: put_elements<float>(data, kMaxFloat, as_float); break;
    case NumericKind::Float64: put_elements<double>(data, kMaxFloat, as_float); break;
  }
  // With no elements, '[' precedes the cursor and "]" is appended, giving []. Otherwise the last
  // element's comma becomes ']'.
  end_container(']');
  out_.put(',');
}

void JsonSink::finish() {
  if (!stopped_) {
    // Closes any containers still open, innermost first, the same way close() does.
    while (depth_ > 1) {
      const char bracket = in_object_ ? '}' : ']';
      pop();
      end_container(bracket);
      out_.put(',');
    }
    // The root object gets no trailing comma, so the text ends with '}'.
    end_container('}');
  }
  // Runs even after a stop, trimming the string to the committed text.
  out_.finish();
}

}  // namespace jsonlines
