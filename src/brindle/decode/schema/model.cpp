#include "brindle/decode/schema/model.hpp"

#include <charconv>

#include "brindle/text.hpp"

namespace brindle {

void number_fields(Schema& schema) {
  std::uint32_t next = 0;
  for (StructLayout& s : schema.structs) {
    s.first_field = next;
    next += static_cast<std::uint32_t>(s.fields.size());
  }
  schema.field_count = next;
}

std::string join_path(std::string_view prefix, std::string_view name) {
  std::string out;
  out.reserve(prefix.size() + name.size() + 1);
  out.append(prefix);
  if (!out.empty()) out.push_back('.');
  out.append(path_segment(name));
  return out;
}

std::string to_string(const ScalarValue& value) {
  switch (value.kind) {
    case ScalarValue::Kind::Float: {
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.f);
      return "Float " + std::string(buf, end);
    }
    case ScalarValue::Kind::Int: return cat("Int ", value.i);
    case ScalarValue::Kind::UInt: return cat("UInt ", value.u);
    case ScalarValue::Kind::Bool: return value.b ? "Bool true" : "Bool false";
  }
  return "?";
}

}  // namespace brindle
