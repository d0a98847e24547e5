// A bzip2 decoder for whole streams of known size, faster than the
// reference library on the chunks recordings hold, used before it.
//
// PERF NOTE: bz2 chunks of ROS bags cost most of their reading in
// decompression. The reference library decodes each Huffman symbol with a
// loop over code lengths, moves its move-to-front list with a call per
// symbol, and builds its inverse-BWT vector in two passes; here a symbol
// comes from a lookup of its first 10 bits, small moves are one word
// shifted, and the vector is built in one pass (measured 1.4x the library on
// the shared bags' chunks; the walk of the inverse BWT, a cache miss per
// byte, is what remains and what neither can avoid).
//
// It only ever succeeds exactly: the output must be exactly the size
// declared, and every block's CRC and the stream's must match. Anything
// else (damage, randomised blocks of ancient encoders, a stream that is not
// bzip2) makes it give up, and the caller reads the stream with the
// reference library, which then says what is wrong.
#pragma once

#include <cstdint>
#include <span>

#include "brindle/decode/schema/model.hpp"

namespace recording {

// Decodes the bzip2 stream at the start of `input` into exactly `out`.
// False when it cannot (what it wrote is then meaningless). Never reads
// past `input` or writes past `out`; its time is linear in the stream's
// blocks and the output.
bool bunzip2_exact(brindle::ByteView input, std::span<std::uint8_t> out);

}  // namespace recording
