// Message records of an MCAP record stream (a decompressed chunk, or a data
// section without chunks), handed to the table builder of their channel
// without a Python object per message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "brindle/decode/schema/model.hpp"
#include "columns/table_builder.hpp"

namespace columns {

struct ChannelTarget {
  std::uint16_t channel_id;
  TableBuilder* builder;
};

struct DispatchResult {
  std::uint64_t messages = 0;  // messages handed to a builder
  std::uint64_t bytes = 0;     // their payload bytes
  std::string error;           // set when the records end in the middle of one
};

// Hands every message record of `records` whose channel has a target and
// whose log time lies in [start, end) to that channel's builder, in record
// order. Other records are passed over.
DispatchResult dispatch_records(brindle::ByteView records, std::span<const ChannelTarget> targets,
                                std::optional<std::uint64_t> start,
                                std::optional<std::uint64_t> end);

}  // namespace columns
