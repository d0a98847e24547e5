// JSON lines checked against the walk they are written from, without
// Python: the shape of the value the Python builder would make of the same
// events (ShapeSink), a strict reader of JSON text giving the same shape
// (ShapeReader), and the comparison of the two. Shared by the JSON lines
// tests and the fuzz targets.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/decoder.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "brindle/text.hpp"
#include "jsonlines/render.hpp"

namespace jsonlines::testing {

// The shape of the value the Python builder makes from a walk's events:
// objects with their keys in dict order (a repeated key keeps its first
// place), arrays, and every leaf as `*`, numeric rows as arrays of leaves
// and times as {sec, nanosec}, as their JSON has them. `repeated` tells
// that some object was given a key twice.
class ShapeSink final : public brindle::DecodeSink {
 public:
  ShapeSink(const brindle::FieldSelection* selection, BytesMode mode)
      : selection_(selection), mode_(mode) {
    stack_.push_back(&root_);
  }
  bool projecting() override { return selection_ != nullptr; }
  bool wants_field(std::string_view path) override {
    return selection_ == nullptr || selection_->wants(path);
  }
  void scalar(std::string_view, std::string_view name, brindle::ScalarValue) override {
    put(name, leaf());
  }
  void time(std::string_view, std::string_view name, std::uint32_t, std::uint32_t) override {
    Shape t{Shape::Object};
    t.keys = {"sec", "nanosec"};
    t.items.push_back(leaf());
    t.items.push_back(leaf());
    put(name, std::move(t));
  }
  void string(std::string_view, std::string_view name, std::string_view) override {
    put(name, leaf());
  }
  void bytes(std::string_view, std::string_view name, brindle::ByteView) override {
    if (mode_ != BytesMode::Length) return void(put(name, leaf()));
    Shape length{Shape::Object};
    length.keys = {"bytes"};
    length.items.push_back(leaf());
    put(name, std::move(length));
  }
  void numeric_array(std::string_view, std::string_view name, brindle::NumericKind kind,
                     brindle::ByteView data) override {
    Shape a{Shape::Array};
    a.items.assign(data.size() / brindle::numeric_size(kind), leaf());
    put(name, std::move(a));
  }
  void begin_struct(std::string_view name) override {
    stack_.push_back(put(name, Shape{Shape::Object}));
  }
  void begin_seq(std::string_view name, std::uint64_t) override {
    stack_.push_back(put(name, Shape{Shape::Array}));
  }
  void end_struct() override { pop(); }
  void end_seq() override { pop(); }

  std::string text() const { return root_.text(); }
  bool repeated = false;

 private:
  struct Shape {
    enum Kind { Leaf, Object, Array } kind = Leaf;
    std::vector<std::string> keys;
    std::vector<Shape> items;
    std::string text() const {
      if (kind == Leaf) return "*";
      std::string out(1, kind == Object ? '{' : '[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (kind == Object) out += keys[i] + ":";
        out += items[i].text() + ",";
      }
      return out + (kind == Object ? '}' : ']');
    }
  };
  static Shape leaf() { return Shape{}; }

  Shape* put(std::string_view name, Shape value) {
    Shape& top = *stack_.back();
    if (top.kind == Shape::Array) {
      top.items.push_back(std::move(value));
      return &top.items.back();
    }
    const std::string key(name == "$discriminator" ? std::string_view("discriminator") : name);
    for (std::size_t i = 0; i < top.keys.size(); ++i) {
      if (top.keys[i] == key) {
        repeated = true;
        top.items[i] = std::move(value);
        return &top.items[i];
      }
    }
    top.keys.push_back(key);
    top.items.push_back(std::move(value));
    return &top.items.back();
  }
  void pop() {
    if (stack_.size() > 1) stack_.pop_back();
  }

