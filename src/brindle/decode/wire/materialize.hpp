// Field selection for partial decoding: the requested dotted paths as a
// prefix tree, asked by the walkers (through the sink) whether a member is to
// be delivered or descended into.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle {

class FieldSelection {
 public:
  // A fresh root: no children, nothing wanted.
  FieldSelection() = default;
  // The tree of `paths`. An empty path selects everything; a segment
  // "nanosec" is stored as "nsec", the spelling paths use. Never fails.
  explicit FieldSelection(std::span<const std::string> paths);
  explicit FieldSelection(std::span<const std::string_view> paths);

  // Whether the member at `path` (as built by join_path) is wanted: true when
  // an ancestor was requested whole or when the path leads towards a
  // requested member; segments compare byte for byte.
  bool wants(std::string_view path) const;

  bool terminal() const { return terminal_; }
  const FieldSelection* child(std::string_view segment) const;

 private:
  void add(std::string_view path);

  // Few children per node: a linear scan beats a map here.
  std::vector<std::pair<std::string, FieldSelection>> children_;
  bool terminal_ = false;
};

}  // namespace brindle
