// Writes CDR payloads element by element for one byte order and XCDR
// version, so that one test case can be checked in all four forms. Every
// call appends one wire element after the padding its alignment needs;
// lengths of DHEADERs, member headers and parameters are filled in when the
// body they frame is closed.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace brindle::testing {

class CdrWriter {
 public:
  CdrWriter(bool little_endian, bool xcdr2) : le_(little_endian), xcdr2_(xcdr2) {}

  // The encapsulation identifier of a positional root in this form:
  // CDR_BE/CDR_LE or CDR2_BE/CDR2_LE.
  std::uint16_t plain_id() const { return (xcdr2_ ? 6 : 0) | (le_ ? 1 : 0); }

  CdrWriter& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  CdrWriter& boolean(bool v) { return u8(v ? 1 : 0); }
  CdrWriter& i16(std::int16_t v) { return put(static_cast<std::uint16_t>(v)); }
  CdrWriter& u16(std::uint16_t v) { return put(v); }
  CdrWriter& i32(std::int32_t v) { return put(static_cast<std::uint32_t>(v)); }
  CdrWriter& u32(std::uint32_t v) { return put(v); }
  CdrWriter& i64(std::int64_t v) { return put(static_cast<std::uint64_t>(v)); }
  CdrWriter& u64(std::uint64_t v) { return put(v); }
  CdrWriter& f32(float v) { return put(std::bit_cast<std::uint32_t>(v)); }
  CdrWriter& f64(double v) { return put(std::bit_cast<std::uint64_t>(v)); }
  // A string: length word counting the terminating zero, text, zero.
  CdrWriter& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size() + 1));
    for (char c : s) out_.push_back(static_cast<std::uint8_t>(c));
    return u8(0);
  }
  // Bytes that no reader should look at.
  CdrWriter& filler(std::size_t n) {
    out_.insert(out_.end(), n, 0xee);
    return *this;
  }

  // A DHEADER whose length is that of the body up to the matching close().
  CdrWriter& dheader() { return open(Frame::Word); }
  // An XCDR2 member header with length code 4: the NEXTINT word that follows
  // is the body's length.
  CdrWriter& emheader(std::uint32_t id) {
    u32(0x40000000u | id);
    return open(Frame::Word);
  }
  // An XCDR1 parameter header (16-bit id, 16-bit length).
  CdrWriter& param(std::uint16_t id) {
    align(4);
    u16(id);
    return open(Frame::Half);
  }
  // The XCDR1 end-of-list sentinel.
  CdrWriter& sentinel() {
    align(4);
    return u16(0x3f02).u16(0);
  }
  CdrWriter& close() {
    const Open o = open_.back();
    open_.pop_back();
    const std::size_t length = out_.size() - o.at - (o.frame == Frame::Word ? 4 : 2);
    if (o.frame == Frame::Word) {
      patch(o.at, static_cast<std::uint32_t>(length));
    } else {
      patch(o.at, static_cast<std::uint16_t>(length));
    }
    return *this;
  }

  // The payload: encapsulation header `id`, options 0, then the body.
  std::vector<std::uint8_t> payload(std::uint16_t id) const {
    std::vector<std::uint8_t> p(4 + out_.size(), 0);
    p[0] = static_cast<std::uint8_t>(id >> 8);
    p[1] = static_cast<std::uint8_t>(id & 0xff);
    std::copy(out_.begin(), out_.end(), p.begin() + 4);
    return p;
  }
  std::vector<std::uint8_t> payload() const { return payload(plain_id()); }
  const std::vector<std::uint8_t>& body() const { return out_; }

 private:
  enum class Frame { Word, Half };
  struct Open {
    Frame frame;
    std::size_t at;
  };

  void align(std::size_t n) {
    while (out_.size() % n != 0) out_.push_back(0);
  }
  CdrWriter& open(Frame frame) {
    if (frame == Frame::Word) align(4);
    open_.push_back({frame, out_.size()});
    out_.insert(out_.end(), frame == Frame::Word ? 4 : 2, 0);
    return *this;
  }
  // XCDR2 aligns 8-byte values to 4, XCDR1 to 8.
  template <class U>
  CdrWriter& put(U v) {
    align(sizeof(U) == 8 && xcdr2_ ? 4 : sizeof(U));
    const std::size_t at = out_.size();
    out_.resize(at + sizeof(U));
    patch(at, v);
    return *this;
  }
  template <class U>
  void patch(std::size_t at, U v) {
    if (le_ != (std::endian::native == std::endian::little)) v = std::byteswap(v);
    std::memcpy(out_.data() + at, &v, sizeof v);
  }

  bool le_;
  bool xcdr2_;
  std::vector<std::uint8_t> out_;
  std::vector<Open> open_;
};

}  // namespace brindle::testing