  const brindle::FieldSelection* selection_;
  const BytesMode mode_;
  Shape root_{Shape::Object};
  std::vector<Shape*> stack_;  // pointers stay valid: a container grows only while innermost
};

// A strict reader of JSON text that gives the same shape text; false when
// the text is not one well-formed JSON object.
class ShapeReader {
 public:
  explicit ShapeReader(std::string_view text) : s_(text) {}
  bool read(std::string& shape) {
    return peek() == '{' && value(shape) && i_ == s_.size();
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  bool value(std::string& out) {
    if (++depth_ > 1000) return false;
    bool ok;
    if (eat('{')) {
      out += '{';
      ok = members(out, '}', true);
      out += '}';
    } else if (eat('[')) {
      out += '[';
      ok = members(out, ']', false);
      out += ']';
    } else {
      std::string ignored;
      ok = peek() == '"' ? string(ignored) : scalar();
      out += '*';
    }
    --depth_;
    return ok;
  }
  bool members(std::string& out, char close, bool keyed) {
    if (eat(close)) return true;
    do {
      if (keyed) {
        std::string key;
        if (!string(key) || !eat(':')) return false;
        out += key + ":";
      }
      if (!value(out)) return false;
      out += ',';
    } while (eat(','));
    return eat(close);
  }
  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = peek();
      ++i_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          for (int k = 0; k < 4; ++k, ++i_) {
            const char h = peek();
            if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
            code = code * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h))
                                                         ? h - '0'
                                                         : (h | 0x20) - 'a' + 10);
          }
          if (code >= 0x80) return false;  // only controls are written this way
          out += static_cast<char>(code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool digits() {
    const std::size_t start = i_;
    while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_;
    return i_ > start;
  }
  bool scalar() {
    for (std::string_view word : {"true", "false"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    eat('-');
    if (eat('0')) {
      if (std::isdigit(static_cast<unsigned char>(peek()))) return false;
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

// The renderer against the walk it rides on: it fails exactly where the walk
// fails, with the same error; it falls back exactly where an object is given
// a key twice; otherwise its text is strict JSON of the value's shape. On
// failure and fall back, what the output held before stays as it was.
// Returns what went wrong, empty when nothing did.
inline std::string render_against_walk(const brindle::Decoder& d, brindle::ByteView payload,
                                       const brindle::FieldSelection* selection, BytesMode mode) {
  using brindle::cat;
  ShapeSink shape(selection, mode);
  const brindle::Result<void> walked = d.decode_into(payload, shape);
  std::string out = "prefix";
  const brindle::Result<RenderOutcome> rendered =
      render_json(d, payload, selection, JsonOptions{mode}, out);
  if (rendered.has_value() != walked.has_value()) {
    if (walked) return cat("the renderer fails where the walk does not: ", rendered.error().display());
    return cat("the renderer does not fail where the walk does: ", walked.error().display());
  }
  if (!walked) {
    if (rendered.error() != walked.error()) {
      return cat("the renderer fails otherwise than the walk: ", rendered.error().display(),
                 " instead of ", walked.error().display());
    }
    return out == "prefix" ? "" : "a failed render left text behind";
  }
  if (shape.repeated != (*rendered == RenderOutcome::FallBack)) {
    return shape.repeated ? "an object took a key twice and the renderer did not fall back"
                          : "the renderer fell back where no key repeats";
  }
  if (shape.repeated) return out == "prefix" ? "" : "a fall back left text behind";
  if (std::string_view(out).substr(0, 6) != "prefix") return "the renderer overwrote its output";
  const std::string_view text = std::string_view(out).substr(6);
  if (!brindle::is_valid_utf8(text)) return cat("text that is not UTF-8: ", text);
  std::string read;
  if (!ShapeReader(text).read(read)) return cat("text that is not one strict JSON object: ", text);
  if (read != shape.text()) {
    return cat("text of another shape: ", read, " instead of ", shape.text());
  }
  return "";
}

}  // namespace jsonlines::testing
