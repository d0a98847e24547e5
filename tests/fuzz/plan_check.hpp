// Decode plans (the compiled fast path of decode and decode_fields) against
// the walker they stand in for: a plan run either completes with the value
// the walker builds from the same payload, or stops and leaves the payload
// to the walker; it never completes where the walker fails.
#pragma once

#include <memory>
#include <unordered_map>

#include "brindle/decode/plan/plans.hpp"
#include "fuzz_common.hpp"

namespace brindle::fuzz {

// A decoded value as the Python builder shapes it: a structure's members by
// name in order (a later member of the same name replaces the value in its
// place), lists, and leaves as text.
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

// The walker's events into a tree.
class TreeSink final : public DecodeSink {
 public:
  explicit TreeSink(const FieldSelection* selection) : selection_(selection) {
    stack_.push_back(&root);
  }
  Node root{Node::Kind::Dict};

  bool projecting() override { return selection_ != nullptr; }
  bool wants_field(std::string_view path) override { return selection_->wants(path); }
  void scalar(std::string_view, std::string_view name, ScalarValue v) override {
    put(name, make_node(Node::Kind::Leaf, to_string(v)));
  }
  void time(std::string_view, std::string_view name, std::uint32_t s, std::uint32_t ns) override {
    put(name, make_node(Node::Kind::Leaf, cat("time ", s, " ", ns)));
  }
  void string(std::string_view, std::string_view name, std::string_view text) override {
    put(name, make_node(Node::Kind::Leaf, cat("str ", text)));
  }
  void bytes(std::string_view, std::string_view name, ByteView data) override {
    put(name, make_node(Node::Kind::Leaf, cat("bytes ", hex_of(data))));
  }
  void numeric_array(std::string_view, std::string_view name, NumericKind kind,
                     ByteView data) override {
    put(name, make_node(Node::Kind::Leaf, cat("array ", static_cast<int>(kind), " ", hex_of(data))));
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

// A plan builder making the same tree; members come keyed by field id.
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
    return place(at, make_node(Node::Kind::Leaf, cat("time ", s, " ", ns))) != nullptr;
  }
  template <class P>
  bool text(const P& at, std::string_view t) {
    return place(at, make_node(Node::Kind::Leaf, cat("str ", t))) != nullptr;
  }
  template <class P>
  bool bytes(const P& at, ByteView d) {
    return place(at, make_node(Node::Kind::Leaf, cat("bytes ", hex_of(d)))) != nullptr;
  }
  template <class P>
  bool numeric(const P& at, NumericKind k, ByteView d) {
    return place(at, make_node(Node::Kind::Leaf, cat("array ", static_cast<int>(k), " ", hex_of(d)))) !=
           nullptr;
  }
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
    FUZZ_CHECK(count <= payload_size + kEmptyElementMargin, "a plan opens a list the payload cannot back");
    Node* l = place(at, make_node(Node::Kind::List));
    l->items.resize(count);
    return l;
  }

  std::size_t payload_size = 0;
  std::unique_ptr<Node> root;

 private:
  template <class P>
  bool put(const P& at, ScalarValue v) {
    return place(at, make_node(Node::Kind::Leaf, to_string(v))) != nullptr;
  }
  Node* place(const Member& m, std::unique_ptr<Node> n) {
    FUZZ_CHECK(m.key < names_.size(), "a plan places a member with an unknown field id");
    return m.dict->put(names_[m.key], std::move(n));
  }
  Node* place(const Item& i, std::unique_ptr<Node> n) {
    FUZZ_CHECK(i.index < i.list->items.size(), "a plan places an item past its list");
    Node* raw = n.get();
    i.list->items[i.index] = std::move(n);
    return raw;
  }
  std::vector<std::string> names_;
};

// The decoder's plans, whole and narrowed to `selection`, against its walker.
inline void check_plans(const Decoder& decoder, const Schema& schema, ByteView payload,
                        const FieldSelection& selection) {
  const plan::DecodePlans plans = plan::DecodePlans::compile(decoder);
  if (plans.empty()) return;
  const plan::DecodePlans narrowed = plans.select(selection);
  for (const FieldSelection* sel : {static_cast<const FieldSelection*>(nullptr), &selection}) {
    const plan::DecodePlans& p = sel == nullptr ? plans : narrowed;
    TreeBuilder builder(schema);
    builder.payload_size = payload.size();
    Node* planned = nullptr;
    if (!p.run(payload, builder, planned)) continue;
    FUZZ_CHECK(planned != nullptr, "a plan completed without a root");
    TreeSink sink(sel);
    const Result<void> walked = decoder.decode_into(payload, sink);
    FUZZ_CHECK(walked.has_value(), "a plan completes where the walker fails",
               walked ? "" : walked.error().display());
    std::string want, got;
    sink.root.show(want);
    planned->show(got);
    if (want != got) violated("a plan builds another value than the walker", cat(" walker ", want, " plan ", got));
  }
}

}  // namespace brindle::fuzz
