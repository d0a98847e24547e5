/*
 * Builds and queries the FieldSelection prefix tree. add splits a dotted path at each '.',
 * normalises every segment with path_segment, follows or creates an edge per segment, and marks
 * the last node terminal. wants walks a query path the same way but without normalising. It stops
 * with true at any terminal ancestor, and with false at a childless node or a missing edge.
 */
#include "brindle/decode/wire/materialize.hpp"

#include "brindle/decode/schema/model.hpp"

#include <functional>

namespace brindle {

std::size_t FieldSelection::EdgeHash::operator()(const EdgeKey& k) const {
  // Edge and EdgeKey hash through the same function, so a string_view key finds an edge stored
  // with an owned string.
  return std::hash<std::string_view>{}(k.segment) ^
         (static_cast<std::size_t>(k.parent) * 0x9E3779B97F4A7C15ull);
}

// Node 0 is the root and exists from the start.
FieldSelection::FieldSelection() : nodes_(1) {}

FieldSelection::FieldSelection(std::span<const std::string> paths) : FieldSelection() {
  for (const std::string& path : paths) add(path);
}

FieldSelection::FieldSelection(std::span<const std::string_view> paths) : FieldSelection() {
  for (std::string_view path : paths) add(path);
}

void FieldSelection::add(std::string_view path) {
  if (path.empty()) {
    // Marking the root terminal makes wants return true for every path.
    nodes_[0].terminal = true;
    return;
  }
  std::uint32_t node = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    segment = path_segment(segment);
    const auto it = edges_.find(EdgeKey{node, segment});
    if (it != edges_.end()) {
      node = it->second;
    } else {
      const auto next = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      nodes_[node].has_children = true;
      edges_.emplace(Edge{node, std::string(segment)}, next);
      node = next;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  nodes_[node].terminal = true;
}

bool FieldSelection::wants(std::string_view path) const {
  std::uint32_t node = 0;
  std::size_t start = 0;
  while (true) {
    if (nodes_[node].terminal) return true;
    if (!nodes_[node].has_children) return false;
    const std::size_t dot = path.find('.', start);
    const std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const auto it = edges_.find(EdgeKey{node, segment});
    if (it == edges_.end()) return false;
    node = it->second;
    // Reaching the end of the query path without a terminal still returns true: with "a.b"
    // requested, "a" is wanted because it leads towards "a.b", while "a.c" fails at the missing
    // edge.
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace brindle
