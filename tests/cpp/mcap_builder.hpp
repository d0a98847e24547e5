// A small MCAP writer for the reader's tests: records laid out by hand, so
// that a test can write any layout, valid or damaged, and say in a line
// what each record is.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "recording/crc32.hpp"

namespace mcap_test {

using Bytes = std::vector<std::uint8_t>;

inline void u8(Bytes& b, std::uint8_t v) { b.push_back(v); }
inline void u16(Bytes& b, std::uint16_t v) { for (int i = 0; i < 2; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
inline void u32(Bytes& b, std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
inline void u64(Bytes& b, std::uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i))); }
inline void str(Bytes& b, const std::string& s) {
  u32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
inline void record(Bytes& out, std::uint8_t opcode, const Bytes& body) {
  u8(out, opcode);
  u64(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

inline Bytes schema(std::uint16_t id, const std::string& name, const std::string& text) {
  Bytes b;
  u16(b, id);
  str(b, name);
  str(b, "ros2msg");
  str(b, text);
  Bytes r;
  record(r, 0x03, b);
  return r;
}

inline Bytes channel(std::uint16_t id, std::uint16_t schema_id, const std::string& topic) {
  Bytes b;
  u16(b, id);
  u16(b, schema_id);
  str(b, topic);
  str(b, "cdr");
  u32(b, 0);  // no metadata
  Bytes r;
  record(r, 0x04, b);
  return r;
}

inline Bytes message(std::uint16_t channel_id, std::uint64_t log_time, std::uint8_t fill = 0) {
  Bytes b;
  u16(b, channel_id);
  u32(b, 0);
  u64(b, log_time);
  u64(b, log_time);
  for (int i = 0; i < 4; ++i) b.push_back(fill);
  Bytes r;
  record(r, 0x05, b);
  return r;
}

struct ChunkSpec {
  std::uint64_t start = 0, end = 0;
  Bytes records;
  std::string compression;  // "" or "zstd"
  bool crc = true;
  std::int64_t declared_delta = 0;  // added to the declared uncompressed size
};

inline Bytes chunk(const ChunkSpec& c) {
  Bytes data = c.records;
  if (c.compression == "zstd") {
    Bytes z(ZSTD_compressBound(c.records.size()));
    z.resize(ZSTD_compress(z.data(), z.size(), c.records.data(), c.records.size(), 1));
    data = z;
  }
  Bytes b;
  u64(b, c.start);
  u64(b, c.end);
  u64(b, static_cast<std::uint64_t>(static_cast<std::int64_t>(c.records.size()) + c.declared_delta));
  u32(b, c.crc ? recording::crc32(c.records) : 0);
  str(b, c.compression);
  u64(b, data.size());
  b.insert(b.end(), data.begin(), data.end());
  Bytes r;
  record(r, 0x06, b);
  return r;
}

// A file: magic, header, the given data records, and optionally a summary
// with chunk indexes for every chunk record found among them.
struct File {
  Bytes bytes;

  File() {
    bytes = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
    Bytes h;
    str(h, "");
    str(h, "test");
    record(bytes, 0x01, h);
  }
  std::uint64_t add(const Bytes& records) {
    const std::uint64_t at = bytes.size();
    bytes.insert(bytes.end(), records.begin(), records.end());
    return at;
  }
  // Closes the file: DataEnd, then a summary of `summary` records (chunk
  // indexes built from `chunks`: offset and the chunk's times), the footer
  // and the magic.
  void finish(const std::vector<std::pair<std::uint64_t, ChunkSpec>>& chunks, const Bytes& summary_records = {},
              bool summary = true) {
    Bytes d;
    u32(d, 0);
    record(bytes, 0x0F, d);
    std::uint64_t summary_start = 0;
    if (summary) {
      summary_start = bytes.size();
      bytes.insert(bytes.end(), summary_records.begin(), summary_records.end());
      for (const auto& [offset, c] : chunks) {
        const std::uint64_t length = 9 + 8 + 8 + 8 + 4 + 4 + c.compression.size() + 8 +
                                     (c.compression.empty() ? c.records.size() : 0);
        Bytes b;
        u64(b, c.start);
        u64(b, c.end);
        u64(b, offset);
        // The chunk's own length, read back from its record header.
        std::uint64_t stored = 0;
        for (int i = 0; i < 8; ++i) stored |= std::uint64_t{bytes[offset + 1 + i]} << (8 * i);
        (void)length;
        u64(b, 9 + stored);
        u32(b, 0);  // no message indexes listed
        u64(b, 0);
        str(b, c.compression);
        u64(b, 0);
        u64(b, c.records.size());
        record(bytes, 0x08, b);
      }
    }
    Bytes f;
    u64(f, summary_start);
    u64(f, 0);
    u32(f, 0);
    record(bytes, 0x02, f);
    const std::uint8_t magic[] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
    bytes.insert(bytes.end(), magic, magic + 8);
  }
};

}  // namespace mcap_test
