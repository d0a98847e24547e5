// ROS 1 message definitions ("ros1msg") with ROS 1 serialized payloads.
#include "fuzz_ros.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return brindle::fuzz::run_ros_target(data, size, "ros1msg", true);
}
