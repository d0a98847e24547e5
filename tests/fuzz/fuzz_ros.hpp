// The body of the ROS targets: a message definition and a payload for one
// walker, through the full walk, the statistics walk and a field selection.
#pragma once

#include "json_check.hpp"
#include "plan_check.hpp"

namespace brindle::fuzz {

inline int run_ros_target(const std::uint8_t* data, std::size_t size, std::string_view encoding,
                          bool tolerant) {
  MemoryWatch::install();
  MemoryWatch::reset();
  {
    const Input in = split(data, size);
    Result<std::unique_ptr<Decoder>> made = create_decoder(encoding, in.schema.view(), "");
    // Only text that is not UTF-8 is refused.
    FUZZ_CHECK(made.has_value() || is_valid_utf8(as_text(in.schema.view())) == false,
               "a UTF-8 definition refused", made ? "" : made.error().display());
    if (made) {
      const auto* layered = dynamic_cast<const LayeredDecoder*>(made->get());
      FUZZ_CHECK(layered != nullptr, "a ROS decoder that is not layered");
      check_walks(**made, layered->schema(), in.payload.view(), in.control, tolerant);
      const std::vector<std::string> paths = selected_paths(layered->schema(), in.control);
      const FieldSelection selection(paths);
      check_plans(**made, layered->schema(), in.payload.view(), selection);
      check_json(**made, in.payload.view(), selection, in.control);
    }
  }
  check_memory(size);
  return 0;
}

}  // namespace brindle::fuzz
