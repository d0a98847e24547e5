// The ROS 1 bag (format 2.0) byte layout: the magic line, op codes, and the
// framing every record shares: a 4-byte header length, a header of fields,
// a 4-byte data length, the data. A header is a run of fields, each a 4-byte
// length then "name=value", the value raw bytes (integers little-endian).
// Every length is checked against the bytes it claims before it is used.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "brindle/decode/schema/model.hpp"
#include "recording/little_endian.hpp"

namespace recording::bag {

using brindle::ByteView;

inline constexpr char kMagic[] = "#ROSBAG V2.0\n";
inline constexpr std::size_t kMagicSize = 13;
// What every bag version's magic line starts with.
inline constexpr std::string_view kMagicStem = "#ROSBAG V";

enum Op : std::uint8_t {
  kMessageData = 0x02,
  kBagHeader = 0x03,
  kIndexData = 0x04,
  kChunk = 0x05,
  kChunkInfo = 0x06,
  kConnection = 0x07,
};

// "chunk record", "record of op 0x09": how errors name a record.
std::string_view record_name(std::uint8_t op);

// A bag time (seconds, then nanoseconds, each uint32) in nanoseconds. A
// nanosecond word past a second is kept as it is: the sum still fits.
inline std::uint64_t bag_time(const std::uint8_t* p) {
  return std::uint64_t{le32(p)} * 1'000'000'000u + le32(p + 4);
}

// Walks the fields of a record header. Calls `f(name, value)` for each;
// returns nullptr, or why the fields are malformed, as a phrase ("a field
// runs past the end").
template <class F>
const char* for_each_field(ByteView header, F&& f) {
  const std::uint8_t* p = header.data();
  std::size_t left = header.size();
  while (left > 0) {
    if (left < 4) return "a field length is cut short";
    const std::uint32_t n = le32(p);
    p += 4;
    left -= 4;
    if (n > left) return "a field runs past the end";
    const auto* text = reinterpret_cast<const char*>(p);
    const void* eq = std::memchr(text, '=', n);
    if (eq == nullptr) return "a field has no '='";
    const std::size_t name_size = static_cast<std::size_t>(static_cast<const char*>(eq) - text);
    f(std::string_view(text, name_size), ByteView(p + name_size + 1, n - name_size - 1));
    p += n;
    left -= n;
  }
  return nullptr;
}

}  // namespace recording::bag
