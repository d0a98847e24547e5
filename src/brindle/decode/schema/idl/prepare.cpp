/*
 * Copies `text` line by line, dropping preprocessor, separator and "IDL:" header lines and joining
 * the kept lines with single line feeds.
 */
#include "brindle/decode/schema/idl/prepare.hpp"

#include "brindle/decode/schema/idl/scan.hpp"

namespace brindle::idl {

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
    // The line feed goes before each kept line except the first, so a dropped line leaves no empty
    // line behind.
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

}  // namespace brindle::idl
