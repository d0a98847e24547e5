/*
 * Compiles a JSON Schema into a Schema plus a parallel table of JsonOps telling a reader how to
 * take each member. Compiler::run builds a typed layout when the root is an object with
 * properties, otherwise a single String member "json". object() reserves a structure slot and an
 * ops row before recursing through member_op and element, so nested objects take later indices; it
 * fills both once its properties are read. compile_members runs last over the finished schema.
 * Schema text that fails to parse becomes a null value and takes the untyped path.
 */
#include "brindle/decode/schema/json_schema.hpp"

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "brindle/json_document.hpp"

namespace brindle {

namespace {

using Kind = JsonOp::Kind;
using Value = rapidjson::Value;

std::string_view text_of(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// The one type a schema names besides "null", or "" when it names none or
// several.
std::string_view single_type(const Value& schema) {
  // ["integer", "null"] gives "integer" and ["integer", "string"] gives "". A missing type with
  // properties gives "object"; non-string list entries are ignored.
  if (!schema.IsObject()) return {};
  const auto type = schema.FindMember("type");
  if (type == schema.MemberEnd()) {
    // Properties without a type still describe an object.
    return schema.HasMember("properties") ? "object" : std::string_view{};
  }
  if (type->value.IsString()) return text_of(type->value);
  if (!type->value.IsArray()) return {};
  std::string_view found;
  for (const Value& t : type->value.GetArray()) {
    if (!t.IsString() || text_of(t) == "null") continue;
    if (!found.empty()) return {};
    found = text_of(t);
  }
  return found;
}

const Value* properties_of(const Value& schema) {
  const auto p = schema.FindMember("properties");
  // An empty properties object counts as none, so an object schema with "properties": {} is taken
  // as text.
  if (p == schema.MemberEnd() || !p->value.IsObject() || p->value.MemberCount() == 0) return nullptr;
  return &p->value;
}

class Compiler {
 public:
  JsonLayout run(const Value& root) {
    if (single_type(root) == "object" && properties_of(root) != nullptr) {
      out_.typed = true;
      object(root, 0);
    } else {
      // The untyped layout: structure 0 holding the field "json" and one default op, whose kind is
      // Text.
      JsonOp op;
      FieldLayout field;
      field.name = "json";
      field.elem = ElemType::primitive(PrimKind::String);
      out_.schema.structs.emplace_back().fields.push_back(std::move(field));
      out_.ops.push_back({op});
    }
    compile_members(out_.schema);
    return std::move(out_);
  }

 private:
  // A structure of `schema`'s properties; returns its index.
  std::uint32_t object(const Value& schema, int depth) {
    // Fields and ops are gathered locally and stored at the end. The recursion in member_op
    // appends structures, which can reallocate out_.schema.structs, so only the index stays valid
    // across it.
    const auto index = static_cast<std::uint32_t>(out_.schema.structs.size());
    out_.schema.structs.emplace_back();
    out_.ops.emplace_back();
    std::vector<FieldLayout> fields;
    std::vector<JsonOp> ops;
    std::unordered_set<std::string_view> names;
    for (const auto& member : properties_of(schema)->GetObject()) {
      const std::string_view name = text_of(member.name);
      // The names are views into the rapidjson document, which outlives the whole compile.
      if (!names.insert(name).second) continue;  // a repeated key: the first one counts
      FieldLayout field;
      field.name = std::string(name);
      JsonOp op = member_op(member.value, depth, field);
      fields.push_back(std::move(field));
      ops.push_back(op);
    }
    out_.schema.structs[index].fields = std::move(fields);
    out_.ops[index] = std::move(ops);
    return index;
  }

  // What one value of `schema` is; Text for what it does not type.
  JsonOp element(const Value& schema, int depth, ElemType& elem) {
    JsonOp op;
    const std::string_view type = single_type(schema);
    if (type == "integer") {
      op.kind = Kind::Int;
      elem = ElemType::primitive(PrimKind::Int64);
    } else if (type == "number") {
      op.kind = Kind::Float;
      elem = ElemType::primitive(PrimKind::Float64);
    } else if (type == "boolean") {
      op.kind = Kind::Bool;
      elem = ElemType::primitive(PrimKind::Bool);
    } else if (type == "object" && properties_of(schema) != nullptr &&
               depth + 1 < kMaxJsonSchemaDepth) {
      op.kind = Kind::Object;
      op.target = object(schema, depth + 1);
      elem = ElemType::structure(op.target);
    } else {
      op.kind = type == "string" ? Kind::String : Kind::Text;
      elem = ElemType::primitive(PrimKind::String);
    }
    return op;
  }

  JsonOp member_op(const Value& schema, int depth, FieldLayout& field) {
    if (single_type(schema) == "array") {
      const auto items = schema.FindMember("items");
      // Arrays of arrays, and arrays of what is not described, are text.
      if (items != schema.MemberEnd() && items->value.IsObject() &&
          single_type(items->value) != "array") {
        JsonOp op = element(items->value, depth, field.elem);
        // Items that type to Text make the whole member text, rather than a sequence of texts.
        if (op.kind != Kind::Text) {
          op.array = true;
          field.shape = FieldShape::sequence();
          field.dims.push_back(ArrayDim::sequence());
          return op;
        }
      }
      field.elem = ElemType::primitive(PrimKind::String);
      return JsonOp{};
    }
    return element(schema, depth, field.elem);
  }

  JsonLayout out_;
};

}  // namespace

JsonLayout compile_json_schema(ByteView schema_data) {
  rapidjson::Document document;
  // A default-constructed rapidjson Value is null, which single_type answers with "", so run takes
  // the untyped path.
  const Value null_schema;
  const bool parsed = parse_json(as_text(schema_data), document, false).has_value();
  return Compiler().run(parsed ? static_cast<const Value&>(document) : null_schema);
}

}  // namespace brindle
