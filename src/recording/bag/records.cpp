/*
 * Turns the header fields and data of ROS 1 bag records into the structures the reader uses, and
 * words the errors found in them. read_fields walks a record header once and keeps each known
 * field as a view into that header. The parse functions then check that each needed field is
 * present and of the right width, and decode little-endian integers and bag times. They fail with
 * a sentence that the caller places with located. Fields only borrows the header's bytes, so the
 * header must outlive it, while the strings in the parsed records are copies.
 */
#include "recording/bag/records.hpp"

#include "brindle/text.hpp"

namespace recording::bag {

using brindle::cat;

namespace {

// A null data pointer is how Fields marks an absent field, so a missing field and a mis-sized one
// get different messages, and le32 only ever reads exactly four bytes.
brindle::Result<std::uint32_t> u32_field(ByteView v, std::string_view name) {
  if (v.data() == nullptr) return brindle::fail(bag_error(cat("it has no '", name, "' field")));
  if (v.size() != 4) return brindle::fail(bag_error(cat("its '", name, "' field is ", v.size(), " bytes, not 4")));
  return le32(v.data());
}

brindle::Result<std::uint64_t> u64_field(ByteView v, std::string_view name) {
  if (v.data() == nullptr) return brindle::fail(bag_error(cat("it has no '", name, "' field")));
  if (v.size() != 8) return brindle::fail(bag_error(cat("its '", name, "' field is ", v.size(), " bytes, not 8")));
  return le64(v.data());
}

// The width check goes through u64_field, whose value serves only to pass its error on; the time
// itself is decoded by bag_time from the same eight bytes.
brindle::Result<std::uint64_t> time_field(ByteView v, std::string_view name) {
  auto raw = u64_field(v, name);
  if (!raw) return raw;
  return bag_time(v.data());
}

// Views the bytes as characters without copying or checking UTF-8; each caller checks or converts
// where it needs to.
std::string_view text(ByteView v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

}  // namespace

std::string_view record_name(std::uint8_t op) {
  switch (op) {
    case kMessageData: return "message data record";
    case kBagHeader: return "bag header record";
    case kIndexData: return "index data record";
    case kChunk: return "chunk record";
    case kChunkInfo: return "chunk info record";
    case kConnection: return "connection record";
    default: return "record";
  }
}

brindle::DecodeError bag_error(std::string text) { return {brindle::DecodeError::Kind::RosBag, std::move(text)}; }

// An op that record_name does not name is given by its hex code, so the message still says which
// kind of record failed.
brindle::DecodeError located(std::uint64_t offset, std::uint8_t op, std::string_view why) {
  std::string what(record_name(op));
  if (what == "record") what = cat("record of op 0x", brindle::hex_byte(op));
  return bag_error(cat("the ", what, " at byte ", offset, ": ", why));
}

// Switching on the name's length first means each name is compared with at most two candidates.
// Unknown names are passed over, and a repeated field overwrites the earlier one. An op whose
// value is not one byte becomes 0x100, which is neither -1 (absent) nor any real op. The result of
// for_each_field, null or a reason, is returned unchanged.
const char* read_fields(ByteView header, Fields& out) {
  return for_each_field(header, [&](std::string_view name, ByteView value) {
    switch (name.size()) {
      case 2:
        if (name == "op") out.op = value.size() == 1 ? value[0] : 0x100;  // 0x100: no op code
        break;
      case 3:
        if (name == "ver") out.ver = value;
        break;
      case 4:
        if (name == "conn") out.conn = value;
        else if (name == "time") out.time = value;
        else if (name == "size") out.size = value;
        break;
      case 5:
        if (name == "topic") out.topic = value;
        else if (name == "count") out.count = value;
        break;
      case 8:
        if (name == "end_time") out.end_time = value;
        break;
      case 9:
        if (name == "index_pos") out.index_pos = value;
        else if (name == "chunk_pos") out.chunk_pos = value;
        break;
      case 10:
        if (name == "conn_count") out.conn_count = value;
        else if (name == "start_time") out.start_time = value;
        break;
      case 11:
        if (name == "compression") out.compression = value;
        else if (name == "chunk_count") out.chunk_count = value;
        break;
      default: break;
    }
  });
}

// The fields are checked in the order index_pos, conn_count, chunk_count, and the first failure is
// returned; index_pos is not checked against the file here.
Result<BagHeader> parse_bag_header(const Fields& f) {
  BagHeader h;
  auto index_pos = u64_field(f.index_pos, "index_pos");
  if (!index_pos) return brindle::fail(index_pos.error());
  auto conns = u32_field(f.conn_count, "conn_count");
  if (!conns) return brindle::fail(conns.error());
  auto chunks = u32_field(f.chunk_count, "chunk_count");
  if (!chunks) return brindle::fail(chunks.error());
  h.index_pos = *index_pos;
  h.conn_count = *conns;
  h.chunk_count = *chunks;
  return h;
}

Result<ChunkHeader> parse_chunk_header(const Fields& f) {
  ChunkHeader h;
  // The name is capped at 64 bytes before it is copied; its content is not checked, so an unknown
  // compression gets through to whoever opens the chunk.
  if (f.compression.data() == nullptr) return brindle::fail(bag_error("it has no 'compression' field"));
  if (f.compression.size() > 64) return brindle::fail(bag_error("its 'compression' field is not a compression's name"));
  auto size = u32_field(f.size, "size");
  if (!size) return brindle::fail(size.error());
  h.compression = text(f.compression);
  h.size = *size;
  return h;
}

Result<ConnectionRecord> parse_connection(const Fields& f, ByteView data) {
  ConnectionRecord c;
  auto conn = u32_field(f.conn, "conn");
  if (!conn) return brindle::fail(conn.error());
  c.conn = *conn;
  if (f.topic.data() == nullptr) return brindle::fail(bag_error("it has no 'topic' field"));
  c.topic = text(f.topic);
  if (!brindle::is_valid_utf8(c.topic)) return brindle::fail(bag_error("its topic is not UTF-8"));
  // The data is the connection's own header: fields of the same shape.
  bool has_type = false, has_definition = false;
  // Only type and message_definition are required here. md5sum and any other field are converted
  // to UTF-8 lossily. A topic field in the data is ignored, so the record header's topic stands.
  // md5sum is cleared first so that a repeated field replaces the old value rather than adding to
  // it.
  const char* bad = for_each_field(data, [&](std::string_view name, ByteView value) {
    if (name == "type") {
      c.type = text(value);
      has_type = true;
    } else if (name == "md5sum") {
      c.md5sum.clear();
      brindle::append_utf8_lossy(c.md5sum, text(value));
    } else if (name == "message_definition") {
      c.definition.assign(value.begin(), value.end());
      has_definition = true;
    } else if (name != "topic") {
      std::string v;
      brindle::append_utf8_lossy(v, text(value));
      std::string n;
      brindle::append_utf8_lossy(n, name);
      c.extra.emplace_back(std::move(n), std::move(v));
    }
  });
  if (bad != nullptr) return brindle::fail(bag_error(cat("its data: ", bad)));
  if (!has_type) return brindle::fail(bag_error("its data has no 'type' field"));
  if (!has_definition) return brindle::fail(bag_error("its data has no 'message_definition' field"));
  // The type is copied raw while scanning and checked as UTF-8 only once the whole data has been
  // read.
  if (!brindle::is_valid_utf8(c.type)) return brindle::fail(bag_error("its type name is not UTF-8"));
  return c;
}

// Returns no reason, unlike the other parsers. An absent field has size 0 and so fails the size
// test as well.
bool parse_message_header(const Fields& f, MessageHeader& out) {
  if (f.conn.size() != 4 || f.time.size() != 8) return false;
  out.conn = le32(f.conn.data());
  out.time = bag_time(f.time.data());
  return true;
}

Result<IndexDataHeader> parse_index_data(const Fields& f, std::uint64_t data_length) {
  auto ver = u32_field(f.ver, "ver");
  if (!ver) return brindle::fail(ver.error());
  if (*ver != 1) return brindle::fail(bag_error(cat("its version is ", *ver, ", not 1")));
  auto conn = u32_field(f.conn, "conn");
  if (!conn) return brindle::fail(conn.error());
  auto count = u32_field(f.count, "count");
  if (!count) return brindle::fail(count.error());
  // Example: a count of 3 needs data_length 36 exactly. The count is widened to 64 bits first, so
  // the product cannot overflow.
  if (data_length != std::uint64_t{*count} * kIndexEntry) {
    return brindle::fail(bag_error(cat("it counts ", *count, " entries in ", data_length, " bytes")));
  }
  return IndexDataHeader{*conn, *count};
}

Result<ChunkInfoRecord> parse_chunk_info(const Fields& f, ByteView data) {
  ChunkInfoRecord c;
  auto ver = u32_field(f.ver, "ver");
  if (!ver) return brindle::fail(ver.error());
  if (*ver != 1) return brindle::fail(bag_error(cat("its version is ", *ver, ", not 1")));
  auto pos = u64_field(f.chunk_pos, "chunk_pos");
  if (!pos) return brindle::fail(pos.error());
  auto start = time_field(f.start_time, "start_time");
  if (!start) return brindle::fail(start.error());
  auto end = time_field(f.end_time, "end_time");
  if (!end) return brindle::fail(end.error());
  auto count = u32_field(f.count, "count");
  if (!count) return brindle::fail(count.error());
  // Each entry is 8 bytes, a connection id then its message count, both 32-bit; a count of 2 needs
  // exactly 16 bytes.
  if (data.size() != std::uint64_t{*count} * 8) {
    return brindle::fail(bag_error(cat("it counts ", *count, " connections in ", data.size(), " bytes")));
  }
  c.chunk_pos = *pos;
  c.start_time = *start;
  c.end_time = *end;
  c.counts.reserve(*count);  // backed by the data just checked
  // Stepping by 8 over data, which was just checked to be count * 8 bytes, yields exactly count
  // pairs.
  for (std::size_t i = 0; i < data.size(); i += 8) c.counts.emplace_back(le32(&data[i]), le32(&data[i + 4]));
  return c;
}

}  // namespace recording::bag
