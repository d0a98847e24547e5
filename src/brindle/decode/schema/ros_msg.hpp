#pragma once

#include "brindle/decode/schema/model.hpp"

namespace brindle {

// Compiles ROS message definition text ("ros1msg" / "ros2msg").
class RosMsgParser final : public SchemaParser {
 public:
  explicit RosMsgParser(bool is_ros2) : is_ros2_(is_ros2) {}
  Result<Schema> parse(ByteView schema_data, std::string_view schema_name) const override;

 private:
  bool is_ros2_;
};

}  // namespace brindle
