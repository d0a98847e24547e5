#include "recording/decompress.hpp"

#include <bzlib.h>
#include <lz4frame.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "recording/bunzip2.hpp"

namespace recording {

namespace {

brindle::Result<void> fail(std::string_view compression, std::string text) {
  return brindle::fail({brindle::DecodeError::Kind::Mcap, brindle::cat("its ", compression, " data ", text)});
}

brindle::Result<void> too_much(std::string_view compression, std::uint64_t declared) {
  return fail(compression, brindle::cat("decompresses to more than the ", declared, " bytes declared"));
}

brindle::Result<void> too_little(std::string_view compression, std::uint64_t got, std::uint64_t declared) {
  return fail(compression, brindle::cat("decompresses to ", got, " bytes, not the ", declared, " declared"));
}

// Whether `n` bytes at `p`, the start of a chunk's records declared to be
// `declared` bytes, can start a record; true while too few to tell.
bool starts_like_records(RecordsStart start, const std::uint8_t* p, std::size_t n, std::uint64_t declared) {
  switch (start) {
    case RecordsStart::Any: return true;
    case RecordsStart::Mcap: {
      if (n < 9) return true;
      std::uint64_t length = 0;
      for (int i = 0; i < 8; ++i) length |= std::uint64_t{p[1 + i]} << (8 * i);
      return p[0] != 0 && length <= declared - 9;
    }
    case RecordsStart::Bag: {
      // A header holds at least its op field: a length, "op=" and a byte.
      if (n < 4) return true;
      const std::uint32_t header = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                   std::uint32_t{p[3]} << 24;
      return header >= 8 && declared >= 8 && header <= declared - 8;
    }
  }
  return true;
}

// The output of one decompression: starts where the input can plausibly
// reach, doubles as bytes come, never past the declared size.
class Output {
 public:
  Output(Buffer& out, std::uint64_t declared, std::size_t input, RecordsStart start)
      : out_(out), declared_(declared), start_kind_(start), checked_(start == RecordsStart::Any) {
    // Most chunks compress less than 16:1; a larger start would hold
    // memory the data may never fill.
    start_ = std::min<std::uint64_t>(declared, std::max<std::uint64_t>(std::uint64_t{input} * 16, 1u << 20));
  }
  // A block the buffer already has is used up to the declared size.
  brindle::Result<void> init() {
    return out_.reset(std::max<std::uint64_t>(start_, std::min<std::uint64_t>(out_.capacity(), declared_)),
                      "a decompressed chunk");
  }
  // Room after `used`: grows when full; false when the declared size is reached.
  brindle::Result<bool> room(std::size_t used) {
    if (used < out_.size()) return true;
    if (out_.size() >= declared_) return false;
    const std::uint64_t next = std::min<std::uint64_t>(declared_, std::uint64_t{out_.size()} * 2);
    auto grown = out_.grow(next, "a decompressed chunk");
    if (!grown) return brindle::fail(grown.error());
    return true;
  }
  Buffer& buffer() { return out_; }
  // Once the first record header is out: a chunk whose records cannot start
  // like records (opcode 0, a length past the declared size) is refused
  // before the rest is inflated, which is most of what a bomb of zeros costs.
  bool plausible(std::size_t used) {
    if (checked_ || used < 9) return true;
    checked_ = true;
    return starts_like_records(start_kind_, out_.data(), used, declared_);
  }

