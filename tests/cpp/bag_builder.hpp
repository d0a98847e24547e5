// A small ROS 1 bag writer for the reader's tests: records laid out by hand
// as a recorder lays them out (the bag header padded to 4096 bytes, chunks
// each followed by their index data records, the index of connection and
// chunk info records at the end), so that a test can write any layout,
// valid or damaged, and say in a line what each record is.
#pragma once

#include <bzlib.h>
#include <lz4frame.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace bag_test {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kSecond = 1'000'000'000;

inline Bytes u32(std::uint32_t v) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
inline Bytes u64(std::uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
// A bag time: seconds, then nanoseconds.
inline Bytes time(std::uint64_t ns) {
  Bytes b = u32(static_cast<std::uint32_t>(ns / kSecond));
  const Bytes n = u32(static_cast<std::uint32_t>(ns % kSecond));
  b.insert(b.end(), n.begin(), n.end());
  return b;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

using Fields = std::vector<std::pair<std::string, Bytes>>;

// Fields as a header: each a 4-byte length, then name=value.
inline Bytes header(const Fields& fields) {
  Bytes out;
  for (const auto& [name, value] : fields) {
    append(out, u32(static_cast<std::uint32_t>(name.size() + 1 + value.size())));
    append(out, text(name + "="));
    append(out, value);
  }
  return out;
}

inline Bytes record(const Fields& fields, const Bytes& data) {
  const Bytes h = header(fields);
  Bytes out = u32(static_cast<std::uint32_t>(h.size()));
  append(out, h);
  append(out, u32(static_cast<std::uint32_t>(data.size())));
  append(out, data);
  return out;
}

inline Bytes op(std::uint8_t code) { return Bytes{code}; }

struct Connection {
  std::uint32_t id = 0;
  std::string topic;
  std::string type = "test_msgs/Sample";
  std::string definition = "int32 n\n";
};

inline Bytes connection(const Connection& c) {
  const Bytes data = header({{"topic", text(c.topic)},
                             {"type", text(c.type)},
                             {"md5sum", text("0123456789abcdef0123456789abcdef")},
                             {"message_definition", text(c.definition)},
                             {"callerid", text("/recorder")}});
  return record({{"op", op(0x07)}, {"conn", u32(c.id)}, {"topic", text(c.topic)}}, data);
}

struct Message {
  std::uint32_t conn = 0;
  std::uint64_t time = 0;  // nanoseconds
  Bytes data;
};

inline Bytes message(const Message& m) {
  return record({{"op", op(0x02)}, {"conn", u32(m.conn)}, {"time", time(m.time)}}, m.data);
}

// A payload of "int32 n".
inline Bytes payload(std::int32_t n) { return u32(static_cast<std::uint32_t>(n)); }

inline Bytes compress(const std::string& compression, const Bytes& records) {
  if (compression == "bz2") {
    unsigned int size = static_cast<unsigned int>(records.size() + records.size() / 100 + 600);
    Bytes out(size);
    Bytes in = records;
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, reinterpret_cast<char*>(in.data()),
                             static_cast<unsigned int>(in.size()), 9, 0, 0);
    out.resize(size);
    return out;
  }
  if (compression == "lz4") {
    Bytes out(LZ4F_compressFrameBound(records.size(), nullptr));
    out.resize(LZ4F_compressFrame(out.data(), out.size(), records.data(), records.size(), nullptr));
    return out;
  }
  return records;
}

// What a chunk holds and how it is stored.
struct ChunkSpec {
  std::vector<Message> messages;
  std::string compression = "none";
  std::int64_t size_delta = 0;  // added to the declared uncompressed size
  bool index = true;            // index data records after it
};

// A bag: records appended as a recorder writes them; close() adds the
// index and fills the bag header in.
class Bag {
 public:
  Bytes bytes;
  std::vector<Connection> connections;
  struct Info {
    std::uint64_t pos, start, end;
    std::map<std::uint32_t, std::uint32_t> counts;
  };
  std::vector<Info> infos;

  explicit Bag(std::vector<Connection> conns) : connections(std::move(conns)) {
    bytes = text("#ROSBAG V2.0\n");
    write_header(0, 0, 0);
  }

  // Writes a chunk and its index data records; returns the chunk's offset.
  // A connection's record goes into the first chunk that uses it.
  std::uint64_t chunk(const ChunkSpec& spec) {
    Bytes records;
    std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::uint32_t>>> index;
    for (const Message& m : spec.messages) {
      if (!written_.contains(m.conn)) {
        written_.insert(m.conn);
        for (const Connection& c : connections) {
          if (c.id == m.conn) append(records, connection(c));
        }
      }
      index[m.conn].emplace_back(m.time, static_cast<std::uint32_t>(records.size()));
      append(records, message(m));
    }
    const Bytes data = compress(spec.compression, records);
    const std::uint64_t at = bytes.size();
    const auto declared = static_cast<std::uint32_t>(static_cast<std::int64_t>(records.size()) + spec.size_delta);
    append(bytes, record({{"op", op(0x05)}, {"compression", text(spec.compression)}, {"size", u32(declared)}}, data));
    Info info{at, ~std::uint64_t{0}, 0, {}};
    for (const auto& [conn, entries] : index) {
      Bytes d;
      for (const auto& [t, off] : entries) {
        append(d, time(t));
        append(d, u32(off));
        info.start = std::min(info.start, t);
        info.end = std::max(info.end, t);
      }
      info.counts[conn] = static_cast<std::uint32_t>(entries.size());
      if (spec.index) {
        append(bytes, record({{"op", op(0x04)},
                              {"ver", u32(1)},
                              {"conn", u32(conn)},
                              {"count", u32(static_cast<std::uint32_t>(entries.size()))}},
                             d));
      }
    }
    if (spec.messages.empty()) info.start = 0;
    infos.push_back(info);
    return at;
  }

  // The index: every connection, then a chunk info per chunk; the bag
  // header then says where it lies. Returns its position.
  std::uint64_t close() {
    const std::uint64_t index_pos = bytes.size();
    for (const Connection& c : connections) append(bytes, connection(c));
    for (const Info& info : infos) {
      Bytes d;
      for (const auto& [conn, n] : info.counts) {
        append(d, u32(conn));
        append(d, u32(n));
      }
      append(bytes, record({{"op", op(0x06)},
                            {"ver", u32(1)},
                            {"chunk_pos", u64(info.pos)},
                            {"start_time", time(info.start)},
                            {"end_time", time(info.end)},
                            {"count", u32(static_cast<std::uint32_t>(info.counts.size()))}},
                           d));
    }
    write_header(index_pos, static_cast<std::uint32_t>(connections.size()), static_cast<std::uint32_t>(infos.size()));
    return index_pos;
  }

  // The bag header record at byte 13, padded to 4096 bytes as recorders
  // pad it, so that closing rewrites it in place.
  void write_header(std::uint64_t index_pos, std::uint32_t conns, std::uint32_t chunks) {
    const Bytes h = header({{"index_pos", u64(index_pos)},
                            {"conn_count", u32(conns)},
                            {"chunk_count", u32(chunks)},
                            {"op", op(0x03)}});
    const std::size_t data = 4096 - 13 - 4 - h.size() - 4;
    Bytes r = record({{"index_pos", u64(index_pos)},
                      {"conn_count", u32(conns)},
                      {"chunk_count", u32(chunks)},
                      {"op", op(0x03)}},
                     Bytes(data, ' '));
    if (bytes.size() < 13 + r.size()) bytes.resize(13 + r.size());
    std::copy(r.begin(), r.end(), bytes.begin() + 13);
  }

 private:
  std::set<std::uint32_t> written_;
};

// Where the field `name` of the record at `offset` keeps its value.
inline std::size_t field_at(const Bytes& bag, std::size_t offset, const std::string& name) {
  std::uint32_t header_length = 0;
  for (int i = 0; i < 4; ++i) header_length |= std::uint32_t{bag[offset + i]} << (8 * i);
  std::size_t p = offset + 4;
  while (p < offset + 4 + header_length) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= std::uint32_t{bag[p + i]} << (8 * i);
    const std::string field(bag.begin() + static_cast<std::ptrdiff_t>(p + 4),
                            bag.begin() + static_cast<std::ptrdiff_t>(p + 4 + n));
    if (field.compare(0, name.size() + 1, name + "=") == 0) return p + 4 + name.size() + 1;
    p += 4 + n;
  }
  return 0;
}

// Where the data length of the record at `offset` lies.
inline std::size_t data_length_at(const Bytes& bag, std::size_t offset) {
  std::uint32_t header_length = 0;
  for (int i = 0; i < 4; ++i) header_length |= std::uint32_t{bag[offset + i]} << (8 * i);
  return offset + 4 + header_length;
}

inline void put32(Bytes& bag, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bag[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(Bytes& bag, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) bag[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace bag_test
