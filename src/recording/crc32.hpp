// CRC-32 (the zlib polynomial, reflected), as MCAP files carry it for chunks
// and sections and ROS bags never do.
#pragma once

#include <cstdint>
#include <span>

namespace recording {

// The CRC of `data` continued from `crc` (0 to start).
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);
// The same by tables alone, whatever the processor offers (the reference
// the faster path is tested against).
std::uint32_t crc32_by_tables(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

}  // namespace recording
