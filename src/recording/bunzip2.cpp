#include "recording/bunzip2.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace recording {

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;
constexpr int kMaxGroups = 6;
constexpr int kMaxAlpha = 258;
constexpr int kMaxCodeLength = 20;
constexpr int kGroupSize = 50;
constexpr int kMaxSelectors = 32767;
constexpr int kLookup = 10;  // bits of the first lookup

// The bzip2 CRC: CRC-32's polynomial, most significant bit first. Tables
// for eight bytes at a time.
struct CrcTables {
  std::uint32_t t[8][256];
  CrcTables() {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t c = b << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[0][b] = c;
    }
    for (int k = 1; k < 8; ++k) {
      for (int b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    }
  }
};
const CrcTables kCrc;

std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  const auto& t = kCrc.t;
  while (n >= 8) {
    const std::uint32_t x = crc ^ (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]);
    const std::uint32_t y = std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
    crc = t[7][x >> 24] ^ t[6][(x >> 16) & 0xFF] ^ t[5][(x >> 8) & 0xFF] ^ t[4][x & 0xFF] ^ t[3][y >> 24] ^
          t[2][(y >> 16) & 0xFF] ^ t[1][(y >> 8) & 0xFF] ^ t[0][y & 0xFF];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
  return crc;
}

// Bits most significant first. Past the input it reads zeros and counts
// them: a stream that needed them is cut short.
class Bits {
 public:
  Bits(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

  void refill() {
    if (end_ - p_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p_, 8);
      word = __builtin_bswap64(word);
      buf_ |= word >> count_;
      const int taken = (63 - count_) >> 3;  // whole bytes that fit
      p_ += taken;
      count_ += taken * 8;
      buf_ &= count_ == 64 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> count_);
      return;
    }
    while (count_ <= 56) {
      std::uint64_t byte = 0;
      if (p_ < end_) byte = *p_++;
      else padded_ += 8;
      buf_ |= byte << (56 - count_);
      count_ += 8;
    }
  }
  // The next `n` bits (1 to 32), not consumed.
  std::uint32_t peek(int n) {
    if (count_ < n) refill();
    return static_cast<std::uint32_t>(buf_ >> (64 - n));
  }
  void skip(int n) {
    buf_ <<= n;
    count_ -= n;
  }
  std::uint32_t get(int n) {
    const std::uint32_t v = peek(n);
    skip(n);
    return v;
  }
  std::uint64_t get48() {
    const std::uint64_t high = get(24);
    return high << 24 | get(24);
  }
  // Whether bits past the input were consumed.
  bool overrun() const { return padded_ > count_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t buf_ = 0;  // the next bits at the top
  int count_ = 0;          // how many of them are valid
  int padded_ = 0;         // zero bits added past the input
};

// A canonical Huffman code as bzip2 assigns them: by length, then symbol.
struct Code {
  std::uint16_t fast[1 << kLookup];  // symbol << 5 | length; length 0: a longer code, or none
  std::uint32_t first_code[kMaxCodeLength + 2];
  std::uint32_t count[kMaxCodeLength + 2];
  std::uint32_t first_index[kMaxCodeLength + 2];
  std::uint16_t symbols[kMaxAlpha];  // by length, then symbol
  int max_length;

  // False for lengths no encoder writes (more codes than a length holds).
  bool build(const std::uint8_t* lengths, int alpha) {
    std::fill(std::begin(count), std::end(count), 0u);
    max_length = 0;
    for (int i = 0; i < alpha; ++i) {
      ++count[lengths[i]];
      max_length = std::max<int>(max_length, lengths[i]);
    }
    std::uint32_t code = 0, index = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l) {
      first_code[l] = code;
      first_index[l] = index;
      code += count[l];
      if (code > (1u << l)) return false;
      index += count[l];
      code <<= 1;
    }
    std::uint32_t next[kMaxCodeLength + 2];
    std::copy(std::begin(first_index), std::end(first_index), next);
    for (int i = 0; i < alpha; ++i) symbols[next[lengths[i]]++] = static_cast<std::uint16_t>(i);
    std::fill(std::begin(fast), std::end(fast), std::uint16_t{0});
    for (int l = 1; l <= std::min(kLookup, max_length); ++l) {
      for (std::uint32_t k = 0; k < count[l]; ++k) {
        const std::uint32_t c = first_code[l] + k;
        const std::uint16_t entry = static_cast<std::uint16_t>(symbols[first_index[l] + k] << 5 | l);
        const std::uint32_t from = c << (kLookup - l), span = 1u << (kLookup - l);
        for (std::uint32_t e = 0; e < span; ++e) fast[from + e] = entry;
      }
    }
    return true;
  }

  // The next symbol, or -1 for a code that names none.
  int decode(Bits& bits) const {
    const std::uint16_t e = fast[bits.peek(kLookup)];
    if (e & 31) {
      bits.skip(e & 31);
      return e >> 5;
    }
    for (int l = kLookup + 1; l <= max_length; ++l) {
      const std::uint32_t offset = bits.peek(l) - first_code[l];
      if (offset < count[l]) {
        bits.skip(l);
        return symbols[first_index[l] + offset];
      }
    }
    return -1;
  }
};

