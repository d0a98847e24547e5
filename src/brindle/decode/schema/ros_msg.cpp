#include "brindle/decode/schema/ros_msg.hpp"

namespace brindle {

Result<Schema> RosMsgParser::parse(ByteView, std::string_view) const {
  return fail_decode("the ROS message definition parser is not available yet");
}

}  // namespace brindle
