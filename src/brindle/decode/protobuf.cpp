#include "brindle/decode/protobuf.hpp"

#include "brindle/decode/protobuf_pool.hpp"
#include "brindle/decode/wire/protobuf_walk.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "brindle/log.hpp"
#include "brindle/text.hpp"

namespace brindle {

namespace pb = google::protobuf;

namespace {

constexpr std::string_view kLogTarget = "brindle::decode::protobuf";

// Messages nested more than this many levels below the top are not read, so
// a stored path has at most eight segments.
constexpr int kMaxFlattenDepth = 7;

// The paths a type flattens to depend on the schema alone (unset fields read
// as defaults), and a hostile schema can make them exponential: ten fields of
// the message's own type give 10^7 paths at depth 7. Types beyond this many
// leaves are refused by `decode` rather than exhausting memory.
constexpr std::uint64_t kMaxLeaves = std::uint64_t{1} << 20;

// The first block of the arena a payload is parsed into, on the stack.
constexpr std::size_t kArenaBlock = 4096;

// Said when a failure escaping libprotobuf carries no message of its own.
constexpr std::string_view kNoDetails = "no further details were given";

// Keeps the pool builder's complaints instead of letting libprotobuf print
// them. Only touched while the decoder is being built (every file is built
// eagerly), never by `decode`.
class CollectingErrors final : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name,
                const pb::Message*, ErrorLocation, const std::string& message) override {
    // "file: element: message", leaving out an empty part and an element
    // that only repeats the file's name.
    if (!text_.empty()) text_ += "; ";
    if (!filename.empty()) {
      text_ += filename;
      text_ += ": ";
    }
    if (!element_name.empty() && element_name != filename) {
      text_ += element_name;
      text_ += ": ";
    }
    text_ += message;
  }
  void AddWarning(const std::string&, const std::string&, const pb::Message*, ErrorLocation,
                  const std::string&) override {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string_view what_of(const std::exception& e) {
  std::string_view what = e.what() != nullptr ? e.what() : "";
  return what.empty() ? kNoDetails : what;
}

// Every message type of `type` and below, parents before their nested types.
void list_message_types(const pb::Descriptor* type, std::string& out) {
  if (out.size() > 1) out += ", ";
  out += '"';
  out += type->full_name();
  out += '"';
  for (int i = 0; i < type->nested_type_count(); ++i) list_message_types(type->nested_type(i), out);
}

bool is_flattened_scalar(const pb::FieldDescriptor* field) {
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
    case pb::FieldDescriptor::CPPTYPE_ENUM:
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: return false;
    default: return true;
  }
}

// Number of values `flatten` stores for `type` at `depth`, saturating just
// above kMaxLeaves. Memoised per (type, depth), so it is linear in the schema.
std::uint64_t count_leaves(const pb::Descriptor* type, int depth,
                           std::map<std::pair<const pb::Descriptor*, int>, std::uint64_t>& memo) {
  if (depth > kMaxFlattenDepth) return 0;
  auto [it, fresh] = memo.try_emplace({type, depth}, 0);
  if (!fresh) return it->second;
  std::uint64_t total = 0;
  for (int i = 0; i < type->field_count() && total <= kMaxLeaves; ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    if (field->is_repeated()) continue;
    if (is_flattened_scalar(field)) {
      total += 1;
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      total += count_leaves(field->message_type(), depth + 1, memo);
    }
  }
  total = std::min(total, kMaxLeaves + 1);
  it->second = total;
  return total;
}

void put(StatsMap& out, const std::string& path, ScalarValue value) {
  out.insert_or_assign(path, value);
}

// Stores every boolean and numeric field of `msg` under `path` (the caller's
// reusable buffer, restored on return). Unset fields read as their defaults,
// so an absent nested message still contributes its zeros.
void flatten(const pb::Message& msg, std::string& path, int depth, StatsMap& out) {
  if (depth > kMaxFlattenDepth) return;
  const pb::Descriptor* type = msg.GetDescriptor();
  const pb::Reflection* reflection = msg.GetReflection();
  const std::size_t mark = path.size();
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    // Lists and maps are not flattened.
    if (field->is_repeated()) continue;
    const auto cpp_type = field->cpp_type();
    if (cpp_type == pb::FieldDescriptor::CPPTYPE_STRING ||
        cpp_type == pb::FieldDescriptor::CPPTYPE_ENUM) {
      continue;
    }
    if (mark != 0) path += '.';
    path += field->name();
    switch (cpp_type) {
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        put(out, path, ScalarValue::from_bool(reflection->GetBool(msg, field)));
        break;
      case pb::FieldDescriptor::CPPTYPE_INT32:
        put(out, path, ScalarValue::from_int(reflection->GetInt32(msg, field)));
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        put(out, path, ScalarValue::from_int(reflection->GetInt64(msg, field)));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        put(out, path, ScalarValue::from_uint(reflection->GetUInt32(msg, field)));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        put(out, path, ScalarValue::from_uint(reflection->GetUInt64(msg, field)));
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        // Widening a float to double is exact: 0.1f stays 0.100000001490116...
        put(out, path, ScalarValue::from_float(reflection->GetFloat(msg, field)));
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        put(out, path, ScalarValue::from_float(reflection->GetDouble(msg, field)));
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth < kMaxFlattenDepth) flatten(reflection->GetMessage(msg, field), path, depth + 1, out);
        break;
      default:
        break;
    }
    path.resize(mark);
  }
}

}  // namespace