// What one thread keeps between blocks: vectors of the largest block its
// streams allow (900,000 bytes at most, 5.4 MB in all).
struct Work {
  std::size_t capacity = 0;
  std::unique_ptr<std::uint8_t[]> ll, text;
  std::unique_ptr<std::uint32_t[]> forward;
  Code codes[kMaxGroups];
  std::uint8_t selectors[kMaxSelectors];

  void reserve(std::size_t block) {
    if (block <= capacity) return;
    ll = std::make_unique_for_overwrite<std::uint8_t[]>(block);
    text = std::make_unique_for_overwrite<std::uint8_t[]>(block);
    forward = std::make_unique_for_overwrite<std::uint32_t[]>(block);
    capacity = block;
  }
};

Work& work() {
  thread_local std::unique_ptr<Work> kept;
  if (!kept) kept = std::make_unique<Work>();
  return *kept;
}

// Decodes one block (after its magic) into out[at, ...); false when it
// cannot, or its CRC does not match.
bool block(Bits& bits, Work& w, std::size_t max_block, std::span<std::uint8_t> out, std::size_t& at,
           std::uint32_t& crc) {
  crc = bits.get(32);
  if (bits.get(1) != 0) return false;  // randomised: left to the reference library
  const std::uint32_t orig_ptr = bits.get(24);
  // The symbols in use.
  std::uint8_t unseq[256];
  int in_use = 0;
  const std::uint32_t ranges = bits.get(16);
  for (int i = 0; i < 16; ++i) {
    if (!(ranges & (0x8000u >> i))) continue;
    const std::uint32_t used = bits.get(16);
    for (int j = 0; j < 16; ++j) {
      if (used & (0x8000u >> j)) unseq[in_use++] = static_cast<std::uint8_t>(i * 16 + j);
    }
  }
  if (in_use == 0) return false;
  const int alpha = in_use + 2;
  const int groups = static_cast<int>(bits.get(3));
  if (groups < 2 || groups > kMaxGroups) return false;
  const int selectors = static_cast<int>(bits.get(15));
  if (selectors < 1) return false;
  {
    std::uint8_t order[kMaxGroups];
    for (int g = 0; g < groups; ++g) order[g] = static_cast<std::uint8_t>(g);
    for (int i = 0; i < selectors; ++i) {
      int j = 0;
      while (bits.get(1)) {
        if (++j >= groups) return false;
      }
      const std::uint8_t g = order[j];
      std::memmove(order + 1, order, static_cast<std::size_t>(j));
      order[0] = g;
      w.selectors[i] = g;
    }
  }
  for (int g = 0; g < groups; ++g) {
    std::uint8_t lengths[kMaxAlpha];
    int length = static_cast<int>(bits.get(5));
    for (int i = 0; i < alpha; ++i) {
      for (;;) {
        if (length < 1 || length > kMaxCodeLength) return false;
        if (!bits.get(1)) break;
        length += bits.get(1) ? -1 : 1;
      }
      lengths[i] = static_cast<std::uint8_t>(length);
    }
    if (!w.codes[g].build(lengths, alpha)) return false;
  }
  if (bits.overrun()) return false;

  // Huffman symbols to move-to-front indexes and runs, to the BWT's last column.
  std::uint32_t counts[256] = {};
  std::uint8_t order[256] = {};
  for (int i = 0; i < in_use; ++i) order[i] = static_cast<std::uint8_t>(i);
  std::uint8_t* ll = w.ll.get();
  std::size_t n = 0;
  const int end_of_block = in_use + 1;
  int selector = -1, left = 0;
  const Code* code = nullptr;
  std::size_t run = 0, weight = 1;
  for (;;) {
    if (left == 0) {
      if (++selector >= selectors) return false;
      code = &w.codes[w.selectors[selector]];
      left = kGroupSize;
    }
    --left;
    const int symbol = code->decode(bits);
    if (symbol < 0) return false;
    if (symbol <= 1) {  // RUNA, RUNB: a run of the front symbol, its length in bijective base 2
      run += static_cast<std::size_t>(symbol + 1) * weight;
      weight <<= 1;
      if (weight > (std::size_t{1} << 21)) return false;
      continue;
    }
    if (run > 0) {
      if (run > max_block - n) return false;
      const std::uint8_t c = unseq[order[0]];
      std::memset(ll + n, c, run);
      counts[c] += static_cast<std::uint32_t>(run);
      n += run;
      run = 0;
      weight = 1;
    }
    if (symbol == end_of_block) break;
    if (n >= max_block) return false;
    const int index = symbol - 1;
    std::uint8_t v;
    if (index < 8) {
      // Most indexes are small: one word shifted instead of a move.
      std::uint64_t word;
      std::memcpy(&word, order, 8);
      const int shift = 8 * index;
      v = static_cast<std::uint8_t>(word >> shift);
      const std::uint64_t below = shift == 0 ? 0 : word & ((std::uint64_t{1} << shift) - 1);
      const std::uint64_t above = index == 7 ? 0 : word & ~((std::uint64_t{1} << (shift + 8)) - 1);
      word = above | below << 8 | v;
      std::memcpy(order, &word, 8);
    } else {
      v = order[index];
      std::memmove(order + 1, order, static_cast<std::size_t>(index));
      order[0] = v;
    }
    const std::uint8_t c = unseq[v];
    ll[n++] = c;
    ++counts[c];
    if ((n & 0xFFF) == 0 && bits.overrun()) return false;
  }
  if (bits.overrun() || orig_ptr >= n) return false;

  // The inverse BWT. Each row's entry holds the row of the text's next
  // character and its own first character (the column of sorted
  // characters, known from the bucket it is written to), so that a step of
  // the walk is one load and the vector is made in one pass.
  std::uint32_t next[256];
  std::uint32_t sum = 0;
  for (int c = 0; c < 256; ++c) {
    next[c] = sum;
    sum += counts[c];
  }
  std::uint32_t* forward = w.forward.get();
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t c = ll[i];
    forward[next[c]++] = i << 8 | c;
  }
  // PERF NOTE: the walk is a chain of dependent loads, a cache miss a step
  // for vectors larger than the core's cache. Walking from both ends at once
  // (a second vector for the way back) doubled the misses in flight but
  // also the memory touched, and measured slower; one vector it is.
  std::uint8_t* text = w.text.get();
  std::uint32_t row = orig_ptr;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t e = forward[row];
    text[k] = static_cast<std::uint8_t>(e);
    row = e >> 8;
  }

  // Runs of four equal bytes are followed by a count of more.
  const std::size_t start = at;
  std::uint8_t* dst = out.data() + at;
  std::uint8_t* const dst_end = out.data() + out.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy up to the next four equal bytes at once.
    std::size_t j = i;
    while (j + 3 < n && !(text[j] == text[j + 1] && text[j] == text[j + 2] && text[j] == text[j + 3])) ++j;
    if (j + 3 >= n) j = n;  // no run of four in the rest
    const std::size_t plain = j - i;
    if (plain > static_cast<std::size_t>(dst_end - dst)) return false;
    std::memcpy(dst, text + i, plain);
    dst += plain;
    i = j;
    if (i >= n) break;
    // Four equal bytes, then their count.
    if (dst_end - dst < 4) return false;
    std::memset(dst, text[i], 4);
    dst += 4;
    if (i + 4 >= n) {
      i = n;  // a run of four at the block's end has no count
      break;
    }
    const std::uint8_t more = text[i + 4];
    if (more > dst_end - dst) return false;
    std::memset(dst, text[i], more);
    dst += more;
    i += 5;
  }
  at = static_cast<std::size_t>(dst - out.data());
  const std::uint32_t got = ~crc_update(0xFFFFFFFFu, out.data() + start, at - start);
  return got == crc;
}

}  // namespace

bool bunzip2_exact(brindle::ByteView input, std::span<std::uint8_t> out) {
  if (input.size() < 4 || input[0] != 'B' || input[1] != 'Z' || input[2] != 'h' || input[3] < '1' ||
      input[3] > '9') {
    return false;
  }
  const std::size_t max_block = static_cast<std::size_t>(input[3] - '0') * 100000;
  Bits bits(input.data() + 4, input.data() + input.size());
  Work& w = work();
  try {
    w.reserve(max_block);
  } catch (const std::bad_alloc&) {
    return false;  // the reference library then says what it can
  }
  std::size_t at = 0;
  std::uint32_t combined = 0;
  for (;;) {
    const std::uint64_t magic = bits.get48();
    if (magic == kEndMagic) break;
    if (magic != kBlockMagic) return false;
    std::uint32_t crc = 0;
    if (!block(bits, w, max_block, out, at, crc)) return false;
    combined = (combined << 1 | combined >> 31) ^ crc;
  }
  const std::uint32_t stated = bits.get(32);
  return !bits.overrun() && stated == combined && at == out.size();
}

}  // namespace recording
