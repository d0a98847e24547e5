#include "recording/decompress.hpp"

#include <bzlib.h>
#include <lz4frame.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <limits>

namespace recording {

namespace {

brindle::Result<void> fail(std::string_view compression, std::string text) {
  return brindle::fail({brindle::DecodeError::Kind::Mcap,
                        brindle::cat("its ", compression, " data ", text)});
}

brindle::Result<void> zstd(brindle::ByteView input, Buffer& out) {
  // A frame that states its size states the truth or is refused: checked
  // before anything is written.
  const unsigned long long stated = ZSTD_getFrameContentSize(input.data(), input.size());
  if (stated == ZSTD_CONTENTSIZE_ERROR) return fail("zstd", "is not a zstd frame");
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated > out.size()) {
    return fail("zstd", brindle::cat("says it holds ", stated, " bytes, more than the ",
                                     out.size(), " declared"));
  }
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return fail("zstd", "cannot be read: out of memory");
  // The whole input in one call, into a buffer of exactly the declared
  // size: zstd refuses to write past it (dstSize_tooSmall).
  const std::size_t n = ZSTD_decompressDCtx(context, out.data(), out.size(), input.data(), input.size());
  ZSTD_freeDCtx(context);
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) {
      return fail("zstd", brindle::cat("decompresses to more than the ", out.size(), " bytes declared"));
    }
    return fail("zstd", brindle::cat("is damaged (", ZSTD_getErrorName(n), ")"));
  }
  if (n != out.size()) {
    return fail("zstd", brindle::cat("decompresses to ", n, " bytes, not the ", out.size(), " declared"));
  }
  return {};
}

brindle::Result<void> lz4(brindle::ByteView input, Buffer& out) {
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
    return fail("lz4", "cannot be read: out of memory");
  }
  const std::uint8_t* src = input.data();
  std::size_t src_left = input.size();
  std::size_t written = 0;
  brindle::Result<void> result;
  // Frame by frame (a chunk may hold several), never past the buffer.
  while (src_left > 0) {
    std::size_t dst_size = out.size() - written;
    std::size_t src_size = src_left;
    const std::size_t hint =
        LZ4F_decompress(context, out.data() + written, &dst_size, src, &src_size, nullptr);
    if (LZ4F_isError(hint)) {
      result = fail("lz4", brindle::cat("is damaged (", LZ4F_getErrorName(hint), ")"));
      break;
    }
    written += dst_size;
    src += src_size;
    src_left -= src_size;
    if (src_size == 0 && dst_size == 0) {
      // No progress: the output is full and the frame wants to write more.
      result = fail("lz4", brindle::cat("decompresses to more than the ", out.size(),
                                        " bytes declared"));
      break;
    }
    if (hint == 0) LZ4F_resetDecompressionContext(context);  // a frame ended; another may follow
  }
  LZ4F_freeDecompressionContext(context);
  if (!result) return result;
  if (written != out.size()) {
    return fail("lz4", brindle::cat("decompresses to ", written, " bytes, not the ", out.size(),
                                    " declared"));
  }
  return {};
}

brindle::Result<void> bz2(brindle::ByteView input, Buffer& out) {
  if (input.size() > std::numeric_limits<unsigned>::max() ||
      out.size() > std::numeric_limits<unsigned>::max()) {
    return fail("bz2", "is larger than bzip2 reads in one piece");
  }
  unsigned length = static_cast<unsigned>(out.size());
  const int status = BZ2_bzBuffToBuffDecompress(
      reinterpret_cast<char*>(out.data()), &length,
      const_cast<char*>(reinterpret_cast<const char*>(input.data())),
      static_cast<unsigned>(input.size()), 0, 0);
  if (status == BZ_OUTBUFF_FULL) {
    return fail("bz2", brindle::cat("decompresses to more than the ", out.size(), " bytes declared"));
  }
  if (status != BZ_OK) return fail("bz2", brindle::cat("is damaged (bzip2 status ", status, ")"));
  if (length != out.size()) {
    return fail("bz2", brindle::cat("decompresses to ", length, " bytes, not the ", out.size(),
                                    " declared"));
  }
  return {};
}

}  // namespace

std::string_view compression_name(Compression compression) {
  switch (compression) {
    case Compression::None: return "none";
    case Compression::Zstd: return "zstd";
    case Compression::Lz4: return "lz4";
    case Compression::Bz2: return "bz2";
  }
  return "?";
}

brindle::Result<void> decompress(Compression compression, brindle::ByteView input, Buffer& out) {
  switch (compression) {
    case Compression::None:
      if (input.size() != out.size()) {
        return fail("uncompressed", brindle::cat("is ", input.size(), " bytes, not the ",
                                                 out.size(), " declared"));
      }
      if (!input.empty()) std::memcpy(out.data(), input.data(), input.size());
      return {};
    case Compression::Zstd:
      if (out.size() == 0 && input.empty()) return {};
      return zstd(input, out);
    case Compression::Lz4:
      if (out.size() == 0 && input.empty()) return {};
      return lz4(input, out);
    case Compression::Bz2: return bz2(input, out);
  }
  return {};
}

}  // namespace recording
