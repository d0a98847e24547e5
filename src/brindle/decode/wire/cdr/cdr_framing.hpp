// Framing of CDR payloads: the encapsulation header, delimiter headers
// (DHEADER), XCDR1 optional-member headers, XCDR2 member headers and XCDR1
// parameter lists, and the member ids a structure's fields answer to.
//
// Every reader here works on a cursor and reports failures through it (see
// CdrCursor); none allocates, so the walk can read member lists one entry at
// a time instead of collecting them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "brindle/decode/schema/model.hpp"
#include "brindle/decode/wire/cdr/cdr_cursor.hpp"
#include "brindle/decode/wire/cdr/encapsulation.hpp"
#include "brindle/error.hpp"

namespace brindle::cdr {

inline constexpr std::string_view kLogTarget = "brindle::decode::wire::cdr";

// Reads the 4-byte encapsulation header. The options bytes are ignored.
Result<Encapsulation> read_encapsulation(ByteView payload);

// A DHEADER: a 32-bit length, then that many bytes, which are returned as the
// body. The cursor ends just after the body whatever its reader uses of it.
[[nodiscard]] bool read_dheader_body(CdrCursor& cur, ByteView& body);

// The header of an XCDR1 optional member. `present` is false for length 0;
// otherwise `body` holds the member's bytes (already consumed).
[[nodiscard]] bool read_v1_optional_body(CdrCursor& cur, bool& present, ByteView& body);

// One XCDR2 member header (EMHEADER) and the body it announces.
struct Xcdr2Member {
  ByteView body;
  // For length codes 5-7 the NEXTINT word is also the first word of the
  // member's own encoding; `framed` is that word followed by the body.
  ByteView framed;
  std::uint32_t id = 0;
  std::uint8_t length_code = 0;
  bool must_understand = false;
};

// Reads the next member header of a DHEADER body. Sets `end` (and returns
// true) when fewer than 4 bytes are left after alignment.
[[nodiscard]] bool read_xcdr2_member(CdrCursor& body, Xcdr2Member& out, bool& end);
// All member headers of a DHEADER body, in wire order.
[[nodiscard]] bool read_xcdr2_members(CdrCursor& body, std::vector<Xcdr2Member>& out);

// The bytes a member decoder reads for an XCDR2 member: for length codes 5-7
// the length word in front of the body (in the payload's byte order: it is
// the NEXTINT word itself, whose value equals the length the rebuilt body
// needs), for the others the body alone. Never copies.
inline ByteView restore_mutable_member_body(const Xcdr2Member& member) {
  return member.length_code >= 5 ? member.framed : member.body;
}

// One member of a member list: its id and its bytes.
struct MemberEntry {
  std::uint32_t id = 0;
  ByteView body;
};

// Reads the next parameter of an XCDR1 parameter list. Sets `end` on the
// sentinel (the cursor then stands just after it) or when fewer than 4
// bytes are left after alignment.
[[nodiscard]] bool read_pl1_member(CdrCursor& cur, MemberEntry& out, bool& end);
[[nodiscard]] bool read_pl1_members(CdrCursor& cur, std::vector<MemberEntry>& out);

// (member id, field index) for every field, in declaration order: an explicit
// id restarts the numbering, every other field takes the previous id plus one.
std::vector<std::pair<std::uint32_t, std::size_t>> effective_member_ids(
    std::span<const FieldLayout> fields);

// The first field whose effective id is `id`, found without building the
// table.
inline std::optional<std::size_t> field_for_member_id(std::span<const FieldLayout> fields,
                                                      std::uint32_t id) {
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::uint32_t own = fields[i].member_id ? *fields[i].member_id : next;
    if (own == id) return i;
    next = own + 1;
  }
  return std::nullopt;
}

}  // namespace brindle::cdr
