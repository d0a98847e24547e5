#include "brindle/decode/schema/paths.hpp"

namespace brindle {

namespace {

bool same_member(std::string_view field, std::string_view segment) {
  // A path names a member by its segment, or by the key of its value (a
  // union's "discriminator"), or by its own name ("nanosec").
  return field == segment || path_segment(field) == segment || value_key(field) == segment;
}

}  // namespace

bool names_member(const Schema& schema, std::string_view path) {
  if (path.empty()) return true;
  if (schema.root >= schema.structs.size()) return false;
  const StructLayout* current = &schema.structs[schema.root];
  bool in_time = false;  // the previous segment named a time value
  // Each step goes one segment down, so the walk ends after as many steps
  // as the path has segments, whatever the schema (recursive ones included).
  while (!path.empty()) {
    const std::size_t dot = path.find('.');
    const std::string_view segment = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (in_time) {
      if (segment != "sec" && segment != "nanosec" && segment != "nsec") return false;
      return path.empty();
    }
    if (current == nullptr) return false;  // below a primitive
    const FieldLayout* found = nullptr;
    for (const FieldLayout& field : current->fields) {
      if (same_member(field.name, segment)) {
        found = &field;
        break;
      }
    }
    if (found == nullptr) return false;
    current = nullptr;
    if (found->elem.is_struct() && found->elem.index < schema.structs.size()) {
      current = &schema.structs[found->elem.index];
    } else if (found->elem.is_time()) {
      in_time = true;
    }
  }
  return true;
}

}  // namespace brindle
