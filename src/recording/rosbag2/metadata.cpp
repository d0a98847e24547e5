/*
 * Parses a bag's metadata.yaml with a small YAML reader of its own and takes from it what a bag
 * folder needs. parse_yaml checks the text's size and UTF-8, then a Parser walks it once, byte by
 * byte, building a tree of YamlNode maps, lists, scalars and nulls from indented blocks, flow
 * collections, and quoted or block scalars. Forms it does not read, such as anchors, tags, complex
 * keys or a second document, fail with a line number. parse_metadata then finds the
 * rosbag2_bagfile_information mapping, checks its version, count, storage and compression, and
 * collects the file names in the order listed.
 */
#include "recording/rosbag2/metadata.hpp"

#include <charconv>
#include <unordered_set>

#include "brindle/text.hpp"

namespace recording::rosbag2 {

using brindle::cat;

namespace {

// Bounds nesting. depth_ is counted in block, flow and the same-column list case of mapping, so
// deeply nested text fails instead of recursing without end.
constexpr int kMaxDepth = 64;

brindle::DecodeError bag_error(std::string text) {
  return {brindle::DecodeError::Kind::RosBag, std::move(text)};
}

// Writes code point c as 1 to 4 UTF-8 bytes, chosen by its range; for example 0xA0 gives C2 A0.
// Callers pass only values up to 0x10FFFF and no surrogates.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Every function below moves `pos_` forward or fails, and a block function
// returns positioned at the next line that holds content (or at the end),
// so the caller decides by that line's indentation where it belongs.
class Parser {
 public:
  // Holds a view, so the text must outlive the parser; parse_yaml uses the parser only within its
  // own call.
  explicit Parser(std::string_view s) : s_(s) {}

  // Blank and comment lines before any content are skipped, and an empty text gives a null node. A
  // '---' line may open the document if only blanks or a comment follow it. After the root, a
  // '...' at column 0 ends reading without looking further, while a '---' there means a second
  // document and fails.
  Result<YamlNode> document() {
    auto first = next_content();
    if (!first) return brindle::fail(first.error());
    if (eof_) return YamlNode{};
    if (rest_starts_with("---")) {
      pos_ += 3;
      skip_blanks();
      if (!at_line_end_or_comment()) return fail("text after the document marker '---' is not read");
      auto next = next_content();
      if (!next) return brindle::fail(next.error());
      if (eof_) return YamlNode{};
    }
    // With parent -1 every later line has a greater column, so a top-level plain scalar keeps
    // taking lines until the text ends.
    auto root = block(col(), -1);
    if (!root) return root;
    if (!eof_) {
      if (col() == 0 && rest_starts_with("...")) return root;
      if (col() == 0 && rest_starts_with("---")) return fail("a second document is not read");
      return fail("this line does not belong to the structure above it (check its indentation)");
    }
    return root;
  }

 private:
  // ------------------------------------------------------------ position

