// The CDR representation identifiers this library reads, in one table that
// the walkers and the decode plans both consult: what each says of byte
// order, XCDR version and how the root type is framed.
#pragma once

#include <cstdint>
#include <optional>

namespace brindle::cdr {

struct Encapsulation {
  enum class Root : std::uint8_t {
    Positional,  // the root's members in declaration order
    Delimited,   // one DHEADER, then the root's members inside its body
    MemberList,  // the root as a member list (parameter list or EMHEADERs)
  };
  std::uint16_t id = 0;
  bool little_endian = true;
  bool xcdr2 = false;
  Root root = Root::Positional;
};

// What identifier `id` (the header's first two bytes, big-endian) says, or
// nothing for one this library does not read.
constexpr std::optional<Encapsulation> encapsulation_of(std::uint16_t id) {
  using Root = Encapsulation::Root;
  switch (id) {
    case 0x0000: return Encapsulation{id, false, false, Root::Positional};   // CDR, big-endian
    case 0x0001: return Encapsulation{id, true, false, Root::Positional};    // CDR, little-endian
    case 0x0002: return Encapsulation{id, false, false, Root::MemberList};   // PL_CDR, big-endian
    case 0x0003: return Encapsulation{id, true, false, Root::MemberList};    // PL_CDR, little-endian
    case 0x0006: return Encapsulation{id, false, true, Root::Positional};    // CDR2, big-endian
    case 0x0007: return Encapsulation{id, true, true, Root::Positional};     // CDR2, little-endian
    case 0x0008: return Encapsulation{id, false, true, Root::Delimited};     // D_CDR2, big-endian
    case 0x0009: return Encapsulation{id, true, true, Root::Delimited};      // D_CDR2, little-endian
    case 0x000A: return Encapsulation{id, false, true, Root::MemberList};    // PL_CDR2, big-endian
    case 0x000B: return Encapsulation{id, true, true, Root::MemberList};     // PL_CDR2, little-endian
    default: return std::nullopt;
  }
}

}  // namespace brindle::cdr
