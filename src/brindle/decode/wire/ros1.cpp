#include "brindle/decode/wire/ros1.hpp"

namespace brindle {

Result<StatsMap> Ros1Wire::decode(const Schema&, ByteView) const {
  return fail_decode("the ROS 1 walker is not available yet");
}

Result<void> Ros1Wire::decode_into(const Schema&, ByteView, DecodeSink&) const {
  return fail_decode("the ROS 1 walker is not available yet");
}

}  // namespace brindle
