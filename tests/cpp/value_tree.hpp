// Decoded values as trees of text, built two ways: from a walker's events
// (TreeSink) and by a decode plan (TreeBuilder). Both shape the value as the
// Python builder does, so comparing their texts compares what a caller of
// decode would get. Shared by the plan tests and the fuzz targets, with a
// host (TreeHost) for decoding by plans and walker together.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindle/decode/schema/model.hpp"
#include "brindle/error.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "brindle/decode/wire/resume_point.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "brindle/text.hpp"

namespace brindle::testing {

// A structure's members by name in order (a later member of the same name
// replaces the value in its place), lists, and leaves as text.
struct Node {
  enum class Kind { Dict, List, Leaf } kind = Kind::Leaf;
  std::string leaf;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;
  std::unordered_map<std::string, std::size_t> index;  // member name -> position
  std::vector<std::unique_ptr<Node>> items;

  Node* put(std::string_view name, std::unique_ptr<Node> n) {
    Node* raw = n.get();
    if (kind == Kind::List) {
      items.push_back(std::move(n));
      return raw;
    }
    const auto [it, fresh] = index.try_emplace(std::string(name), members.size());
    if (fresh) {
      members.emplace_back(std::string(name), std::move(n));
    } else {
      members[it->second].second = std::move(n);
    }
    return raw;
  }

  // Removes member `name`, if present; later members keep their order.
  void drop(std::string_view name) {
    const auto it = index.find(std::string(name));
    if (it == index.end()) return;
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(it->second));
    index.clear();
    for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
  }

  void show(std::string& out) const {
    switch (kind) {
      case Kind::Leaf: out += leaf; return;
      case Kind::List:
        out += '[';
        for (const auto& i : items) {
          if (i) i->show(out);
          out += ',';
        }
        out += ']';
        return;
      case Kind::Dict:
        out += '{';
        for (const auto& [k, v] : members) {
          out += k;
          out += ':';
          v->show(out);
          out += ',';
        }
        out += '}';
        return;
    }
  }
  std::string show() const {
    std::string out;
    show(out);
    return out;
  }
};

inline std::unique_ptr<Node> make_node(Node::Kind kind, std::string text = {}) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  n->leaf = std::move(text);
  return n;
}

inline std::string hex_of(ByteView data) {
  std::string s;
  for (std::uint8_t b : data) s += hex_byte(b);
  return s;
}

inline std::string time_text(std::uint32_t s, std::uint32_t ns) { return cat("time ", s, " ", ns); }
inline std::string numeric_text(NumericKind kind, ByteView data) {
  return cat("array ", static_cast<int>(kind), " ", hex_of(data));
}

// The walker's events into a tree, placed by name.
class TreeSink final : public DecodeSink {
 public:
  explicit TreeSink(const FieldSelection* selection) : selection_(selection) {
    stack_.push_back(&root);
  }
  // Adds the root's members to `into` (a plan's root, say) instead of `root`.
  TreeSink(const FieldSelection* selection, Node& into) : selection_(selection) {
    stack_.push_back(&into);
  }
  Node root{Node::Kind::Dict};

  bool projecting() override { return selection_ != nullptr; }
  bool wants_field(std::string_view path) override {
    return selection_ == nullptr || selection_->wants(path);
  }
  void scalar(std::string_view, std::string_view name, ScalarValue v) override {
    put(name, make_node(Node::Kind::Leaf, to_string(v)));
  }
  void time(std::string_view, std::string_view name, std::uint32_t s, std::uint32_t ns) override {
    put(name, make_node(Node::Kind::Leaf, time_text(s, ns)));
  }
  void string(std::string_view, std::string_view name, std::string_view text) override {
    put(name, make_node(Node::Kind::Leaf, cat("str ", text)));
  }
  void bytes(std::string_view, std::string_view name, ByteView data) override {
    put(name, make_node(Node::Kind::Leaf, cat("bytes ", hex_of(data))));
  }
  void numeric_array(std::string_view, std::string_view name, NumericKind kind,
                     ByteView data) override {
    put(name, make_node(Node::Kind::Leaf, numeric_text(kind, data)));
  }
  void begin_struct(std::string_view name) override {
    stack_.push_back(put(name, make_node(Node::Kind::Dict)));
  }
  void end_struct() override { stack_.pop_back(); }
  void begin_seq(std::string_view name, std::uint64_t) override {
    stack_.push_back(put(name, make_node(Node::Kind::List)));
  }
  void end_seq() override { stack_.pop_back(); }

 private:
  Node* put(std::string_view name, std::unique_ptr<Node> n) {
    return stack_.back()->put(name, std::move(n));
  }
  const FieldSelection* selection_;
  std::vector<Node*> stack_;
};