namespace {

// The order to build `files` in: every file after the files it imports.
// Fails on an import the set does not hold and on files importing one
// another in a circle. Iterative, so a long chain of imports cannot exhaust
// the stack.
std::expected<void, std::string> build_order(
    const std::vector<const pb::FileDescriptorProto*>& files,
    const std::unordered_map<std::string_view, std::size_t>& by_name,
    std::vector<std::size_t>& order) {
  enum class Mark : std::uint8_t { New, Open, Done };
  std::vector<Mark> mark(files.size(), Mark::New);
  struct Visit {
    std::size_t file;
    int next_import = 0;
  };
  std::vector<Visit> stack;
  order.reserve(files.size());
  for (std::size_t start = 0; start < files.size(); ++start) {
    if (mark[start] != Mark::New) continue;
    mark[start] = Mark::Open;
    stack.push_back({start});
    while (!stack.empty()) {
      Visit& top = stack.back();
      const pb::FileDescriptorProto& file = *files[top.file];
      if (top.next_import == file.dependency_size()) {
        mark[top.file] = Mark::Done;
        order.push_back(top.file);
        stack.pop_back();
        continue;
      }
      const std::string& imported = file.dependency(top.next_import++);
      const auto it = by_name.find(imported);
      if (it == by_name.end()) {
        return std::unexpected(cat("file \"", file.name(), "\" imports \"", imported,
                                   "\", which the FileDescriptorSet does not hold"));
      }
      switch (mark[it->second]) {
        case Mark::Done: break;
        case Mark::Open:
          return std::unexpected(cat("file \"", imported, "\" imports itself through \"",
                                     file.name(), "\" (files import one another in a circle)"));
        case Mark::New:
          mark[it->second] = Mark::Open;
          stack.push_back({it->second});  // `top` may dangle from here on
          break;
      }
    }
  }
  return {};
}

// libprotobuf checks the extension and reserved ranges of a message or enum
// pairwise, so a schema declaring many of them makes building take time
// quadratic in its size. Real schemas declare a handful.
constexpr int kMaxRanges = 1024;

template <class Type>
bool too_many_ranges(const Type& type);

template <>
bool too_many_ranges(const pb::EnumDescriptorProto& type) {
  return type.reserved_range_size() > kMaxRanges;
}

template <>
bool too_many_ranges(const pb::DescriptorProto& type) {
  if (type.extension_range_size() + type.reserved_range_size() > kMaxRanges) return true;
  for (const auto& nested : type.nested_type()) {
    if (too_many_ranges(nested)) return true;
  }
  for (const auto& e : type.enum_type()) {
    if (too_many_ranges(e)) return true;
  }
  return false;
}

Result<void> refuse_costly_ranges(const std::vector<const pb::FileDescriptorProto*>& files) {
  for (const pb::FileDescriptorProto* file : files) {
    bool costly = false;
    for (const auto& type : file->message_type()) costly = costly || too_many_ranges(type);
    for (const auto& e : file->enum_type()) costly = costly || too_many_ranges(e);
    if (costly) {
      return fail_decode(cat("Failed to build descriptor pool: file \"", file->name(),
                             "\" declares more than ", kMaxRanges,
                             " extension or reserved ranges in one type"));
    }
  }
  return {};
}

// Fills `resolved` from the schema and looks the type up. libprotobuf's own
// log output is silenced by the caller; what it says is returned instead.
Result<void> build(ProtobufDecoder::Resolved& resolved, ByteView schema_data,
                   std::string_view schema_name) {
  auto pool_error = [](std::string_view why) {
    return fail_decode(cat("Failed to build descriptor pool: ", why));
  };

  pb::FileDescriptorSet set;
  if (schema_data.size() > static_cast<std::size_t>(INT_MAX) ||
      !set.ParsePartialFromArray(schema_data.data(), static_cast<int>(schema_data.size()))) {
    return pool_error("the schema data is not a serialized FileDescriptorSet");
  }
  if (!set.IsInitialized()) {
    return pool_error(
        cat("the FileDescriptorSet lacks required fields: ", set.InitializationErrorString()));
  }

  // A file listed twice with the same contents is taken once.
  std::unordered_map<std::string_view, std::size_t> by_name;  // -> index into `files`
  std::vector<const pb::FileDescriptorProto*> files;
  for (const pb::FileDescriptorProto& file : set.file()) {
    const auto [it, fresh] = by_name.try_emplace(file.name(), files.size());
    if (!fresh) {
      if (files[it->second]->SerializeAsString() == file.SerializeAsString()) continue;
      return pool_error(cat("file \"", file.name(), "\" is listed twice with different contents"));
    }
    files.push_back(&file);
  }
  if (auto refused = refuse_costly_ranges(files); !refused) return refused;

  std::vector<std::size_t> order;
  if (auto ordered = build_order(files, by_name, order); !ordered) {
    return pool_error(ordered.error());
  }
  CollectingErrors errors;
  std::vector<const pb::FileDescriptor*> built;
  built.reserve(files.size());
  for (const std::size_t at : order) {
    const pb::FileDescriptor* descriptor =
        resolved.pool.BuildFileCollectingErrors(*files[at], &errors);
    if (descriptor == nullptr) {
      if (!errors.text().empty()) return pool_error(errors.text());
      return pool_error(cat("file \"", files[at]->name(), "\" could not be built"));
    }
    built.push_back(descriptor);
  }
  // The types are listed in the files' order in the set, not build order.
  std::sort(built.begin(), built.end(), [&](const pb::FileDescriptor* a, const pb::FileDescriptor* b) {
    return by_name.at(a->name()) < by_name.at(b->name());
  });

  std::string normalised(schema_name);
  for (char& c : normalised) {
    if (c == '/') c = '.';
  }

  resolved.type = resolved.pool.FindMessageTypeByName(normalised);
  if (resolved.type == nullptr) {
    std::string available = "[";
    for (const pb::FileDescriptor* file : built) {
      for (int i = 0; i < file->message_type_count(); ++i) {
        list_message_types(file->message_type(i), available);
      }
    }
    available += ']';
    return fail_decode(cat("Message type '", schema_name, "' (normalised: '", normalised,
                           "') not found in FileDescriptorSet. Available: ", available));
  }
  resolved.prototype = resolved.factory.GetPrototype(resolved.type);
  if (resolved.prototype == nullptr) {
    return pool_error(cat("no message prototype for '", resolved.type->full_name(), "'"));
  }
  std::map<std::pair<const pb::Descriptor*, int>, std::uint64_t> memo;
  resolved.leaves = count_leaves(resolved.type, 0, memo);
  return {};
}

}  // namespace

