// A StatsMap as one line, so decode tests compare against short strings.
#pragma once

#include <string>

#include "brindle/decode/schema/model.hpp"
#include "brindle/decode/wire/sink.hpp"

namespace brindle::testing {

// "path=Kind value" entries in key order, joined by " | ".
inline std::string render(const StatsMap& map) {
  std::string out;
  for (const auto& [path, value] : map) {
    if (!out.empty()) out += " | ";
    out += path + "=" + to_string(value);
  }
  return out;
}

}  // namespace brindle::testing
