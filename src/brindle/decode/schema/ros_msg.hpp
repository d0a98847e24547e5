#pragma once

#include "brindle/decode/schema/model.hpp"

namespace brindle {

// Compiles ROS message definition text ("ros1msg" / "ros2msg"): the top-level
// definition first, then one "MSG: pkg/Type" section per type it uses, each
// after a "====" separator line. The first section is always the root
// (index 0); nested types follow in the order fields first name them.
//
// Lenient by design: only text that is not UTF-8 fails. Lines it cannot read,
// constants and fields whose type names no section are left out silently.
// Each field also carries the description and value labels its comments and
// constants give (see ros_meta.hpp).
class RosMsgParser final : public SchemaParser {
 public:
  // `is_ros2` swaps the meaning of "byte" and "char": ROS 1 reads byte as
  // int8 and char as uint8, ROS 2 the other way round.
  explicit RosMsgParser(bool is_ros2) : is_ros2_(is_ros2) {}
  // `schema_name` is not used: the first section is the root.
  Result<Schema> parse(ByteView schema_data, std::string_view schema_name) const override;

 private:
  bool is_ros2_;
};

}  // namespace brindle
