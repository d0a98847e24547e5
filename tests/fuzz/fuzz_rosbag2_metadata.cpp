// A rosbag2 folder's metadata.yaml through its reader: the whole input is
// the file's text.
//
// Besides crashes and sanitizer reports: the reader gives the same answer
// twice, a description it accepts names files that are non-empty and a
// storage the folder reader knows, and an error always says where (a line)
// or what (a key) — never an empty text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "recording/rosbag2/metadata.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace recording::rosbag2;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto yaml = parse_yaml(text);
  auto again = parse_yaml(text);
  check(yaml.has_value() == again.has_value(), "the same text read twice gives two answers");
  if (!yaml) check(!yaml.error().text.empty() && yaml.error().text == again.error().text, "an error without a text");
  auto metadata = parse_metadata(text);
  if (metadata) {
    check(yaml.has_value(), "metadata read from text that is not YAML");
    check(metadata->storage_identifier == "sqlite3" || metadata->storage_identifier == "mcap", "an unknown storage");
    for (const auto& file : metadata->files) check(!file.empty(), "an empty file name");
  } else {
    check(metadata.error().text.starts_with("metadata.yaml"), "an error that does not name metadata.yaml");
  }
  return 0;
}
