// ROS 2 message definitions ("ros2msg") with CDR payloads; the payload's own
// encapsulation header picks XCDR1 or XCDR2, byte order and framing.
#include "fuzz_ros.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return brindle::fuzz::run_ros_target(data, size, "ros2msg", false);
}
