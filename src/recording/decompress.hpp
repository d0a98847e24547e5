// Chunk decompression bounded by the size the container declares and by
// what the data really yields. The output buffer starts at a size the
// compressed data can plausibly fill and grows only as decompression
// produces bytes, never past the declared size: a stream that would write
// more is refused the moment it tries (a zstd frame that announces more is
// refused before anything is written), one that yields less is refused at
// its end, and a chunk that declares gigabytes from a few bytes costs no
// more memory than the bytes it really produces. `limit` caps any chunk.
#pragma once

#include <cstdint>
#include <string_view>

#include "brindle/decode/schema/model.hpp"
#include "brindle/error.hpp"
#include "recording/buffer.hpp"

namespace recording {

enum class Compression : std::uint8_t { None, Zstd, Lz4, Bz2 };

std::string_view compression_name(Compression compression);

// What the output must start like, checked as soon as its first bytes are
// out: a chunk whose records cannot start like records is refused before
// the rest is inflated (most of what a bomb of zeros costs).
enum class RecordsStart : std::uint8_t {
  Any,
  Mcap,  // an opcode other than 0, a length inside the declared size
  Bag,   // a header length that holds an op field, inside the declared size
};

// Decompresses `input`, declared to yield `declared` bytes, into `out`
// (sized to exactly `declared` on success; a block it holds already is
// reused), its start checked as `start` says. Errors name the compression
// and what went wrong; the caller adds where.
brindle::Result<void> decompress(Compression compression, brindle::ByteView input, std::uint64_t declared,
                                 std::uint64_t limit, RecordsStart start, Buffer& out);
// With `mcap_records`, the output must start like an MCAP record.
inline brindle::Result<void> decompress(Compression compression, brindle::ByteView input, std::uint64_t declared,
                                        std::uint64_t limit, bool mcap_records, Buffer& out) {
  return decompress(compression, input, declared, limit, mcap_records ? RecordsStart::Mcap : RecordsStart::Any, out);
}

}  // namespace recording
