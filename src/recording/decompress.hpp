// Chunk decompression bounded by the size the container declares: the
// output buffer is exactly that size, a stream that would write more is
// refused the moment it tries (a frame that announces more is refused before
// anything is written), and one that yields less is refused too. So a
// damaged or hostile chunk costs at most its declared size in memory and
// time proportional to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "brindle/error.hpp"
#include "brindle/decode/schema/model.hpp"
#include "recording/buffer.hpp"

namespace recording {

enum class Compression : std::uint8_t { None, Zstd, Lz4, Bz2 };

std::string_view compression_name(Compression compression);

// Decompresses `input` into `out`, a buffer of the declared size. Errors
// name the compression and what went wrong; the caller adds where.
brindle::Result<void> decompress(Compression compression, brindle::ByteView input, Buffer& out);

}  // namespace recording
