// JsonSink: the decode events of one message written straight out as the
// JSON text that Python's json module makes of the message's decoded dict
// (see render.hpp for the whole contract), with no value object in between.
//
// Every value is followed by a comma; closing a container turns the comma
// after its last value into the bracket (or appends the bracket when the
// container is empty), so that no "first member" state is kept per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/wire/materialize.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "jsonlines/json_text.hpp"

namespace jsonlines {

// How byte arrays (uint8 rows) are written: a base64 string, a hex string,
// or only their length as {"bytes": N}.
enum class BytesMode : std::uint8_t { Base64, Hex, Length };

struct JsonOptions {
  BytesMode bytes = BytesMode::Base64;
};

class JsonSink final : public brindle::DecodeSink {
 public:
  // Values are placed by member name; paths matter only to the selection.
  static constexpr bool kPathsOnlyWhenProjecting = true;

  // What the schema tells about the keys of its objects, worked out once per
  // channel (MessageRenderer).
  struct Keys {
    // An object may receive the same key twice (member lists, repeated
    // names): each object's keys are kept and a repeat stops the sink.
    bool check = false;
    // No member name needs escaping: names are copied as they are.
    bool plain = true;
  };

  // Opens the message's object at the end of `out`. `selection` (null: the
  // whole message) must outlive the sink.
  JsonSink(std::string& out, const JsonOptions& options, const brindle::FieldSelection* selection,
           Keys keys);
  JsonSink(const JsonSink&) = delete;
  JsonSink& operator=(const JsonSink&) = delete;

  bool projecting() override { return selection_ != nullptr; }
  bool wants_field(std::string_view path) override {
    return selection_ == nullptr || selection_->wants(path);
  }

  void scalar(std::string_view, std::string_view name, brindle::ScalarValue value) override {
    if (stopped_) [[unlikely]] return;
    char* p = out_.room(key_room(name) + kMaxFloat + 1);
    if (in_object_ && (p = write_key(p, name)) == nullptr) return;
    p = write_scalar(p, value);
    *p++ = ',';
    out_.commit(p);
  }
  void time(std::string_view, std::string_view name, std::uint32_t sec,
            std::uint32_t nsec) override;
  void string(std::string_view, std::string_view name, std::string_view text) override;
  void bytes(std::string_view, std::string_view name, brindle::ByteView data) override;
  void numeric_array(std::string_view, std::string_view name, brindle::NumericKind kind,
                     brindle::ByteView data) override;
  void begin_struct(std::string_view name) override { open(name, '{', true); }
  void end_struct() override { close(); }
  void begin_seq(std::string_view name, std::uint64_t) override { open(name, '[', false); }
  void end_seq() override { close(); }

  // An object met the same key twice. The Python dict keeps the key where it
  // first came and takes the later value, which a text written front to back
  // cannot do: the sink has stopped writing, and the message is to be
  // rendered from its decoded value instead.
  bool fell_back() const { return stopped_; }

  // Closes whatever is still open, the message's object last, and trims the
  // string to the text written. Call once, when the walk has succeeded.
  void finish();

 private:
  // Room for a key of `name`, quotes and colon included, escaped or not.
  static std::size_t key_room(std::string_view name) { return 6 * name.size() + 3; }

  // Writes `"name":` at `p`; nullptr once a repeated key stopped the sink.
  char* write_key(char* p, std::string_view name) {
    name = brindle::value_key(name);
    if (keys_.check && !note_key(name)) [[unlikely]] return nullptr;
    if (keys_.plain) [[likely]] {
      *p++ = '"';
      std::memcpy(p, name.data(), name.size());
      p += name.size();
      *p++ = '"';
    } else {
      p = write_string(p, name);
    }
    *p++ = ':';
    return p;
  }

  // Records `key` in the innermost object; false (and the sink stops) when
  // the object has it already.
  bool note_key(std::string_view key);

  void open(std::string_view name, char bracket, bool object) {
    if (stopped_) [[unlikely]] return;
    char* p = out_.room(key_room(name) + 1);
    if (in_object_ && (p = write_key(p, name)) == nullptr) return;
    *p++ = bracket;
    out_.commit(p);
    push(object);
  }

  // The innermost container's bracket replaces the comma after its last
  // value. The message's own object stays open until finish().
  void close() {
    if (stopped_ || depth_ <= 1) [[unlikely]] return;
    const char bracket = in_object_ ? '}' : ']';
    pop();
    end_container(bracket);
    out_.put(',');
  }
  void end_container(char bracket) {
    char* p = out_.room(1);
    if (p[-1] == ',') {
      p[-1] = bracket;
    } else {
      *p++ = bracket;
    }
    out_.commit(p);
  }

  void push(bool object) {
    if (depth_ == capacity_) [[unlikely]] grow_frames();
    frames_[depth_++] = object;
    in_object_ = object;
    if (keys_.check) first_key_.push_back(static_cast<std::uint32_t>(seen_.size()));
  }
  void pop() {
    --depth_;
    in_object_ = frames_[depth_ - 1];
    if (keys_.check) {
      seen_.resize(first_key_.back());
      first_key_.pop_back();
    }
  }
  void grow_frames();

  template <class T, class Write>
  void put_elements(brindle::ByteView data, std::size_t max_each, Write write);

  TextOut out_;
  const brindle::FieldSelection* selection_;
  const BytesMode bytes_mode_;
  const Keys keys_;
  bool stopped_ = false;
  bool in_object_ = true;  // the innermost container is an object

  // Open containers, innermost last: true for an object, false for an array.
  // Inline up to a depth real messages stay within; deeper ones spill.
  static constexpr std::size_t kInlineFrames = 64;
  bool* frames_;
  std::size_t depth_ = 0;
  std::size_t capacity_ = kInlineFrames;
  std::unique_ptr<bool[]> spilled_;
  bool inline_frames_[kInlineFrames];

  // With keys checked: the keys of every open object, and where each open
  // container's keys begin in `seen_`.
  std::vector<std::string_view> seen_;
  std::vector<std::uint32_t> first_key_;
};

}  // namespace jsonlines
