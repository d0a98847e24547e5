/*
 * Reads the framing layers of a CDR payload through a CdrCursor: the encapsulation id, DHEADER
 * blocks, XCDR1 optional-member and parameter-list headers, XCDR2 member headers, and the ids a
 * structure's fields answer to. Each reader returns false on a cursor failure and leaves the fault
 * in the cursor, which cursor_error turns into text. The member-list readers report the list's end
 * through a separate flag, so a caller can take one header at a time or loop as read_xcdr2_members
 * and read_pl1_members do.
 */
#include "brindle/decode/wire/cdr/cdr_framing.hpp"

#include "brindle/text.hpp"

namespace brindle::cdr {

DecodeError cursor_error(const CursorFault& fault) {
  // Any fault that is not InvalidBool gets the end-of-data text.
  if (fault.kind == CursorFault::Kind::InvalidBool) {
    return DecodeError::decode(
        cat("invalid bool byte 0x", hex_byte(fault.byte), " at offset ", fault.offset));
  }
  return DecodeError::decode(
      cat("unexpected EOF: needed ", fault.needed, " more bytes at offset ", fault.offset));
}

Result<Encapsulation> read_encapsulation(ByteView payload) {
  if (payload.size() < 4) return fail_decode("CDR payload too short for encapsulation header");
  // The id is the first two bytes read big-endian, whatever byte order the payload itself uses:
  // bytes 0x00 0x01 give id 0x0001.
  const auto id = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  const std::optional<Encapsulation> e = encapsulation_of(id);
  // An id with no known encapsulation is reported as an unsupported encoding, the id written as
  // four uppercase hex digits.
  if (!e) return fail(DecodeError::unsupported_encoding(cat("CDR encapsulation 0x", hex_upper(id, 4))));
  return *e;
}

bool read_dheader_body(CdrCursor& cur, ByteView& body) {
  return cur.read_counted(body);
}

bool read_v1_optional_body(CdrCursor& cur, bool& present, ByteView& body) {
  std::uint16_t pid, len16;
  if (!cur.align(4) || !cur.read(pid) || !cur.read(len16)) return false;
  std::uint32_t len = len16;
  // Only the low 14 bits are compared, so the two flag bits on top do not hide an extended header.
  if ((pid & 0x3FFF) == 0x3F01) {
    // Extended header: a member id (not compared: the position decides) and
    // the real length.
    std::uint32_t ignored_id;
    if (!cur.read_u32(ignored_id) || !cur.read_u32(len)) return false;
  }
  // A zero length means absent; nothing after the header is consumed.
  present = len != 0;
  if (!present) return true;
  return cur.take(len, body);
}

namespace {

// Moves to the next member header of a list. The list ends (`end`) where
// fewer than 4 bytes remain, before or after the header's alignment; false
// only on a cursor failure.
bool at_member_header(CdrCursor& cur, bool& end) {
  end = cur.remaining() < 4;
  if (end) return true;
  // With at least 4 bytes left the padding (at most 3) always fits; the second check sees what it
  // left.
  if (!cur.align(4)) return false;
  end = cur.remaining() < 4;
  return true;
}

}  // namespace

bool read_xcdr2_member(CdrCursor& cur, Xcdr2Member& out, bool& end) {
  if (!at_member_header(cur, end)) return false;
  if (end) return true;
  std::uint32_t header;
  if (!cur.read_u32(header)) return false;
  // Bit 31 is must-understand, bits 28-30 the length code, the low 28 bits the member id.
  out.id = header & 0x0FFFFFFF;
  out.length_code = static_cast<std::uint8_t>((header >> 28) & 7);
  out.must_understand = (header & 0x80000000u) != 0;
  // Taken before the NEXTINT word, so `framed` begins with that word.
  const std::size_t framed_start = cur.position();
  std::uint64_t size = 0;
  // Bit 30 is the top bit of the length code, so codes 4-7 read a NEXTINT: codes 4 and 5 count
  // bytes, 6 counts 4-byte words and 7 counts 8-byte words, so code 6 with NEXTINT 3 takes 12
  // bytes.
  if (header & 0x40000000u) {
    std::uint32_t next;
    if (!cur.read_u32(next)) return false;
    switch (out.length_code) {
      case 4:
      case 5: size = next; break;
      case 6: size = 4ull * next; break;
      default: size = 8ull * next; break;
    }
  } else {
    // Codes 0-3 announce a fixed 1, 2, 4 or 8 bytes.
    size = std::uint64_t{1} << out.length_code;
  }
  if (!cur.take(size, out.body)) return false;
  out.framed = cur.consumed_since(framed_start);
  return true;
}

// Appends to `out`; on failure the entries read so far stay in it.
bool read_xcdr2_members(CdrCursor& cur, std::vector<Xcdr2Member>& out) {
  for (;;) {
    Xcdr2Member m;
    bool end;
    if (!read_xcdr2_member(cur, m, end)) return false;
    if (end) return true;
    out.push_back(m);
  }
}

bool read_pl1_member(CdrCursor& cur, MemberEntry& out, bool& end) {
  if (!at_member_header(cur, end)) return false;
  if (end) return true;
  std::uint16_t pid, len16;
  if (!cur.read(pid) || !cur.read(len16)) return false;
  // The must-understand (0x4000) and implementation-specific (0x8000) bits
  // carry nothing the walk acts on.
  const std::uint16_t p = pid & 0x3FFF;
  // The sentinel ends the list; its length field has been read but is not used.
  if (p == 0x3F02) {
    end = true;
    return true;
  }
  if (p == 0x3F01) {
    std::uint32_t id_word, len;
    if (!cur.read_u32(id_word) || !cur.read_u32(len)) return false;
    // The extended form carries the id in the low 28 bits of its first word and a 32-bit length in
    // the second; the 16-bit length is not used.
    out.id = id_word & 0x0FFFFFFF;
    return cur.take(len, out.body);
  }
  out.id = p;
  return cur.take(len16, out.body);
}

bool read_pl1_members(CdrCursor& cur, std::vector<MemberEntry>& out) {
  for (;;) {
    MemberEntry m;
    bool end;
    if (!read_pl1_member(cur, m, end)) return false;
    if (end) return true;
    out.push_back(m);
  }
}

std::vector<std::pair<std::uint32_t, std::size_t>> effective_member_ids(
    std::span<const FieldLayout> fields) {
  std::vector<std::pair<std::uint32_t, std::size_t>> table;
  table.reserve(fields.size());
  // Fields without an explicit id count on from the previous one: no id, no id, id 5, no id give
  // 0, 1, 5, 6.
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::uint32_t own = fields[i].member_id ? *fields[i].member_id : next;
    table.emplace_back(own, i);
    next = own + 1;
  }
  return table;
}

}  // namespace brindle::cdr