Result<std::shared_ptr<const ProtobufDecoder::Resolved>> ProtobufDecoder::resolve(
    ByteView schema_data, std::string_view schema_name) {
  auto failed_abruptly = [&](std::string_view what) {
    return fail_decode(cat("the Protocol Buffers library failed while building the descriptor "
                           "pool for schema '",
                           schema_name, "': ", what));
  };
  try {
    pb::LogSilencer quiet;
    auto resolved = std::make_shared<Resolved>();
    if (auto built = build(*resolved, schema_data, schema_name); !built) {
      return fail(std::move(built.error()));
    }
    if (log::log_enabled(kLogTarget, log::Level::Debug)) {
      log::emit(kLogTarget, log::Level::Debug,
                cat("Protobuf decoder: schema '", schema_name, "' resolved to '",
                    resolved->type->full_name(), "' (", resolved->type->field_count(),
                    " fields)"));
    }
    return std::shared_ptr<const Resolved>(std::move(resolved));
  } catch (const std::exception& e) {
    return failed_abruptly(what_of(e));
  } catch (...) {
    return failed_abruptly(kNoDetails);
  }
}

Result<std::unique_ptr<Decoder>> ProtobufDecoder::create(ByteView schema_data,
                                                         std::string_view schema_name) {
  auto resolved = resolve(schema_data, schema_name);
  if (!resolved) return fail(std::move(resolved.error()));
  return std::make_unique<ProtobufDecoder>(std::move(*resolved));
}