 private:
  Buffer& out_;
  std::uint64_t declared_;
  RecordsStart start_kind_;
  bool checked_;
  std::uint64_t start_;
};

// One decompression context per thread, kept: making one per chunk costs
// more than decompressing a small chunk.
ZSTD_DCtx* zstd_context() {
  struct Holder {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ~Holder() { ZSTD_freeDCtx(context); }
  };
  thread_local Holder holder;
  return holder.context;
}

brindle::Result<void> zstd(brindle::ByteView input, std::uint64_t declared, RecordsStart start, Buffer& out) {
  // A frame that states its size states the truth or is refused: checked
  // before anything is written.
  const unsigned long long stated = ZSTD_getFrameContentSize(input.data(), input.size());
  if (stated == ZSTD_CONTENTSIZE_ERROR) return fail("zstd", "is not a zstd frame");
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated > declared) {
    return fail("zstd", brindle::cat("says it holds ", stated, " bytes, more than the ", declared, " declared"));
  }
  ZSTD_DCtx* context = zstd_context();
  if (context == nullptr) return fail("zstd", "cannot be read: out of memory");
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  // PERF NOTE: a chunk of the usual size and ratio decompresses in one call
  // straight into a buffer of its declared size, without the streaming
  // window's extra copy; only an unusual one (large and highly compressed,
  // where a bomb would hide) takes the growing path below.
  if (declared <= std::max<std::uint64_t>(std::uint64_t{input.size()} * 64, 8u << 20)) {
    auto made = out.reset(declared, "a decompressed chunk");
    if (!made) return made;
    const std::size_t n = ZSTD_decompressDCtx(context, out.data(), out.size(), input.data(), input.size());
    if (ZSTD_isError(n)) {
      if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return too_much("zstd", declared);
      return fail("zstd", brindle::cat("is damaged (", ZSTD_getErrorName(n), ")"));
    }
    if (n != declared) return too_little("zstd", n, declared);
    if (n >= 9 && !starts_like_records(start, out.data(), n, declared)) {
      return fail("zstd", "does not start with a record");
    }
    return {};
  }
  Output output(out, declared, input.size(), start);
  auto ready = output.init();
  if (!ready) return ready;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t used = 0;
  brindle::Result<void> result;
  std::size_t pending = 1;  // zstd's hint: more to do while non-zero
  while (in.pos < in.size || pending != 0) {
    auto room = output.room(used);
    if (!room) {
      result = brindle::fail(room.error());
      break;
    }
    if (!*room) {
      result = too_much("zstd", declared);
      break;
    }
    ZSTD_outBuffer o{output.buffer().data(), output.buffer().size(), used};
    const std::size_t before_in = in.pos;
    pending = ZSTD_decompressStream(context, &o, &in);
    if (ZSTD_isError(pending)) {
      result = fail("zstd", brindle::cat("is damaged (", ZSTD_getErrorName(pending), ")"));
      break;
    }
    const bool progressed = o.pos != used || in.pos != before_in;
    used = o.pos;
    if (!output.plausible(used)) {
      result = fail("zstd", "does not start with a record");
      break;
    }
    if (in.pos == in.size && pending != 0 && !progressed) {
      result = fail("zstd", "ends inside a frame");
      break;
    }
  }
  if (!result) return result;
  if (used != declared) return too_little("zstd", used, declared);
  output.buffer().shrink_to(used);
  return {};
}

brindle::Result<void> lz4(brindle::ByteView input, std::uint64_t declared, RecordsStart start, Buffer& out) {
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
    return fail("lz4", "cannot be read: out of memory");
  }
  Output output(out, declared, input.size(), start);
  brindle::Result<void> result = output.init();
  const std::uint8_t* src = input.data();
  std::size_t src_left = input.size();
  std::size_t used = 0;
  // Frame by frame (a chunk may hold several), never past the declared size.
  while (result && src_left > 0) {
    auto room = output.room(used);
    if (!room) {
      result = brindle::fail(room.error());
      break;
    }
    if (!*room) {
      result = too_much("lz4", declared);
      break;
    }
    std::size_t dst_size = output.buffer().size() - used;
    std::size_t src_size = src_left;
    const std::size_t hint = LZ4F_decompress(context, output.buffer().data() + used, &dst_size, src, &src_size, nullptr);
    if (LZ4F_isError(hint)) {
      result = fail("lz4", brindle::cat("is damaged (", LZ4F_getErrorName(hint), ")"));
      break;
    }
    used += dst_size;
    src += src_size;
    src_left -= src_size;
    if (!output.plausible(used)) {
      result = fail("lz4", "does not start with a record");
      break;
    }
    if (src_size == 0 && dst_size == 0 && used < output.buffer().size()) {
      result = fail("lz4", "makes no progress");
      break;
    }
    if (hint == 0) LZ4F_resetDecompressionContext(context);  // a frame ended; another may follow
  }
  LZ4F_freeDecompressionContext(context);
  if (!result) return result;
  if (used != declared) return too_little("lz4", used, declared);
  output.buffer().shrink_to(used);
  return {};
}

