#include "brindle/decode/schema/ros_msg.hpp"

#include <array>
#include <unordered_map>
#include <utility>

#include "brindle/decode/schema/ros_meta.hpp"
#include "brindle/ros_types.hpp"
#include "brindle/text.hpp"

namespace brindle {

namespace {

using Lines = std::vector<std::string_view>;

std::optional<ElemType> builtin_type(std::string_view base, bool is_ros2) {
  struct Entry {
    std::string_view name;
    ElemType ros1;
    ElemType ros2;
  };
  static constexpr auto P = ElemType::primitive;
  // "byte" and "char" are the two names whose meaning changed between the
  // ROS generations: ROS 1 has a signed byte and an unsigned char.
  static constexpr std::array<Entry, 17> kTable{{
      {"bool", P(PrimKind::Bool), P(PrimKind::Bool)},
      {"int8", P(PrimKind::Int8), P(PrimKind::Int8)},
      {"uint8", P(PrimKind::UInt8), P(PrimKind::UInt8)},
      {"int16", P(PrimKind::Int16), P(PrimKind::Int16)},
      {"uint16", P(PrimKind::UInt16), P(PrimKind::UInt16)},
      {"int32", P(PrimKind::Int32), P(PrimKind::Int32)},
      {"uint32", P(PrimKind::UInt32), P(PrimKind::UInt32)},
      {"int64", P(PrimKind::Int64), P(PrimKind::Int64)},
      {"uint64", P(PrimKind::UInt64), P(PrimKind::UInt64)},
      {"float32", P(PrimKind::Float32), P(PrimKind::Float32)},
      {"float64", P(PrimKind::Float64), P(PrimKind::Float64)},
      {"string", P(PrimKind::String), P(PrimKind::String)},
      {"wstring", P(PrimKind::String), P(PrimKind::String)},
      {"byte", P(PrimKind::Int8), P(PrimKind::UInt8)},
      {"char", P(PrimKind::UInt8), P(PrimKind::Int8)},
      {"time", ElemType::time(), ElemType::time()},
      {"duration", ElemType::duration(), ElemType::duration()},
  }};
  for (const Entry& e : kTable) {
    if (e.name == base) return is_ros2 ? e.ros2 : e.ros1;
  }
  // A bounded string (string<=10) is on the wire exactly like a plain one; its
  // bound is not checked. Dropping the field instead would misalign every
  // member after it.
  for (const std::string_view prefix : {"string<=", "wstring<="}) {
    if (base.starts_with(prefix)) return P(PrimKind::String);
  }
  return std::nullopt;
}

std::string_view last_component(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// A section reached under a second spelling is normally built again as its
// own StructLayout. Those copies are what lets a small text expand into a
// large schema (one big section named through many spellings), so once the
// schema holds this many bytes, or this many bytes of declarations have been
// read to build sections (declarations of types that resolve to nothing make
// no schema bytes but still cost a read per copy), a further copy shares the
// first one's index instead; both decode the same way.
constexpr std::size_t kCopyBudget = std::size_t{16} << 20;

// Field documentation is informational; a field whose description and labels
// would push the schema past this many bytes of it gets none. Without a
// bound, fields sharing one name each copy the same large label table.
constexpr std::size_t kMetadataBudget = std::size_t{32} << 20;

struct Section {
  Lines lines;
};

// Working state of one parse: the types created so far and the name maps.
class Builder {
 public:
  explicit Builder(bool is_ros2) : is_ros2_(is_ros2) {}

  // Registers a named section (not the root) under its name and, when
  // different, its short name; a later section with the same key wins.
  void add_section(const std::string& name, Lines lines) {
    sections_store_.push_back(Section{std::move(lines)});
    const std::size_t at = sections_store_.size() - 1;
    sections_[name] = at;
    const std::string short_name = shorten_type_name(name);
    if (short_name != name) sections_[short_name] = at;
  }

  // Builds the root (index 0) and, through it, every type it reaches.
  std::vector<StructLayout> build(const Lines& root_lines) {
    for (const auto& [key, at] : sections_) by_last_[std::string(last_component(key))] = at;
    structs_.push_back(make_struct());
    resolve_fields(0, &root_lines);
    return std::move(structs_);
  }

 private:
  // What a section yields whatever spelling reaches it, worked out once per
  // section: a section reached under many spellings is built many times, and
  // redoing this (its documentation above all) per spelling would make the
  // parse quadratic in the text.
  struct SectionInfo {
    Lines declarations;  // lines with text before any "#"
    std::size_t declaration_bytes = 0;
    std::vector<ParsedField> meta;
    std::unordered_map<std::string_view, std::size_t> meta_by_name;  // later duplicate wins
  };

  // One section whose lines are being turned into fields. Nested types are
  // resolved with an explicit stack rather than by recursion, so that a long
  // chain of types nesting one another cannot exhaust the call stack; the
  // order of `structs` is the same pre-order recursion would give.
  struct Frame {
    std::size_t index;          // the StructLayout being filled
    const SectionInfo* section;
    std::size_t next = 0;       // into section->declarations
    std::vector<FieldLayout> fields;
    bool declares_fields = false;  // a line declared a field, resolved or not
  };

  static StructLayout make_struct() {
    StructLayout s;
    s.extensibility = Extensibility::Appendable;
    return s;
  }

  const SectionInfo& section_info(const Lines* lines) {
    const auto [it, fresh] = section_info_.try_emplace(lines);
    SectionInfo& info = it->second;
    if (!fresh) return info;
    std::string text;
    for (std::size_t i = 0; i < lines->size(); ++i) {
      const std::string_view line = (*lines)[i];
      if (i != 0) text.push_back('\n');
      text.append(line);
      if (!ros_text::trim(line.substr(0, line.find('#'))).empty()) {
        info.declarations.push_back(line);
        info.declaration_bytes += line.size();
      }
    }
    info.meta = parse_section(text, table_budget_);
    for (std::size_t i = 0; i < info.meta.size(); ++i) info.meta_by_name[info.meta[i].name] = i;
    return info;
  }

  Frame open_frame(std::size_t index, const Lines* lines) {
    const SectionInfo& info = section_info(lines);
    // Every build of a section reads its declarations again.
    built_bytes_ += info.declaration_bytes + 1;
    return Frame{index, &info};
  }

  void resolve_fields(std::size_t root, const Lines* root_lines) {
    std::vector<Frame> stack;
    stack.push_back(open_frame(root, root_lines));
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.section->declarations.size()) {
        // ROS 2 writes one byte for a type that declares no fields, so the
        // byte is on the wire and must be passed over for later members to
        // line up; ROS 1 writes nothing. A type whose declared fields all
        // failed to resolve did declare fields: it gets no byte.
        structs_[frame.index].placeholder_byte = is_ros2_ && !frame.declares_fields;
        structs_[frame.index].fields = std::move(frame.fields);
        stack.pop_back();
        continue;
      }
      const std::string_view line = frame.section->declarations[frame.next++];
      std::optional<std::pair<std::size_t, const Lines*>> nested;
      if (std::optional<FieldLayout> field = read_field(frame, line, nested)) {
        frame.fields.push_back(std::move(*field));
      }
      // `frame` may dangle once the stack grows; it is not used below.
      if (nested) stack.push_back(open_frame(nested->first, nested->second));
    }
  }