  bool at_end() const { return pos_ >= s_.size(); }
  // Takes LF or CRLF as a line break. A lone CR is not one, and next_content rejects it.
  bool at_newline() const {
    return pos_ < s_.size() && (s_[pos_] == '\n' || (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n'));
  }
  bool at_line_end() const { return at_end() || at_newline(); }
  // s_[pos_] is read only after at_line_end is false, so pos_ is in range there.
  bool at_line_end_or_comment() const { return at_line_end() || s_[pos_] == '#'; }
  // Counts bytes from the line's start, so a tab or a multi-byte character each counts by its
  // bytes.
  long col() const { return static_cast<long>(pos_ - line_start_); }
  // The word must be followed by a blank, a line break or the end of the text, so "---x" is no
  // marker but "--- # c" is.
  bool rest_starts_with(std::string_view w) const {
    if (s_.substr(pos_, w.size()) != w) return false;
    const std::size_t after = pos_ + w.size();
    return after >= s_.size() || s_[after] == ' ' || s_[after] == '\t' || s_[after] == '\n' || s_[after] == '\r';
  }
  bool at_document_marker() const { return col() == 0 && (rest_starts_with("---") || rest_starts_with("...")); }
  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // Call only at a line break. It steps over two bytes for CRLF and updates line_ and line_start_,
  // which col() and error messages rely on.
  void take_newline() {
    pos_ += s_[pos_] == '\r' ? 2 : 1;
    ++line_;
    line_start_ = pos_;
  }
  void skip_line() {
    while (!at_line_end()) ++pos_;
  }

  // T defaults to YamlNode, so the node-returning functions can call fail(...) bare. Every message
  // is prefixed "metadata.yaml: line N: ".
  template <class T = YamlNode>
  brindle::Result<T> fail(std::string_view why) const {
    return brindle::fail(bag_error(cat("metadata.yaml: line ", line_, ": ", why)));
  }

  // Moves to the first content of the next line that has any (past blank
  // and comment lines); sets eof_ when there is none.
  Result<void> next_content() {
    for (;;) {
      // Indentation is checked only at a line's start. Spaces are skipped, and a tab there is an
      // error unless the line then holds nothing but blanks or a comment.
      if (pos_ == line_start_) {
        while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '\t') {
          skip_blanks();
          if (!at_line_end_or_comment()) return fail<void>("a tab in the indentation");
        }
      }
      skip_blanks();
      if (pos_ < s_.size() && s_[pos_] == '#') skip_line();
      if (at_end()) {
        eof_ = true;
        return {};
      }
      if (at_newline()) {
        take_newline();
        continue;
      }
      if (s_[pos_] == '\r') return fail<void>("a carriage return outside a line ending");
      // Returns with pos_ at content, so col() is that line's indentation.
      return {};
    }
  }

  // After a value on its line: only blanks and a comment may follow.
  Result<void> finish_line() {
    // Consumes the rest of the line and moves on to the next content, leaving the caller at the
    // next line's indentation, as block functions do.
    skip_blanks();
    if (!at_line_end_or_comment()) return fail<void>("unexpected text after a value");
    skip_line();
    return next_content();
  }

  // The dash must be followed by a blank, a line break or the end, so "-5" is a plain value and
  // not a list item.
  bool at_sequence_item() const {
    return pos_ < s_.size() && s_[pos_] == '-' &&
           (pos_ + 1 >= s_.size() || s_[pos_ + 1] == ' ' || s_[pos_ + 1] == '\t' || s_[pos_ + 1] == '\n' ||
            s_[pos_ + 1] == '\r');
  }
  // Needs i inside s. Only a colon followed by a blank, a line break or the end separates a key,
  // so "a:b" and "/x:y" stay single values.
  static bool is_value_colon(std::string_view s, std::size_t i) {
    return s[i] == ':' && (i + 1 >= s.size() || s[i + 1] == ' ' || s[i + 1] == '\t' || s[i + 1] == '\n' ||
                           s[i + 1] == '\r');
  }

  // Whether the line from here is "key: ..." (its key plain or quoted).
  bool at_key() const {
    // Scans ahead without moving pos_.
    std::size_t i = pos_;
    // For a quoted key, it looks for the closing quote on the same line, stepping over backslash
    // escapes in double quotes and doubled quotes in single quotes. Only blanks may then come
    // before the value colon. A quote left open on the line is no key.
    if (i < s_.size() && (s_[i] == '"' || s_[i] == '\'')) {
      const char q = s_[i++];
      while (i < s_.size() && s_[i] != '\n') {
        if (q == '"' && s_[i] == '\\') {
          i += 2;
          continue;
        }
        if (s_[i] == q) {
          if (q == '\'' && i + 1 < s_.size() && s_[i + 1] == '\'') {
            i += 2;
            continue;
          }
          ++i;
          while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
          return i < s_.size() && is_value_colon(s_, i);
        }
        ++i;
      }
      return false;
    }
    // A line that starts a flow collection is never taken as a key.
    if (i < s_.size() && (s_[i] == '[' || s_[i] == '{')) return false;
    // A plain key needs a value colon before any comment. "topic: /a # x: y" is a key, while "/a #
    // x: y" is not, because its '#' comes first.
    for (; i < s_.size() && s_[i] != '\n'; ++i) {
      if (s_[i] == '#' && i > pos_ && (s_[i - 1] == ' ' || s_[i - 1] == '\t')) return false;
      if (is_value_colon(s_, i)) return true;
    }
    return false;
  }

  // ------------------------------------------------------------ blocks

  // The node starting here, at column `indent`, inside a parent at
  // `parent` (-1 for the document).
  Result<YamlNode> block(long indent, long parent) {
    // depth_ is decremented on every path below, since out is always assigned before the one
    // return.
    if (++depth_ > kMaxDepth) return fail(cat("nested deeper than ", kMaxDepth, " levels"));
    Result<YamlNode> out;
    // The order matters. A list item is tested first, then a complex key, then "key:", so that "a:
    // b" becomes a mapping and not a plain value. Anything else is a value on this line.
    if (at_sequence_item()) {
      out = sequence(indent);
    } else if (s_[pos_] == '?' && (pos_ + 1 >= s_.size() || s_[pos_ + 1] == ' ')) {
      out = fail("complex mapping keys ('?') are not read");
    } else if (at_key()) {
      out = mapping(indent);
    } else {
      out = inline_value(parent);
    }
    --depth_;
    return out;
  }

  // Called at a '-' at column indent. It keeps taking items while the next content line has a '-'
  // at that same column.
  Result<YamlNode> sequence(long indent) {
    YamlNode node;
    node.kind = YamlNode::Kind::Seq;
    for (;;) {
      ++pos_;  // the '-'
      skip_blanks();
      YamlNode item;
      // A dash with nothing after it takes its value from more indented lines, as in "-\n  a: 1".
      // Otherwise the item is null, so "-\n- x" gives null, then "x".
      if (at_line_end_or_comment()) {
        skip_line();
        auto next = next_content();
        if (!next) return brindle::fail(next.error());
        if (!eof_ && col() > indent) {
          auto got = block(col(), indent);
          if (!got) return got;
          item = std::move(*got);
        }
      } else {
        // col() is now the column after the dash and its blanks, so in "- a: 1\n  b: 2" the
        // mapping sits at column 2 and b continues it.
        auto got = block(col(), indent);
        if (!got) return got;
        item = std::move(*got);
      }
      node.items.push_back(std::move(item));
      // The list ends at the end of the text, at a less indented line, or at a document marker. A
      // deeper line is an error.
      if (eof_ || col() < indent || at_document_marker()) return node;
      if (col() > indent) return fail("unexpected indentation");
      if (!at_sequence_item()) return node;  // a key of the mapping this list is the value of
    }
  }

  // Called at a key at column indent. It reads "key: value" entries while lines stay at that
  // column, rejecting a list item or a non-key among them.
  Result<YamlNode> mapping(long indent) {
    YamlNode node;
    node.kind = YamlNode::Kind::Map;
    std::unordered_set<std::string> keys;
    for (;;) {
      if (at_sequence_item()) return fail("a list item where a mapping key belongs");
      if (!at_key()) return fail("expected 'key: value'");
      std::string key;
      // A quoted key is unescaped by quoted() and must close on its own line.
      if (s_[pos_] == '"' || s_[pos_] == '\'') {
        const std::size_t line = line_;
        auto got = quoted();
        if (!got) return brindle::fail(got.error());
        if (line_ != line) return fail("a quoted key spans lines");
        key = std::move(*got);
        skip_blanks();
      } else {
        // at_key has already found a value colon on this line, so this scan stops before the line
        // ends. Trailing blanks are trimmed, so "name  : x" gives the key "name".
        const std::size_t start = pos_;
        while (!is_value_colon(s_, pos_)) ++pos_;
        std::size_t end = pos_;
        while (end > start && (s_[end - 1] == ' ' || s_[end - 1] == '\t')) --end;
        key.assign(s_.substr(start, end - start));
        if (!key.empty() && (key[0] == '&' || key[0] == '*' || key[0] == '!')) {
          return fail("anchors, aliases and tags are not read");
        }
      }
      ++pos_;  // the ':'
      // Duplicates are compared after unescaping, so "a" and 'a' collide.
      if (!keys.insert(key).second) return fail(cat("the key '", key, "' appears twice"));
      skip_blanks();
      YamlNode value;
      // With nothing after the colon, the value is a block on deeper lines, a list at the key's
      // own column (as in "files:\n- a"), or null.
      if (at_line_end_or_comment()) {
        skip_line();
        auto next = next_content();
        if (!next) return brindle::fail(next.error());
        if (!eof_ && col() > indent) {
          auto got = block(col(), indent);
          if (!got) return got;
          value = std::move(*got);
        } else if (!eof_ && col() == indent && at_sequence_item()) {
          // A list may sit at its key's own indentation.
          if (++depth_ > kMaxDepth) return fail(cat("nested deeper than ", kMaxDepth, " levels"));
          auto got = sequence(indent);
          --depth_;
          if (!got) return got;
          value = std::move(*got);
        }
      } else {
        // Passing indent lets a plain value continue on deeper lines, so "name: a\n  b" gives "a
        // b". Because of this, the error below is reached only after a quoted or flow value.
        auto got = inline_value(indent);
        if (!got) return got;
        value = std::move(*got);
      }
      node.entries.push_back({std::move(key), std::move(value)});
      if (eof_ || col() < indent || at_document_marker()) return node;
      if (col() > indent) return fail("unexpected indentation");
    }
  }

  // A value that starts on the current line (after a key, a '-', or alone).
  // Lines more indented than `parent` continue a plain scalar.
  Result<YamlNode> inline_value(long parent) {
    const char c = s_[pos_];
    YamlNode node;
    // A quoted or flow value must end its line; finish_line rejects any text after it except a
    // comment.
    if (c == '"' || c == '\'') {
      auto got = quoted();
      if (!got) return brindle::fail(got.error());
      node.kind = YamlNode::Kind::Scalar;
      node.text = std::move(*got);
      auto done = finish_line();
      if (!done) return brindle::fail(done.error());
      return node;
    }
    if (c == '[' || c == '{') {
      auto got = flow();
      if (!got) return got;
      auto done = finish_line();
      if (!done) return brindle::fail(done.error());
      return got;
    }
    // A block scalar takes the lines deeper than parent, read from the next line on.
    if (c == '|' || c == '>') return block_scalar(parent);
    if (c == '&' || c == '*' || c == '!') return fail("anchors, aliases and tags are not read");
    if (c == '%' || c == '@' || c == '`') return fail(cat("a plain value may not start with '", c, "'"));
    // "key: - a" is refused: a list must start on a line of its own.
    if (at_sequence_item()) return fail("a list cannot start on the line of its key");
    // A plain scalar, perhaps over several lines.
    std::string text;
    // Each pass takes one line up to a comment, with end tracking the last non-blank byte so
    // trailing blanks are dropped. Lines are joined by one space. next_content has already skipped
    // each later line's indentation.
    for (;;) {
      const std::size_t start = pos_;
      std::size_t end = pos_;
      while (!at_line_end()) {
        if (s_[pos_] == '#' && pos_ > start && (s_[pos_ - 1] == ' ' || s_[pos_ - 1] == '\t')) break;
        // An unquoted ": " inside the value would read as a nested key, so it fails.
        if (is_value_colon(s_, pos_)) return fail("a plain value holds ': ' (quote it)");
        ++pos_;
        if (s_[pos_ - 1] != ' ' && s_[pos_ - 1] != '\t') end = pos_;
      }
      if (!text.empty()) text.push_back(' ');
      text.append(s_.substr(start, end - start));
      skip_line();
      auto next = next_content();
      if (!next) return brindle::fail(next.error());
      // The value ends at the end of the text or at a line no deeper than parent.
      if (eof_ || col() <= parent || s_[pos_] == '#') break;
      if (at_sequence_item()) return fail("unexpected list item");
    }
    // Only a plain value is read as null. "null" in quotes stays the text null.
    if (text == "~" || text == "null" || text == "Null" || text == "NULL") return YamlNode{};
    node.kind = YamlNode::Kind::Scalar;
    node.text = std::move(text);
    return node;
  }

  // ------------------------------------------------------------ scalars

  // A quoted scalar starting at its quote; may span lines (folded).
  Result<std::string> quoted() {
    // first_line is kept so that an unclosed quote reports where it opened.
    const char q = s_[pos_++];
    const std::size_t first_line = line_;
    std::string out;
    // Blanks before a line break are dropped by cutting out back to keep, while escaped characters
    // count as content.
    std::size_t keep = 0;  // out's length up to its last character that is not a trailing blank
    for (;;) {
      if (at_end()) return fail<std::string>(cat("a quoted value from line ", first_line, " is never closed"));
      const char c = s_[pos_];
      if (c == q) {
        // Inside single quotes, '' stands for one quote and does not close the value.
        if (q == '\'' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\'') {
          out.push_back('\'');
          pos_ += 2;
          keep = out.size();
          continue;
        }
        ++pos_;
        return out;
      }
      if (at_newline()) {
        // Folding: the break and the next line's indentation become one
        // space; each empty line between becomes a line feed.
        out.resize(keep);
        take_newline();
        bool empty_lines = false;
        for (;;) {
          skip_blanks();
          if (at_newline()) {
            out.push_back('\n');
            empty_lines = true;
            take_newline();
            continue;
          }
          break;
        }
        if (!empty_lines) out.push_back(' ');
        keep = out.size();
        continue;
      }
      // Escapes are read only in double quotes; a backslash in single quotes is kept as it is.
      if (q == '"' && c == '\\') {
        ++pos_;
        // A backslash at the very end loops back to the end-of-text check and fails as an unclosed
        // value.
        if (at_end()) continue;
        if (at_newline()) {
          // An escaped line break joins the lines without a space.
          take_newline();
          skip_blanks();
          keep = out.size();
          continue;
        }
        auto escaped = escape_into(out);
        if (!escaped) return brindle::fail(escaped.error());
        keep = out.size();
        continue;
      }
      out.push_back(c);
      ++pos_;
      if (c != ' ' && c != '\t') keep = out.size();
    }
  }

  // The character a backslash escape stands for, appended to `out`.
  Result<void> escape_into(std::string& out) {
    // pos_ moves past the escape letter, so a hex escape reads its digits next.
    const char c = s_[pos_++];
    int digits = 0;
    switch (c) {
      case '0': out.push_back('\0'); return {};
      case 'a': out.push_back('\a'); return {};
      case 'b': out.push_back('\b'); return {};
      case 't':
      // A backslash followed by a literal tab also gives a tab.
      case '\t': out.push_back('\t'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'v': out.push_back('\v'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'r': out.push_back('\r'); return {};
      case 'e': out.push_back('\x1b'); return {};
      case ' ': out.push_back(' '); return {};
      case '"': out.push_back('"'); return {};
      case '/': out.push_back('/'); return {};
      case '\\': out.push_back('\\'); return {};
      case 'N': append_utf8(out, 0x85); return {};
      case '_': append_utf8(out, 0xA0); return {};
      case 'L': append_utf8(out, 0x2028); return {};
      case 'P': append_utf8(out, 0x2029); return {};
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return fail<void>(cat("an unknown escape '\\", c, "'"));
    }
    std::uint32_t code = 0;
    for (int i = 0; i < digits; ++i, ++pos_) {
      if (pos_ >= s_.size()) return fail<void>("an escape cut short");
      const char h = s_[pos_];
      int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (v < 0) return fail<void>("an escape with a character that is not a hexadecimal digit");
      code = code * 16 + static_cast<std::uint32_t>(v);
    }
    // Rejects values above 0x10FFFF and the surrogate range, which UTF-8 cannot carry.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return fail<void>("an escape of no Unicode character");
    append_utf8(out, code);
    return {};
  }

  // A literal (|) or folded (>) block scalar: its lines more indented than
  // `parent`.
  Result<YamlNode> block_scalar(long parent) {
    const bool folded = s_[pos_++] == '>';
    char chomp = 'c';
    long explicit_indent = 0;
    // The header holds at most two indicators, in either order: a chomping sign ('+' keeps
    // trailing breaks, '-' strips them, none clips to one) and an indentation digit, as in "|-2".
    for (int i = 0; i < 2 && pos_ < s_.size(); ++i) {
      const char c = s_[pos_];
      if ((c == '+' || c == '-') && chomp == 'c') {
        chomp = c;
        ++pos_;
      } else if (c >= '1' && c <= '9' && explicit_indent == 0) {
        explicit_indent = c - '0';
        ++pos_;
      }
    }
    skip_blanks();
    if (!at_line_end_or_comment()) return fail("unexpected text after a block scalar's indicator");
    skip_line();
    // The digit counts from the parent's column, and a parent of -1 counts as 0; with parent 0,
    // "|2" gives indent 2.
    const long base = parent < 0 ? 0 : parent;
    // -1 means the first non-blank line sets the indentation.
    long indent = explicit_indent != 0 ? base + explicit_indent : -1;
    std::vector<std::string_view> lines;  // "" for an empty line
    // Each pass starts at a line break, since skip_line or the last pass left pos_ there.
    while (!at_end()) {
      take_newline();
      const std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
      const long spaces = static_cast<long>(pos_ - start);
      std::size_t end = pos_;
      while (end < s_.size() && s_[end] != '\n') ++end;
      std::string_view rest = s_.substr(pos_, end - pos_);
      if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
      // Lines of only blanks are kept as empty lines whatever their indentation, and they never
      // end the scalar.
      const bool blank = rest.find_first_not_of(" \t") == std::string_view::npos;
      if (blank) {
        lines.emplace_back();
        pos_ = end;
        continue;
      }
      if (indent < 0) {
        // If the first content line is no deeper than parent, the scalar is empty; pos_ goes back
        // to the line's start for the caller.
        if (spaces <= parent) {
          pos_ = start;
          break;
        }
        indent = spaces;
      }
      // A line less indented than the scalar ends it, and pos_ is left at its start so
      // next_content measures its indentation.
      if (spaces < indent) {
        pos_ = start;
        break;
      }
      // Spaces beyond indent are kept: at indent 2, "    x" gives "  x".
      lines.push_back(s_.substr(start + static_cast<std::size_t>(indent), end - start - static_cast<std::size_t>(indent)));
      if (!lines.back().empty() && lines.back().back() == '\r') lines.back().remove_suffix(1);
      pos_ = end;
    }
    // pos_ is at the start of the first line that is not the scalar's (or
    // at the end): take trailing empty lines apart, then assemble.
    std::size_t trailing = 0;
    while (trailing < lines.size() && lines[lines.size() - 1 - trailing].empty()) ++trailing;
    const std::size_t body = lines.size() - trailing;
    YamlNode node;
    node.kind = YamlNode::Kind::Scalar;
    std::string& out = node.text;
    // A literal scalar joins lines with '\n'. A folded one joins two plain lines with a space, but
    // a more indented line (one starting with a blank) keeps its breaks. So "a", "b" with clipping
    // gives "a\nb\n" literal and "a b\n" folded; '-' drops the final '\n'.
    for (std::size_t i = 0; i < body; ++i) {
      if (i > 0) {
        const std::string_view prev = lines[i - 1];
        const std::string_view here = lines[i];
        const bool prev_plain = !prev.empty() && prev[0] != ' ' && prev[0] != '\t';
        const bool here_plain = !here.empty() && here[0] != ' ' && here[0] != '\t';
        // Folding: a break between two plain lines is a space; before empty
        // lines it is dropped, each of them giving one line feed.
        if (!(folded && prev_plain && here.empty())) out.push_back(folded && prev_plain && here_plain ? ' ' : '\n');
      }
      out.append(lines[i]);
    }
    if (body > 0 && chomp != '-') out.push_back('\n');
    if (chomp == '+') out.append(trailing, '\n');
    // pos_ is at a line start, so next_content checks the next line's indentation.
    auto next = next_content();
    if (!next) return brindle::fail(next.error());
    return node;
  }

  // ------------------------------------------------------------ flow

  // Blanks, line breaks and comments inside a flow collection.
  void skip_flow_space() {
    // Indentation is not checked inside a flow collection, and tabs are allowed there.
    for (;;) {
      skip_blanks();
      if (pos_ < s_.size() && s_[pos_] == '#') skip_line();
      if (at_newline()) {
        take_newline();
        continue;
      }
      return;
    }
  }

  Result<YamlNode> flow() {
    // Parses "[...]" or "{...}", which may span lines and nest, with depth_ counted like block's.
    if (++depth_ > kMaxDepth) return fail(cat("nested deeper than ", kMaxDepth, " levels"));
    const bool is_map = s_[pos_++] == '{';
    const char close = is_map ? '}' : ']';
    YamlNode node;
    node.kind = is_map ? YamlNode::Kind::Map : YamlNode::Kind::Seq;
    std::unordered_set<std::string> keys;
    for (;;) {
      skip_flow_space();
      if (at_end()) return fail("a flow collection is never closed");
      if (s_[pos_] == close) {
        ++pos_;
        --depth_;
        return node;
      }
      // Each map entry is a key with an optional ':' value. A missing value is null, so "{a: 1,
      // b}" maps a to "1" and b to null.
      if (is_map) {
        auto key = flow_item(true);
        if (!key) return key;
        if (key->kind == YamlNode::Kind::Map || key->kind == YamlNode::Kind::Seq) {
          return fail("a collection as a mapping key is not read");
        }
        skip_flow_space();
        YamlNode value;
        if (pos_ < s_.size() && s_[pos_] == ':') {
          ++pos_;
          skip_flow_space();
          if (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != close) {
            auto got = flow_item(false);
            if (!got) return got;
            value = std::move(*got);
          }
        }
        if (!keys.insert(key->text).second) return fail(cat("the key '", key->text, "' appears twice"));
        node.entries.push_back({std::move(key->text), std::move(value)});
      } else {
        auto item = flow_item(false);
        if (!item) return item;
        skip_flow_space();
        // "[a: 1]" is refused rather than read as a one-entry mapping.
        if (pos_ < s_.size() && s_[pos_] == ':') return fail("a mapping inside a flow list is not read");
        node.items.push_back(std::move(*item));
      }
      skip_flow_space();
      if (at_end()) return fail("a flow collection is never closed");
      // A comma may come before the closing bracket, so "[1, 2,]" gives two items.
      if (s_[pos_] == ',') {
        ++pos_;
      } else if (s_[pos_] != close) {
        return fail(cat("expected ',' or '", close, "' in a flow collection"));
      }
    }
  }

  Result<YamlNode> flow_item(bool key) {
    // A nested collection is parsed by flow itself, and a quoted value is returned as soon as its
    // quote closes.
    if (at_end()) return fail("a flow collection is never closed");
    const char c = s_[pos_];
    if (c == '[' || c == '{') return flow();
    YamlNode node;
    node.kind = YamlNode::Kind::Scalar;
    if (c == '"' || c == '\'') {
      auto got = quoted();
      if (!got) return brindle::fail(got.error());
      node.text = std::move(*got);
      return node;
    }
    if (c == '&' || c == '*' || c == '!') return fail("anchors, aliases and tags are not read");
    // A '#' at the start is rejected here, so pos_ - 1 below always lies inside the value.
    if (c == ',' || c == ']' || c == '}' || c == '#' || c == '%' || c == '@' || c == '`' || c == '|' || c == '>') {
      return fail(cat("a flow value may not start with '", c, "'"));
    }
    const std::size_t start = pos_;
    std::size_t end = pos_;
    // A plain flow value ends at , [ ] { }, at a ':' followed by a blank, a comma, a closing
    // bracket or a line break, at a comment, or at the line's end. It never spans lines, and end
    // keeps trailing blanks out.
    while (!at_line_end()) {
      const char d = s_[pos_];
      if (d == ',' || d == '[' || d == ']' || d == '{' || d == '}') break;
      if (d == ':' && (pos_ + 1 >= s_.size() || s_[pos_ + 1] == ' ' || s_[pos_ + 1] == ',' || s_[pos_ + 1] == ']' ||
                       s_[pos_ + 1] == '}' || s_[pos_ + 1] == '\n' || s_[pos_ + 1] == '\r')) {
        break;
      }
      if (d == '#' && (s_[pos_ - 1] == ' ' || s_[pos_ - 1] == '\t')) break;
      ++pos_;
      if (d != ' ' && d != '\t') end = pos_;
    }
    node.text.assign(s_.substr(start, end - start));
    (void)key;
    if (node.text == "~" || node.text == "null" || node.text == "Null" || node.text == "NULL") return YamlNode{};
    return node;
  }

  // The whole text; pos_ is the next byte to read.
  std::string_view s_;
  std::size_t pos_ = 0;
  // Starts at 1, for messages.
  std::size_t line_ = 1;
  // The offset of the current line's first byte, which col() measures from.
  std::size_t line_start_ = 0;
  int depth_ = 0;
  // Set by next_content when no content remains and never cleared.
  bool eof_ = false;
};

}  // namespace

// Scans entries in order and gives null for a node that is not a map. Keys cannot repeat after
// parsing, so the first match is the only one.
const YamlNode* YamlNode::get(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The size limit is checked before anything else, then UTF-8. The parser compares single bytes
// only, so multi-byte characters pass through as value text.
Result<YamlNode> parse_yaml(std::string_view text) {
  if (text.size() > kMaxMetadataSize) {
    return brindle::fail(bag_error(cat("metadata.yaml holds ", text.size(), " bytes, more than a bag's metadata can need")));
  }
  if (!brindle::is_valid_utf8(text)) return brindle::fail(bag_error("metadata.yaml is not UTF-8 text"));
  return Parser(text).document();
}

namespace {

// Accepts only decimal digits filling the whole text. A sign, "0x10", or a value beyond 64 bits
// fails. A null or non-scalar node fails too.
Result<std::uint64_t> number(const YamlNode& node, std::string_view key) {
  std::uint64_t value = 0;
  const std::string& t = node.text;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (node.kind != YamlNode::Kind::Scalar || ec != std::errc() || end != t.data() + t.size()) {
    return brindle::fail(bag_error(cat("metadata.yaml: '", key, "' is not a whole number")));
  }
  return value;
}

}  // namespace

Result<BagMetadata> parse_metadata(std::string_view text) {
  auto root = parse_yaml(text);
  if (!root) return brindle::fail(root.error());
  // Everything lives under this one top-level key; other top-level keys are ignored.
  const YamlNode* info = root->get("rosbag2_bagfile_information");
  if (info == nullptr || info->kind != YamlNode::Kind::Map) {
    return brindle::fail(bag_error("metadata.yaml: no 'rosbag2_bagfile_information' mapping at its top"));
  }
  // An absent or null key gives an empty optional; a list or mapping fails.
  auto text_of = [&](std::string_view key) -> Result<std::optional<std::string>> {
    const YamlNode* node = info->get(key);
    if (node == nullptr || node->kind == YamlNode::Kind::Null) return std::optional<std::string>();
    if (node->kind != YamlNode::Kind::Scalar) {
      return brindle::fail(bag_error(cat("metadata.yaml: '", key, "' is not a single value")));
    }
    return std::optional<std::string>(node->text);
  };
  BagMetadata out;
  // A present version must be a number, so a null version fails, while message_count may be null
  // and is then left unset.
  if (const YamlNode* v = info->get("version"); v != nullptr) {
    auto n = number(*v, "version");
    if (!n) return brindle::fail(n.error());
    out.version = *n;
  }
  if (const YamlNode* v = info->get("message_count"); v != nullptr && v->kind != YamlNode::Kind::Null) {
    auto n = number(*v, "message_count");
    if (!n) return brindle::fail(n.error());
    out.message_count = *n;
  }
  // The storage must be named and non-empty, and only the two storages tested below are read.
  auto storage = text_of("storage_identifier");
  if (!storage) return brindle::fail(storage.error());
  if (!*storage || (*storage)->empty()) {
    return brindle::fail(bag_error("metadata.yaml: it names no 'storage_identifier'"));
  }
  out.storage_identifier = **storage;
  if (out.storage_identifier != "sqlite3" && out.storage_identifier != "mcap") {
    return brindle::fail(bag_error(cat("metadata.yaml: its files are stored by '", out.storage_identifier,
                                       "', not by sqlite3 or mcap, the storages tarnwell reads")));
  }
  // Any non-empty compression format fails. The mode is read only to word the message, and a mode
  // that cannot be read just leaves it out.
  auto compression = text_of("compression_format");
  if (!compression) return brindle::fail(compression.error());
  if (*compression && !(*compression)->empty()) {
    auto mode = text_of("compression_mode");
    std::string how = mode && *mode && !(*mode)->empty() ? cat(" (mode '", **mode, "')") : std::string();
    return brindle::fail(bag_error(cat("metadata.yaml: the bag is compressed with '", **compression, "'", how,
                                       ", which tarnwell does not read; decompress it first")));
  }
  auto distro = text_of("ros_distro");
  if (!distro) return brindle::fail(distro.error());
  if (*distro) out.ros_distro = **distro;

  // Each file entry must be a non-empty scalar. Names are kept as written, in list order.
  auto add = [&](const YamlNode& node, std::string_view where) -> Result<void> {
    if (node.kind != YamlNode::Kind::Scalar || node.text.empty()) {
      return brindle::fail(bag_error(cat("metadata.yaml: an entry of '", where, "' is not a file name")));
    }
    out.files.push_back(node.text);
    return {};
  };
  // relative_file_paths wins when present, even if it is empty. The files list, with a path in
  // each entry, is used only when relative_file_paths is missing. A files key that is not a list
  // falls through to the error.
  if (const YamlNode* paths = info->get("relative_file_paths"); paths != nullptr) {
    if (paths->kind != YamlNode::Kind::Seq) {
      return brindle::fail(bag_error("metadata.yaml: 'relative_file_paths' is not a list"));
    }
    for (const YamlNode& item : paths->items) {
      auto ok = add(item, "relative_file_paths");
      if (!ok) return brindle::fail(ok.error());
    }
  } else if (const YamlNode* files = info->get("files"); files != nullptr && files->kind == YamlNode::Kind::Seq) {
    for (const YamlNode& item : files->items) {
      const YamlNode* path = item.get("path");
      if (path == nullptr) return brindle::fail(bag_error("metadata.yaml: an entry of 'files' has no 'path'"));
      auto ok = add(*path, "files");
      if (!ok) return brindle::fail(ok.error());
    }
  } else {
    return brindle::fail(bag_error("metadata.yaml: it lists no files ('relative_file_paths')"));
  }
  return out;
}

}  // namespace recording::rosbag2
