#include "brindle/decode/wire/materialize.hpp"

namespace brindle {

FieldSelection::FieldSelection(std::span<const std::string> paths) {
  for (const std::string& path : paths) add(path);
}

FieldSelection::FieldSelection(std::span<const std::string_view> paths) {
  for (std::string_view path : paths) add(path);
}

const FieldSelection* FieldSelection::child(std::string_view segment) const {
  for (const auto& [name, node] : children_) {
    if (name == segment) return &node;
  }
  return nullptr;
}

void FieldSelection::add(std::string_view path) {
  if (path.empty()) {
    terminal_ = true;
    return;
  }
  FieldSelection* node = this;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (segment == "nanosec") segment = "nsec";
    FieldSelection* next = nullptr;
    for (auto& [name, child] : node->children_) {
      if (name == segment) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) {
      node->children_.emplace_back(std::string(segment), FieldSelection());
      next = &node->children_.back().second;
    }
    node = next;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  node->terminal_ = true;
}

bool FieldSelection::wants(std::string_view path) const {
  const FieldSelection* node = this;
  std::size_t start = 0;
  while (true) {
    if (node->terminal_) return true;
    if (node->children_.empty()) return false;
    const std::size_t dot = path.find('.', start);
    const std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    node = node->child(segment);
    if (node == nullptr) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace brindle