  // The field a line declares, or nothing for comments, constants, short
  // lines and types that resolve to nothing. When the field's type is a
  // section not built yet, its slot is reserved now and `nested` names the
  // section to build next.
  std::optional<FieldLayout> read_field(Frame& frame, std::string_view line,
                                        std::optional<std::pair<std::size_t, const Lines*>>& nested) {
    const std::string_view decl = ros_text::trim(line.substr(0, line.find('#')));
    if (decl.empty()) return std::nullopt;
    const std::vector<std::string_view> tokens = ros_text::split_whitespace(decl);
    if (tokens.size() < 2) return std::nullopt;
    // A constant (X=1, X= 1, X =1, X = 1) has its "=" in the name token or
    // starting the token after it. A default value may hold "=" anywhere
    // (a URL's query, an expression) and is still a field's.
    if (tokens[1].find('=') != std::string_view::npos ||
        (tokens.size() > 2 && tokens[2].starts_with('='))) {
      return std::nullopt;
    }
    const std::string_view type = tokens[0];
    const std::string_view name = tokens[1];
    frame.declares_fields = true;

    FieldLayout field;
    std::string_view base = type;
    if (const std::size_t open = type.find('['); open != std::string_view::npos) {
      base = type.substr(0, open);
      const std::size_t close = type.find(']');
      std::optional<std::uint64_t> count;
      // A "]" before the "[" is malformed; such a field reads as a sequence.
      if (close == std::string_view::npos || close > open) {
        const std::size_t end = close == std::string_view::npos ? type.size() : close;
        count = ros_text::parse_unsigned(type.substr(open + 1, end - open - 1));
      }
      if (count) {
        field.shape = FieldShape::fixed(*count);
        field.dims.push_back(ArrayDim::fixed(*count));
      } else {
        field.shape = FieldShape::sequence();
        field.dims.push_back(ArrayDim::sequence());
      }
    }

    if (std::optional<ElemType> builtin = builtin_type(base, is_ros2_)) {
      field.elem = *builtin;
    } else if (std::optional<std::size_t> index = resolve_nested(base, nested)) {
      field.elem = ElemType::structure(*index);
    } else {
      return std::nullopt;
    }

    field.name = std::string(name);
    field.type_name = std::string(type);
    schema_bytes_ += sizeof(FieldLayout) + field.name.size() + field.type_name.size();
    if (const auto it = frame.section->meta_by_name.find(name);
        it != frame.section->meta_by_name.end()) {
      attach_metadata(field, frame.section->meta[it->second]);
    }
    return field;
  }

