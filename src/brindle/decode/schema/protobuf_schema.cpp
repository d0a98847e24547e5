#include "brindle/decode/schema/protobuf_schema.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <unordered_map>
#include <utility>

namespace brindle {

namespace {

namespace pb = google::protobuf;
using Kind = ProtobufOp::Kind;

class Compiler {
 public:
  ProtobufLayout run(const pb::Descriptor* root) {
    index_of(root);
    // Types are compiled in the order they were first reached; compiling
    // one may reach more, which join the end of the queue.
    for (std::size_t next = 0; next < queue_.size(); ++next) compile(next);
    compile_members(out_.schema);
    return std::move(out_);
  }

 private:
  // The structure index of `type`, reserving its slot on first sight so
  // that a type reaching itself finds its own index.
  std::uint32_t index_of(const pb::Descriptor* type) {
    const auto [it, fresh] = seen_.try_emplace(type, static_cast<std::uint32_t>(queue_.size()));
    if (fresh) {
      queue_.push_back(type);
      out_.schema.structs.emplace_back();
      out_.ops.emplace_back();
    }
    return it->second;
  }

  static std::pair<Kind, ElemType> element(const pb::FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_BOOL: return {Kind::Bool, ElemType::primitive(PrimKind::Bool)};
      case pb::FieldDescriptor::CPPTYPE_INT32: return {Kind::Int32, ElemType::primitive(PrimKind::Int32)};
      case pb::FieldDescriptor::CPPTYPE_INT64: return {Kind::Int64, ElemType::primitive(PrimKind::Int64)};
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        return {Kind::UInt32, ElemType::primitive(PrimKind::UInt32)};
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        return {Kind::UInt64, ElemType::primitive(PrimKind::UInt64)};
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        return {Kind::Float, ElemType::primitive(PrimKind::Float32)};
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        return {Kind::Double, ElemType::primitive(PrimKind::Float64)};
      case pb::FieldDescriptor::CPPTYPE_ENUM: return {Kind::Enum, ElemType::primitive(PrimKind::Int32)};
      case pb::FieldDescriptor::CPPTYPE_STRING:
        if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
          return {Kind::Bytes, ElemType::primitive(PrimKind::UInt8)};
        }
        return {Kind::String, ElemType::primitive(PrimKind::String)};
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
    return {Kind::Message, ElemType::structure(0)};  // the index is filled in by the caller
  }

  void compile(std::size_t s) {
    const pb::Descriptor* type = queue_[s];
    std::vector<FieldLayout> fields;
    std::vector<ProtobufOp> ops;
    fields.reserve(static_cast<std::size_t>(type->field_count()));
    ops.reserve(static_cast<std::size_t>(type->field_count()));
    for (int i = 0; i < type->field_count(); ++i) {
      const pb::FieldDescriptor* f = type->field(i);
      auto [kind, elem] = element(f);
      ProtobufOp op;
      op.field = f;
      op.kind = kind;
      op.repeated = f->is_repeated();
      op.map = f->is_map();
      // A map entry always delivers its key and its value (the value's
      // default when the entry left it out): sinks pair them by position.
      op.presence = !op.repeated && f->has_presence() && !type->options().map_entry();
      if (kind == Kind::Message) {
        op.target = index_of(f->message_type());
        elem = ElemType::structure(op.target);
      }
      FieldLayout layout;
      layout.name = f->name();
      layout.type_name = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE
                             ? f->message_type()->full_name()
                         : f->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM
                             ? f->enum_type()->full_name()
                             : std::string(f->type_name());
      layout.elem = elem;
      if (op.map) {
        layout.shape = FieldShape::sequence();
        layout.dims.push_back(ArrayDim::mapping());
      } else if (op.repeated) {
        layout.shape = FieldShape::sequence();
        layout.dims.push_back(ArrayDim::sequence());
      }
      // bytes are a row of UInt8 inside whatever shape the field has.
      if (kind == Kind::Bytes) {
        layout.shape = FieldShape::sequence();
        layout.dims.push_back(ArrayDim::sequence());
      }
      fields.push_back(std::move(layout));
      ops.push_back(op);
    }
    // `index_of` may have grown the vectors: index them only now.
    out_.schema.structs[s].fields = std::move(fields);
    out_.schema.structs[s].map_entry = type->options().map_entry();
    out_.ops[s] = std::move(ops);
  }

  std::unordered_map<const pb::Descriptor*, std::uint32_t> seen_;
  std::vector<const pb::Descriptor*> queue_;
  ProtobufLayout out_;
};

}  // namespace

ProtobufLayout compile_protobuf(const pb::Descriptor* root) { return Compiler().run(root); }

}  // namespace brindle