std::string_view ProtobufDecoder::message_type() const { return resolved_->type->full_name(); }

namespace {

// Parses `payload` into `message` (a new message of the resolved type), or
// says why it cannot.
Result<void> parse_payload(const ProtobufDecoder::Resolved& resolved, ByteView payload,
                           pb::Message& message) {
  // The parser takes an int length; it also bounds nesting (groups and
  // messages alike) at its default recursion limit of 100, so a deeply
  // nested payload fails here instead of exhausting the stack.
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail_decode(cat("Protobuf decode error: a payload of ", payload.size(),
                           " bytes is larger than the parser accepts"));
  }
  if (!message.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return fail_decode(cat("Protobuf decode error: cannot parse ", payload.size(), " bytes as a '",
                           resolved.type->full_name(),
                           "' message (malformed or truncated, or nested too deeply)"));
  }
  return {};
}

DecodeError failed_while_decoding(std::string_view what) {
  return DecodeError::decode(
      cat("the Protocol Buffers library failed while decoding the payload: ", what));
}

}  // namespace

Result<StatsMap> ProtobufDecoder::decode(ByteView payload) const {
  try {
    pb::LogSilencer quiet;
    if (resolved_->leaves > kMaxLeaves) {
      return fail_decode(cat("Message type '", resolved_->type->full_name(),
                             "' flattens to more than ", kMaxLeaves,
                             " values; payloads of this type are not decoded"));
    }
    std::unique_ptr<pb::Message> message(resolved_->prototype->New());
    if (auto parsed = parse_payload(*resolved_, payload, *message); !parsed) {
      return fail(std::move(parsed.error()));
    }
    StatsMap out;
    std::string path;
    flatten(*message, path, 0, out);
    return out;
  } catch (const std::exception& e) {
    return fail(failed_while_decoding(what_of(e)));
  } catch (...) {
    return fail(failed_while_decoding(kNoDetails));
  }
}

// ------------------------------------------------------------ events

ProtobufEventDecoder::ProtobufEventDecoder(std::shared_ptr<const ProtobufDecoder::Resolved> resolved,
                                           std::shared_ptr<const ProtobufLayout> layout)
    : resolved_(resolved), stats_(std::move(resolved)), layout_(std::move(layout)) {}

Result<std::unique_ptr<ProtobufEventDecoder>> ProtobufEventDecoder::create(
    ByteView schema_data, std::string_view schema_name) {
  auto resolved = ProtobufDecoder::resolve(schema_data, schema_name);
  if (!resolved) return fail(std::move(resolved.error()));
  try {
    auto layout = std::make_shared<const ProtobufLayout>(compile_protobuf((*resolved)->type));
    return std::make_unique<ProtobufEventDecoder>(std::move(*resolved), std::move(layout));
  } catch (const std::bad_alloc&) {
    return fail_decode(cat("out of memory compiling the message type of schema '", schema_name, "'"));
  }
}

Result<void> ProtobufEventDecoder::decode_into(ByteView payload, DecodeSink& sink) const {
  try {
    pb::LogSilencer quiet;
    // PERF NOTE: the message lives on an arena whose first block is on the
    // stack, so parsing a small message allocates nothing, and a large one
    // a few growing blocks rather than one allocation per field; the whole
    // message goes at once when the arena does.
    alignas(std::max_align_t) char first_block[kArenaBlock];
    pb::ArenaOptions options;
    options.initial_block = first_block;
    options.initial_block_size = sizeof first_block;
    pb::Arena arena(options);
    pb::Message* message = resolved_->prototype->New(&arena);
    if (auto parsed = parse_payload(*resolved_, payload, *message); !parsed) {
      return fail(std::move(parsed.error()));
    }
    return walk_protobuf(*layout_, *message, payload.size(), sink);
  } catch (const std::exception& e) {
    return fail(failed_while_decoding(what_of(e)));
  } catch (...) {
    return fail(failed_while_decoding(kNoDetails));
  }
}

}  // namespace brindle