  void attach_metadata(FieldLayout& field, const ParsedField& meta) {
    std::size_t cost = meta.description ? meta.description->size() : 0;
    for (const std::string& label : meta.labels) cost += sizeof(std::string) + label.size();
    if (cost > kMetadataBudget - metadata_bytes_) return;
    metadata_bytes_ += cost;
    schema_bytes_ += cost;
    field.description = meta.description;
    if (!meta.labels.empty()) field.labels = meta.labels;
  }

  // The index of the nested type `base` names: already built under this
  // spelling or its short form, else a section found by name or by last name
  // component, which gets a fresh slot registered before its own fields are
  // read (so a type containing itself finds that slot).
  std::optional<std::size_t> resolve_nested(
      std::string_view base, std::optional<std::pair<std::size_t, const Lines*>>& nested) {
    const std::string base_text(base);
    const std::string short_text = shorten_type_name(base);
    if (const auto it = resolved_.find(base_text); it != resolved_.end()) return it->second;
    if (const auto it = resolved_.find(short_text); it != resolved_.end()) return it->second;

    std::optional<std::size_t> section;
    if (const auto it = sections_.find(base_text); it != sections_.end()) {
      section = it->second;
    } else if (const auto it2 = sections_.find(short_text); it2 != sections_.end()) {
      section = it2->second;
    } else if (const auto it3 = by_last_.find(std::string(last_component(base)));
               it3 != by_last_.end()) {
      section = it3->second;
    }
    if (!section) return std::nullopt;

    std::size_t index;
    const auto first = first_index_.find(*section);
    if (first != first_index_.end() &&
        (schema_bytes_ >= kCopyBudget || built_bytes_ >= kCopyBudget)) {
      index = first->second;
    } else {
      index = structs_.size();
      structs_.push_back(make_struct());
      first_index_.try_emplace(*section, index);
      nested.emplace(index, &sections_store_[*section].lines);
    }
    resolved_.try_emplace(base_text, index);
    resolved_.try_emplace(short_text, index);
    return index;
  }

  bool is_ros2_;
  std::vector<StructLayout> structs_;
  std::vector<Section> sections_store_;
  std::unordered_map<std::string, std::size_t> sections_;  // name -> sections_store_ index
  std::unordered_map<std::string, std::size_t> by_last_;   // last name component -> section
  std::unordered_map<std::string, std::size_t> resolved_;  // type as written -> structs_ index
  std::unordered_map<std::size_t, std::size_t> first_index_;  // section -> first StructLayout
  std::uint64_t table_budget_ = kLabelTableBudget;
  std::size_t schema_bytes_ = 0;
  std::size_t built_bytes_ = 0;
  // Keyed by the section's lines, which stay put once parsing begins.
  std::unordered_map<const Lines*, SectionInfo> section_info_;
  std::size_t metadata_bytes_ = 0;
};

}  // namespace

Result<Schema> RosMsgParser::parse(ByteView schema_data, std::string_view) const {
  const std::string_view text = as_text(schema_data);
  if (std::optional<std::string> bad = utf8_error(text)) {
    return fail_decode(cat("ROS schema not UTF-8: ", *bad));
  }

  // Split into sections: a line starting with "====" closes the current one,
  // a "MSG: " line names it, everything else is one of its lines.
  Builder builder(is_ros2_);
  Lines root_lines;
  bool in_root = true;
  std::optional<std::string> name;
  Lines lines;
  const auto close_section = [&] {
    if (in_root) {
      root_lines = std::move(lines);
      in_root = false;
    } else if (name) {
      builder.add_section(*name, std::move(lines));
    }
    lines.clear();
    name.reset();
  };
  for (const std::string_view line : ros_text::split_lines(text)) {
    if (line.size() >= 4 && line.substr(0, 4) == "====") {
      close_section();
    } else if (line.size() >= 5 && line.substr(0, 5) == "MSG: ") {
      name = std::string(ros_text::trim(line.substr(5)));
    } else {
      lines.push_back(line);
    }
  }
  close_section();

  Schema schema;
  schema.structs = builder.build(root_lines);
  schema.root = 0;
  compile_members(schema);
  return schema;
}

}  // namespace brindle
