// A rosbag2 folder's metadata.yaml: which storage its files use and the
// files themselves, in the order they were written.
//
// Read by a small YAML reader of the block style recorders write: block
// mappings and sequences by indentation, plain, single- and double-quoted
// scalars (quoted ones may span lines), literal and folded block scalars,
// flow sequences and mappings, comments. What it does not know (anchors,
// aliases, tags, several documents, complex keys) is refused with the line
// it stands on, never guessed at. Nesting is bounded, so no input can
// exhaust the stack, and every step moves forward through the text, so the
// time is linear in its size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindle/error.hpp"

namespace recording::rosbag2 {

using brindle::Result;

struct YamlEntry;

struct YamlNode {
  enum class Kind : std::uint8_t { Null, Scalar, Map, Seq };
  Kind kind = Kind::Null;
  std::string text;               // a scalar's value
  std::vector<YamlEntry> entries;  // a mapping's, in order
  std::vector<YamlNode> items;     // a sequence's

  // The value of `key` in a mapping; null when absent or not a mapping.
  const YamlNode* get(std::string_view key) const;
};

struct YamlEntry {
  std::string key;
  YamlNode value;
};

// The one document of `text`. Errors name the line (from 1).
Result<YamlNode> parse_yaml(std::string_view text);

// What a reader needs of metadata.yaml.
struct BagMetadata {
  std::uint64_t version = 0;
  std::string storage_identifier;       // "sqlite3", "mcap"
  std::vector<std::string> files;       // relative to the folder, in order
  std::string ros_distro;               // "" when it does not say
  std::optional<std::uint64_t> message_count;
};

// The bag's description, or why it cannot be read (a YAML error, a missing
// or mistyped key, compressed files, a storage no reader here knows).
Result<BagMetadata> parse_metadata(std::string_view text);

// Bigger metadata is refused before it is read.
inline constexpr std::uint64_t kMaxMetadataSize = std::uint64_t{16} << 20;

}  // namespace recording::rosbag2
