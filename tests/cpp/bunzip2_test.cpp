// The fast bzip2 decoder against the reference library: the same bytes for
// every stream the library writes, and never a success the library would
// not give (wrong sizes, cuts, damaged bytes).
#include <gtest/gtest.h>

#include <bzlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "recording/bunzip2.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes compress(const Bytes& data, int level) {
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  Bytes out(size);
  Bytes in = data;
  in.reserve(1);  // the library refuses a null source, even of no bytes
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, reinterpret_cast<char*>(in.data()),
                                     static_cast<unsigned int>(in.size()), level, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

// The reference library's reading of `stream` into `size` bytes, or nothing.
std::optional<Bytes> reference(const Bytes& stream, std::size_t size) {
  Bytes out(size + 1);
  unsigned int got = static_cast<unsigned int>(out.size());
  Bytes in = stream;
  const int status = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &got,
                                                reinterpret_cast<char*>(in.data()),
                                                static_cast<unsigned int>(in.size()), 0, 0);
  if (status != BZ_OK || got != size) return std::nullopt;
  out.resize(got);
  return out;
}

std::optional<Bytes> fast(const Bytes& stream, std::size_t size) {
  Bytes out(size);
  if (!recording::bunzip2_exact(stream, out)) return std::nullopt;
  return out;
}

struct Rng {
  std::uint32_t x;
  std::uint32_t next() {
    x = x * 1103515245 + 12345;
    return x >> 8;
  }
};

// Data of the shapes bzip2 treats apart: noise, text, and runs around the
// four bytes after which a count follows.
Bytes shaped(const std::string& kind, std::size_t n, std::uint32_t seed) {
  Rng rng{seed};
  Bytes b;
  b.reserve(n);
  if (kind == "noise") {
    while (b.size() < n) b.push_back(static_cast<std::uint8_t>(rng.next()));
  } else if (kind == "text") {
    const std::string words[] = {"header ", "stamp ", "frame_id ", "base_link ", "0.001 ", "\n", "odom "};
    while (b.size() < n) {
      const std::string& w = words[rng.next() % 7];
      b.insert(b.end(), w.begin(), w.end());
    }
    b.resize(n);
  } else if (kind == "runs") {
    while (b.size() < n) {
      const std::size_t lengths[] = {1, 3, 4, 5, 8, 255, 259, 260, 1000};
      b.insert(b.end(), lengths[rng.next() % 9], static_cast<std::uint8_t>(rng.next() % 4));
    }
    b.resize(n);
  } else if (kind == "same") {
    b.assign(n, 0x2A);
  } else {  // "few": a small alphabet, so some symbols are unused
    while (b.size() < n) b.push_back(static_cast<std::uint8_t>("ab\x00\xff"[rng.next() % 4]));
  }
  return b;
}

TEST(Bunzip2, DecodesWhatTheLibraryWritesAtEveryLevel) {
  const std::size_t sizes[] = {0, 1, 4, 5, 100, 4096, 99'999, 250'000, 900'003, 2'000'000};
  for (const std::string kind : {"noise", "text", "runs", "same", "few"}) {
    for (std::size_t n : sizes) {
      for (int level : {1, 5, 9}) {
        const Bytes data = shaped(kind, n, static_cast<std::uint32_t>(n + level));
        const Bytes stream = compress(data, level);
        const auto got = fast(stream, data.size());
        ASSERT_TRUE(got.has_value()) << kind << " " << n << " level " << level;
        ASSERT_TRUE(*got == data) << kind << " " << n << " level " << level;
        // Only the exact size is accepted.
        EXPECT_FALSE(fast(stream, data.size() + 1).has_value());
        if (!data.empty()) EXPECT_FALSE(fast(stream, data.size() - 1).has_value());
      }
    }
  }
}

TEST(Bunzip2, CutStreamsAreRefused) {
  const Bytes data = shaped("text", 300'000, 7);
  const Bytes stream = compress(data, 1);  // several blocks
  for (std::size_t keep = 0; keep < stream.size(); keep += (keep < 64 || stream.size() - keep < 64) ? 1 : 97) {
    const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(keep));
    ASSERT_FALSE(fast(cut, data.size()).has_value()) << keep;
  }
}

// A damaged byte anywhere: refused, or (damage the CRCs cannot see, such as
// padding after the end) the very bytes the library gives.
TEST(Bunzip2, DamagedStreamsAreRefusedOrReadAsTheLibraryReadsThem) {
  for (const std::string kind : {"text", "runs", "noise"}) {
    const Bytes data = shaped(kind, 6'000, 3);
    const Bytes stream = compress(data, 9);
    for (std::size_t at = 0; at < stream.size(); ++at) {
      for (std::uint8_t flip : {0x01, 0xFF}) {
        Bytes damaged = stream;
        damaged[at] ^= flip;
        const auto got = fast(damaged, data.size());
        if (got) {
          const auto want = reference(damaged, data.size());
          ASSERT_TRUE(want.has_value()) << kind << " byte " << at;
          ASSERT_TRUE(*got == *want) << kind << " byte " << at;
        }
      }
    }
  }
}

TEST(Bunzip2, WhatIsNotBzip2IsRefused) {
  const Bytes cases[] = {{}, {'B', 'Z'}, {'B', 'Z', 'h', '0'}, {'B', 'Z', 'h', '9'}, Bytes(64, 0), Bytes(64, 0xFF)};
  for (const Bytes& c : cases) EXPECT_FALSE(fast(c, 10).has_value());
  // A valid empty stream is refused for any size but 0.
  const Bytes empty = compress({}, 9);
  EXPECT_TRUE(fast(empty, 0).has_value());
  EXPECT_FALSE(fast(empty, 1).has_value());
}

}  // namespace
