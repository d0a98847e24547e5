#include "brindle/decode/schema/idl/prepare.hpp"

#include "brindle/decode/schema/idl/scan.hpp"

namespace brindle::idl {

// ---------------------------------------------------------------- value tables

void EnumValueTable::set(std::uint64_t value, std::string name) {
  named_[value] = std::move(name);
  if (value + 1 > size_) size_ = value + 1;
  index_built_ = false;
}

std::string_view EnumValueTable::at(std::uint64_t value) const {
  const auto it = named_.find(value);
  return it == named_.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::uint64_t> EnumValueTable::index_of(std::string_view name) const {
  if (!index_built_) {
    first_index_.clear();
    for (const auto& [value, entry] : named_) first_index_.try_emplace(entry, value);
    // The first value no enumerator has is the first empty entry (names are
    // never empty).
    first_empty_ = 0;
    for (const auto& [value, _] : named_) {
      if (value != first_empty_) break;
      ++first_empty_;
    }
    index_built_ = true;
  }
  if (name.empty()) {
    return first_empty_ < size_ ? std::optional<std::uint64_t>(first_empty_) : std::nullopt;
  }
  const auto it = first_index_.find(std::string(name));
  return it == first_index_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

std::vector<std::string> EnumValueTable::dense() const {
  std::vector<std::string> out(size_);
  for (const auto& [value, entry] : named_) out[value] = entry;
  return out;
}

// ---------------------------------------------------------------- the passes

std::string filter_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) {
      end = text.size();
    } else if (end > start && text[end - 1] == '\r') {
      --end;  // the carriage return belongs to the line ending
    }
    const std::string_view line = text.substr(start, end - start);
    start = next;

    const std::string_view t = trim(line);
    const bool preprocessor = t.starts_with('#');
    const bool separator = t.size() >= 3 && t.find_first_not_of('=') == std::string_view::npos;
    const bool header = t.size() >= 4 && t.starts_with("IDL:");
    if (preprocessor || separator || header) continue;
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

std::string blank_comments_and_strings(std::string_view text) {
  enum class State { Code, LineComment, BlockComment, String };
  std::string out;
  out.reserve(text.size());
  State state = State::Code;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    const bool pair = i + 1 < n;
    switch (state) {
      case State::Code:
        if (c == '/' && pair && text[i + 1] == '/') {
          state = State::LineComment;
          ++i;
        } else if (c == '/' && pair && text[i + 1] == '*') {
          state = State::BlockComment;
          ++i;
        } else {
          out.push_back(c);
          if (c == '"') state = State::String;
        }
        break;
      case State::LineComment:
        if (c == '\n') {
          out.push_back(c);
          state = State::Code;
        }
        break;
      case State::BlockComment:
        if (c == '*' && pair && text[i + 1] == '/') {
          state = State::Code;
          ++i;
        } else if (c == '\n') {
          out.push_back(c);
        }
        break;
      case State::String:
        if (c == '"') {
          out.push_back(c);
          state = State::Code;
        } else if (c == '\\' && pair) {
          out.append("  ");
          ++i;
        } else {
          out.push_back(' ');
        }
        break;
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned_radix(std::string_view text) {
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) text.remove_prefix(2);
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const unsigned digit = digit_value(c);
    if (digit >= base) return std::nullopt;
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

namespace {

// The table of one enumeration block ("{" through "}"), or none when its
// values cannot be read or are too large.
std::optional<EnumValueTable> read_value_table(std::string_view block) {
  std::string_view body = trim(block);
  while (body.starts_with('{')) body.remove_prefix(1);
  while (body.ends_with('}')) body.remove_suffix(1);

  // Items are separated by commas outside (), <> and [].
  std::vector<std::string_view> items;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '(' || c == '<' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '>' || c == ']') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      items.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(body.substr(start));

  std::vector<std::pair<std::uint64_t, std::string_view>> recorded;
  std::uint64_t counter = 0;
  for (const std::string_view item : items) {
    const std::string_view name = last_ident_run(item);
    if (name.empty()) continue;
    std::uint64_t value = counter;
    if (const std::size_t at = item.find("@value"); at != std::string_view::npos) {
      const std::size_t open = item.find('(', at + 6);
      const std::size_t close =
          open == std::string_view::npos ? open : item.find(')', open + 1);
      if (close != std::string_view::npos) {
        const std::optional<std::uint64_t> v =
            parse_unsigned_radix(trim(item.substr(open + 1, close - open - 1)));
        if (!v) return std::nullopt;
        value = *v;
      }
    }
    recorded.emplace_back(value, name);
    if (value == UINT64_MAX) return std::nullopt;  // no next value
    counter = value + 1;
  }
  if (recorded.empty()) return std::nullopt;
  for (const auto& [value, _] : recorded) {
    if (value > kMaxEnumTableValue) return std::nullopt;
  }
  EnumValueTable table;
  for (const auto& [value, name] : recorded) table.set(value, std::string(name));
  return table;
}

}  // namespace

EnumValueTables collect_enum_value_tables(std::string_view text) {
  EnumValueTables tables;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find("enum", pos);
    if (at == std::string_view::npos) break;
    if (!keyword_at(text, at, "enum")) {
      pos = at + 4;
      continue;
    }
    const std::string_view name = ident_run_at(text, skip_blanks(text, at + 4));
    const std::size_t after_name = skip_blanks(text, at + 4) + name.size();
    const std::size_t open = text.find('{', after_name);
    if (open == std::string_view::npos) break;
    const std::size_t close = match_bracket(text, open, '{', '}');
    const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
    const std::string_view block = text.substr(open, end - open);
    if (block.find("@value") != std::string_view::npos) {
      tables[std::string(name)] = read_value_table(block);
    }
    pos = end;
  }
  return tables;
}

std::string strip_value_annotations(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find("@value", pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    pos = at + 6;
    const std::string_view rest = text.substr(pos);
    const std::string_view trimmed = trim_start(rest);
    if (trimmed.starts_with('(')) {
      const std::size_t open = pos + (rest.size() - trimmed.size());
      const std::size_t close = text.find(')', open + 1);
      if (close != std::string_view::npos) pos = close + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::string rewrite_unsigned_short(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find("unsigned", pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    std::size_t p = at + 8;
    const bool starts_word = at == 0 || !is_ident_char(text[at - 1]);
    const std::size_t after_blanks = skip_blanks(text, p);
    const bool rewrite = starts_word && after_blanks > p &&
                         text.substr(after_blanks, 5) == "short" &&
                         (after_blanks + 5 == text.size() || !is_ident_char(text[after_blanks + 5]));
    if (rewrite) {
      out.append("uint16");
      p = after_blanks + 5;
    } else {
      out.append("unsigned");
    }
    pos = p;
  }
  out.append(text.substr(pos));
  return out;
}

std::string mark_wstring(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find("wstring", pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    pos = at + 7;
    if (!keyword_at(text, at, "wstring")) {
      out.append("wstring");
      continue;
    }
    out.append(kWStringMarker);
    const std::size_t next = skip_blanks(text, pos);
    if (next < text.size() && text[next] == '<') {
      const std::size_t close = text.find('>', next + 1);
      pos = close == std::string_view::npos ? text.size() : close + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

PreparedText prepare_idl_text(std::string_view text) {
  PreparedText prepared;
  std::string current = blank_comments_and_strings(filter_lines(text));
  UnionRewrite unions = rewrite_unions(current);
  prepared.union_specs = std::move(unions.specs);
  prepared.enum_value_tables = collect_enum_value_tables(unions.text);
  current = strip_value_annotations(unions.text);
  current = rewrite_unsigned_short(current);
  prepared.text = mark_wstring(current);
  return prepared;
}

}  // namespace brindle::idl
