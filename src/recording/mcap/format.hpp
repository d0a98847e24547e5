// The MCAP byte layout: magic, opcodes, and a bounds-checked reader of
// record fields. Integers are little-endian whatever the host; strings and
// byte arrays carry a length prefix that is checked against the bytes of
// the record before anything is read or allocated.
#pragma once

#include <cstdint>
#include <bit>
#include <cstring>
#include <string_view>

#include "brindle/decode/schema/model.hpp"
#include "recording/little_endian.hpp"

namespace recording::mcap {

using brindle::ByteView;

inline constexpr std::uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
inline constexpr std::size_t kMagicSize = 8;
inline constexpr std::size_t kRecordHeader = 9;  // opcode, uint64 length
// A footer record and the closing magic: what a whole file ends with.
inline constexpr std::size_t kFooterRecordSize = kRecordHeader + 8 + 8 + 4;
inline constexpr std::size_t kTailSize = kFooterRecordSize + kMagicSize;

enum Opcode : std::uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kAttachment = 0x09,
  kAttachmentIndex = 0x0A,
  kStatistics = 0x0B,
  kMetadata = 0x0C,
  kMetadataIndex = 0x0D,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

// "Chunk record", "opcode 0x42": how errors name a record.
std::string_view record_name(std::uint8_t opcode);


// Reads the fields of one record body in order. A read past the body sets
// `ok` false and yields zeros and empty views from then on, so a parser
// reads all its fields and checks `ok` once.
class FieldReader {
 public:
  explicit FieldReader(ByteView body) : p_(body.data()), left_(body.size()) {}

  bool ok() const { return ok_; }
  std::size_t left() const { return left_; }

  std::uint8_t u8() { return take(1) ? p_[-1] : 0; }
  std::uint16_t u16() { return take(2) ? le16(p_ - 2) : 0; }
  std::uint32_t u32() { return take(4) ? le32(p_ - 4) : 0; }
  std::uint64_t u64() { return take(8) ? le64(p_ - 8) : 0; }
  // uint32 length, then that many bytes.
  std::string_view string() {
    const std::uint32_t n = u32();
    if (!ok_ || !take(n)) return {};
    return {reinterpret_cast<const char*>(p_ - n), n};
  }
  ByteView bytes32() {
    const std::uint32_t n = u32();
    if (!ok_ || !take(n)) return {};
    return {p_ - n, n};
  }
  ByteView bytes64() {
    const std::uint64_t n = u64();
    if (!ok_ || n > left_ || !take(static_cast<std::size_t>(n))) {
      ok_ = false;
      return {};
    }
    return {p_ - n, static_cast<std::size_t>(n)};
  }
  // The rest of the body.
  ByteView rest() {
    ByteView out(p_, left_);
    p_ += left_;
    left_ = 0;
    return out;
  }

 private:
  bool take(std::size_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      return false;
    }
    p_ += n;
    left_ -= n;
    return true;
  }

  const std::uint8_t* p_;
  std::size_t left_;
  bool ok_ = true;
};

}  // namespace recording::mcap