// A plan builder making the same tree; members come keyed by field id. What
// a plan must never do (place an unknown member, an item past its list, open
// a list larger than `max_list`) goes to `violation` when one is given.
class TreeBuilder {
 public:
  using Obj = Node*;
  struct Member {
    Node* dict;
    std::uint32_t key;
  };
  struct Item {
    Node* list;
    std::size_t index;
  };

  explicit TreeBuilder(const Schema& schema) {
    for (const StructLayout& s : schema.structs) {
      for (const FieldLayout& f : s.fields) names_.push_back(f.name);
    }
  }

  void (*violation)(const char* what) = nullptr;
  std::uint64_t max_list = UINT64_MAX;
  std::unique_ptr<Node> root;

  template <class P>
  bool f64(const P& at, double v) { return put(at, ScalarValue::from_float(v)); }
  template <class P>
  bool i64(const P& at, std::int64_t v) { return put(at, ScalarValue::from_int(v)); }
  template <class P>
  bool u64(const P& at, std::uint64_t v) { return put(at, ScalarValue::from_uint(v)); }
  template <class P>
  bool boolean(const P& at, bool v) { return put(at, ScalarValue::from_bool(v)); }
  template <class P>
  bool time(const P& at, std::uint32_t s, std::uint32_t ns) {
    return leaf(at, time_text(s, ns));
  }
  template <class P>
  bool text(const P& at, std::string_view t) { return leaf(at, cat("str ", t)); }
  template <class P>
  bool bytes(const P& at, ByteView d) { return leaf(at, cat("bytes ", hex_of(d))); }
  template <class P>
  bool numeric(const P& at, NumericKind k, ByteView d) { return leaf(at, numeric_text(k, d)); }

  // The message's own dict, made when the plan starts to run.
  Node* open_root(std::uint32_t) {
    root = make_node(Node::Kind::Dict);
    return root.get();
  }
  template <class P>
  Node* open_struct(const P& at, std::uint32_t) { return place(at, make_node(Node::Kind::Dict)); }
  template <class P>
  Node* open_list(const P& at, std::uint64_t count) {
    // A plan announces only counts it has checked against the payload.
    check(count <= max_list, "a plan opens a list the payload cannot back");
    Node* l = place(at, make_node(Node::Kind::List));
    l->items.resize(count);
    return l;
  }

 private:
  void check(bool ok, const char* what) const {
    if (!ok && violation != nullptr) violation(what);
  }
  template <class P>
  bool put(const P& at, ScalarValue v) { return leaf(at, to_string(v)); }
  template <class P>
  bool leaf(const P& at, std::string text) {
    return place(at, make_node(Node::Kind::Leaf, std::move(text))) != nullptr;
  }
  Node* place(const Member& m, std::unique_ptr<Node> n) {
    check(m.key < names_.size(), "a plan places a member with an unknown field id");
    return m.dict->put(names_[m.key], std::move(n));
  }
  Node* place(const Item& i, std::unique_ptr<Node> n) {
    check(i.index < i.list->items.size(), "a plan places an item past its list");
    Node* raw = n.get();
    i.list->items[i.index] = std::move(n);
    return raw;
  }
  std::vector<std::string> names_;
};

// A decoded value as text, or the error that ended the decode.
struct TreeOutcome {
  bool ok = false;
  std::string value;  // the tree, or the error
};

// A host of decode_planned that builds test trees and counts how the walker
// was asked to go on.
struct TreeHost {
  using Builder = TreeBuilder;

  TreeHost(const Schema& schema, const FieldSelection* selection)
      : schema(schema), builder(schema), selection(selection) {}

  Builder& plan_builder() { return builder; }
  Node*& plan_root() { return root; }

  template <class Walk>
  Result<void> walk(const ResumePoint* resume, Walk&& walk) {
    if (resume == nullptr) {
      restarted = true;
      TreeSink sink(selection, fresh);
      return walk(sink);
    }
    ++resumed;
    if (resume->member > 0) ++resumed_inside;
    // What the plan put there for the members from the walker's first on.
    const StructLayout& top = schema.structs[schema.root];
    for (std::size_t i = resume->member; i < top.fields.size(); ++i) root->drop(top.fields[i].name);
    TreeSink sink(selection, *root);
    return walk(sink);
  }

  // The decoded value as text, or the error.
  TreeOutcome outcome(const Result<void>& done) const {
    if (!done) return {false, done.error().display()};
    return {true, restarted ? fresh.show() : root->show()};
  }

  const Schema& schema;
  TreeBuilder builder;
  const FieldSelection* selection;
  Node* root = nullptr;  // the plan's, owned by `builder`
  Node fresh{Node::Kind::Dict};
  bool restarted = false;
  std::size_t resumed = 0, resumed_inside = 0;
};

}  // namespace brindle::testing
