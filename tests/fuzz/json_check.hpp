// JSON lines in the fuzz targets: whatever a walker takes, the JSON writer
// riding on it must fail with the walk's error, fall back exactly where an
// object takes a key twice, and otherwise write one strict JSON object of
// the value's shape (tests/cpp/json_shape.hpp); whole and under the
// target's selection, in the bytes mode the control byte picks.
#pragma once

#include <string>

#include "../cpp/json_shape.hpp"
#include "fuzz_common.hpp"

namespace brindle::fuzz {

inline void check_json(const Decoder& decoder, ByteView payload, const FieldSelection& selection,
                       std::uint8_t control) {
  const auto mode = static_cast<jsonlines::BytesMode>((control >> 4) % 3);
  for (const FieldSelection* sel : {static_cast<const FieldSelection*>(nullptr), &selection}) {
    const std::string problem = jsonlines::testing::render_against_walk(decoder, payload, sel, mode);
    FUZZ_CHECK(problem.empty(), "JSON lines disagree with the walk they are written from", problem);
  }
}

}  // namespace brindle::fuzz
