/*
 * Walks a buffer of MCAP records in order, reading each 9-byte header (an opcode, then a 64-bit
 * little-endian length) and skipping ahead by that length. Message records at least as long as
 * their fixed header are matched by channel id to a builder and filtered by log time. Their
 * payload after the header goes to that builder, and the result counts the messages and payload
 * bytes. A cut header or an overlong length stops the walk with an error; earlier appends stay.
 */
#include "columns/mcap_records.hpp"

namespace columns {

namespace {

constexpr std::uint8_t kMessageOpcode = 0x05;
// channel id (2), sequence (4), log time (8), publish time (8)
constexpr std::size_t kMessageHeader = 22;

// MCAP integers are little-endian whatever the host.
template <class T>
T read_le(const std::uint8_t* p) {
  // Bytes are combined lowest first, so the result does not depend on host byte order: 0x34 0x12
  // read as uint16 gives 0x1234.
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(p[i]) << (8 * i);
  return value;
}

}  // namespace

DispatchResult dispatch_records(brindle::ByteView records, std::span<const ChannelTarget> targets,
                                std::optional<std::uint64_t> start,
                                std::optional<std::uint64_t> end) {
  DispatchResult result;
  const std::uint8_t* p = records.data();
  std::size_t left = records.size();
  std::size_t last = 0;  // the target found last: runs of one channel are common
  while (left > 0) {
    if (left < 9) {
      result.error = "a record header is cut short";
      return result;
    }
    const std::uint8_t opcode = p[0];
    const auto length = read_le<std::uint64_t>(p + 1);
    p += 9;
    left -= 9;
    if (length > left) {
      result.error = "a record is longer than the data that holds it";
      return result;
    }
    // Shorter message records are passed over like any other opcode.
    if (opcode == kMessageOpcode && length >= kMessageHeader) {
      const auto channel = read_le<std::uint16_t>(p);
      TableBuilder* builder = nullptr;
      // The last match is tried before a linear scan. With duplicate channel ids, the scan takes
      // the first.
      if (last < targets.size() && targets[last].channel_id == channel) {
        builder = targets[last].builder;
      } else {
        for (std::size_t i = 0; i < targets.size(); ++i) {
          if (targets[i].channel_id == channel) {
            builder = targets[i].builder;
            last = i;
            break;
          }
        }
      }
      if (builder != nullptr) {
        // Offsets after the header: channel 0–1, sequence 2–5, log time 6–13, publish time 14–21.
        const auto log_time = read_le<std::uint64_t>(p + 6);
        const auto publish_time = read_le<std::uint64_t>(p + 14);
        // The range is half-open: start is inclusive, end is exclusive, and a missing bound
        // imposes none.
        if ((!start || log_time >= *start) && (!end || log_time < *end)) {
          const brindle::ByteView payload(p + kMessageHeader,
                                          static_cast<std::size_t>(length) - kMessageHeader);
          builder->append(payload, log_time, publish_time);
          ++result.messages;
          result.bytes += payload.size();
        }
      }
    }
    // Records passed over advance too. length <= left was checked, so this cannot underflow.
    p += length;
    left -= static_cast<std::size_t>(length);
  }
  return result;
}

}  // namespace columns