brindle::Result<void> bz2(brindle::ByteView input, std::uint64_t declared, RecordsStart start, Buffer& out) {
  // PERF NOTE: a chunk of the usual size and ratio goes through the faster
  // decoder first, straight into a buffer of its declared size; it succeeds
  // only exactly (every CRC matching), and anything else is read again
  // below by the reference library, which says what is wrong.
  if (declared <= std::max<std::uint64_t>(std::uint64_t{input.size()} * 64, 8u << 20)) {
    auto made = out.reset(declared, "a decompressed chunk");
    if (!made) return made;
    if (bunzip2_exact(input, out.span()) && starts_like_records(start, out.data(), out.size(), declared)) return {};
  }
  Output output(out, declared, input.size(), start);
  brindle::Result<void> result = output.init();
  if (!result) return result;
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return fail("bz2", "cannot be read: out of memory");
  std::size_t used = 0;
  std::size_t consumed = 0;
  for (;;) {
    auto room = output.room(used);
    if (!room) {
      result = brindle::fail(room.error());
      break;
    }
    if (!*room) {
      result = too_much("bz2", declared);
      break;
    }
    // bzip2 counts in unsigned ints: feed and drain at most 1 GiB at a time.
    const std::size_t in_step = std::min<std::size_t>(input.size() - consumed, 1u << 30);
    const std::size_t out_step = std::min<std::size_t>(output.buffer().size() - used, 1u << 30);
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data() + consumed));
    stream.avail_in = static_cast<unsigned>(in_step);
    stream.next_out = reinterpret_cast<char*>(output.buffer().data() + used);
    stream.avail_out = static_cast<unsigned>(out_step);
    const int status = BZ2_bzDecompress(&stream);
    consumed += in_step - stream.avail_in;
    used += out_step - stream.avail_out;
    if (!output.plausible(used)) {
      result = fail("bz2", "does not start with a record");
      break;
    }
    if (status == BZ_STREAM_END) break;
    if (status != BZ_OK) {
      result = fail("bz2", brindle::cat("is damaged (bzip2 status ", status, ")"));
      break;
    }
    if (consumed == input.size() && stream.avail_out != 0) {
      result = fail("bz2", "ends inside its stream");
      break;
    }
  }
  BZ2_bzDecompressEnd(&stream);
  if (!result) return result;
  if (used != declared) return too_little("bz2", used, declared);
  output.buffer().shrink_to(used);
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

brindle::Result<void> decompress(Compression compression, brindle::ByteView input, std::uint64_t declared,
                                 std::uint64_t limit, RecordsStart start, Buffer& out) {
  if (declared > limit) {
    return brindle::fail({brindle::DecodeError::Kind::Mcap,
                          brindle::cat("it declares ", declared, " bytes of records, more than the ", limit,
                                       " a chunk may hold here")});
  }
  if (declared == 0 && input.empty()) {
    out.shrink_to(0);
    return {};
  }
  switch (compression) {
    case Compression::None: {
      if (input.size() != declared) {
        return fail("uncompressed", brindle::cat("is ", input.size(), " bytes, not the ", declared, " declared"));
      }
      auto made = out.reset(declared, "a chunk");
      if (!made) return made;
      std::memcpy(out.data(), input.data(), input.size());
      return {};
    }
    case Compression::Zstd: return zstd(input, declared, start, out);
    case Compression::Lz4: return lz4(input, declared, start, out);
    case Compression::Bz2: return bz2(input, declared, start, out);
  }
  return {};
}

}  // namespace recording
