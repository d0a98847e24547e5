// The column tree of one message type: which columns a decoded message of a
// schema fills, with their Arrow types. It follows the decoded value member
// by member, keeping only the members a field selection wants, exactly as
// the walkers deliver them.
#pragma once

#include <expected>
#include <string>

#include "brindle/decode/schema/model.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "columns/column.hpp"

namespace columns {

struct PlanOptions {
  // Times ({sec, nanosec} structures and the ROS time types) as one
  // timestamp (or duration) column in nanoseconds instead of two integers.
  bool timestamps = false;
};

// Schemas whose column tree would exceed this many columns are refused: a
// type graph can fan out exponentially while staying small as text.
inline constexpr std::size_t kMaxColumns = 100'000;

// The root structure column of `schema`'s root type. `selection` null keeps
// every member. Fails with a sentence for recursive types and oversized
// trees.
std::expected<Column, std::string> plan_columns(const brindle::Schema& schema,
                                                const brindle::FieldSelection* selection,
                                                PlanOptions options);

}  // namespace columns
