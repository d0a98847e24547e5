// Field selection for partial decoding: the requested dotted paths as a
// prefix tree, asked by the walkers (through the sink) whether a member is to
// be delivered or descended into.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brindle {

class FieldSelection {
 public:
  // A fresh root: no children, nothing wanted.
  FieldSelection();
  // The tree of `paths`. An empty path selects everything; a segment
  // "nanosec" is stored as "nsec", the spelling paths use. Never fails.
  explicit FieldSelection(std::span<const std::string> paths);
  explicit FieldSelection(std::span<const std::string_view> paths);

  // Whether the member at `path` (as built by join_path) is wanted: true when
  // an ancestor was requested whole or when the path leads towards a
  // requested member; segments compare byte for byte.
  bool wants(std::string_view path) const;

  // The tree node by node, for decode plans that resolve a selection against
  // a schema once instead of asking `wants` for every member. Node 0 is the
  // root; `child` compares the segment byte for byte, as `wants` does.
  using NodeId = std::uint32_t;
  bool terminal(NodeId node) const { return nodes_[node].terminal; }
  bool has_children(NodeId node) const { return nodes_[node].has_children; }
  std::optional<NodeId> child(NodeId node, std::string_view segment) const {
    const auto it = edges_.find(EdgeKey{node, segment});
    if (it == edges_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The tree is flat: nodes by number (the root is 0) and one hash table of
  // edges (parent, segment) -> child, so that building and asking cost the
  // length of the paths whatever the number of siblings.
  struct Node {
    bool terminal = false;
    bool has_children = false;
  };
  struct EdgeKey {
    std::uint32_t parent;
    std::string_view segment;
  };
  struct Edge {
    std::uint32_t parent;
    std::string segment;
  };
  struct EdgeHash {
    using is_transparent = void;
    std::size_t operator()(const EdgeKey& k) const;
    std::size_t operator()(const Edge& e) const { return (*this)(EdgeKey{e.parent, e.segment}); }
  };
  struct EdgeEq {
    using is_transparent = void;
    static EdgeKey key(const EdgeKey& k) { return k; }
    static EdgeKey key(const Edge& e) { return {e.parent, e.segment}; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const EdgeKey x = key(a), y = key(b);
      return x.parent == y.parent && x.segment == y.segment;
    }
  };

  void add(std::string_view path);

  std::vector<Node> nodes_;
  std::unordered_map<Edge, std::uint32_t, EdgeHash, EdgeEq> edges_;
};

}  // namespace brindle
