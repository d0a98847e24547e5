/*
 * Shortens a ROS type name of exactly three slash-separated parts with "msg" in the middle by
 * dropping that part.
 */
#include "brindle/ros_types.hpp"

#include <algorithm>

namespace brindle {

std::string shorten_type_name(std::string_view name) {
  // Names such as "a/msg/b/c" or "a/b" fail this test and come back unchanged.
  if (std::count(name.begin(), name.end(), '/') != 2) return std::string(name);
  const auto first = name.find('/');
  const auto second = name.find('/', first + 1);
  if (name.substr(first + 1, second - first - 1) != "msg") return std::string(name);
  std::string out(name.substr(0, first));
  out += '/';
  out += name.substr(second + 1);
  return out;
}

}  // namespace brindle
