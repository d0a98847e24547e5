#pragma once

#include <string>
#include <string_view>

namespace brindle {

// ROS 2 spells message types pkg/msg/Type; ROS 1 and most tools say pkg/Type.
// Returns the short form for exactly three parts with "msg" in the middle and
// the name unchanged otherwise.
std::string shorten_type_name(std::string_view name);

}  // namespace brindle
