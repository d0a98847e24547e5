// CDR payloads against schema models read from bytes: final, appendable and
// mutable structures, optional members, explicit member ids, unions,
// multi-dimensional arrays, enumerations and bitmasks of every holder,
// bitsets, long doubles and members without a reading, which ROS
// definitions cannot express.
//
// Schema bytes: a struct count, then per structure a flags byte
// (extensibility, union, hashed ids) and a member count, then per member a
// kind byte, a primitive byte, a type index byte, a shape byte (dimensions,
// optional, explicit id) with an id byte and one byte per dimension; then
// the union arm labels. Missing bytes read as zero.
#include <memory>

#include "brindle/decode/wire/cdr/cdr_wire.hpp"
#include "json_check.hpp"
#include "plan_check.hpp"

namespace {

using namespace brindle;

class ByteReader {
 public:
  explicit ByteReader(ByteView bytes) : bytes_(bytes) {}
  std::uint8_t next() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }

 private:
  ByteView bytes_;
  std::size_t at_ = 0;
};

Schema read_schema(ByteView bytes) {
  ByteReader r(bytes);
  Schema schema;
  const std::size_t count = 1 + r.next() % 6;
  schema.structs.resize(count);
  for (StructLayout& s : schema.structs) {
    const std::uint8_t flags = r.next();
    s.extensibility = static_cast<Extensibility>(flags % 3);
    s.is_union = (flags & 4) != 0;
    s.autoid_hash = (flags & 0x18) == 0x18;
    const std::size_t fields = r.next() % 6;
    for (std::size_t i = 0; i < fields; ++i) {
      FieldLayout f;
      f.name = "f" + std::to_string(i);
      const std::uint8_t kind = r.next();
      const auto prim = static_cast<PrimKind>(r.next() % 14);
      const std::size_t index = r.next() % count;
      switch (kind & 3) {
        case 0: f.elem = ElemType::primitive(prim); break;
        case 1: f.elem = ElemType::structure(index); break;
        case 2: f.elem = ElemType::time(); break;
        default: f.elem = ElemType::duration(); break;
      }
      // Enumerations and bitmasks of every holder, and members without a
      // reading.
      if ((kind & 0x30) == 0x10) {
        constexpr PrimKind kHolders[] = {PrimKind::Int8, PrimKind::UInt8, PrimKind::Int16,
                                         PrimKind::UInt16, PrimKind::Int32};
        f.elem = ElemType::enumeration(kHolders[(kind >> 6) % 5]);
      } else if ((kind & 0x30) == 0x20) {
        constexpr PrimKind kHolders[] = {PrimKind::UInt8, PrimKind::UInt16, PrimKind::UInt32,
                                         PrimKind::UInt64};
        f.elem = ElemType::bitmask(kHolders[(kind >> 6) % 4]);
      } else if ((kind & 0xF0) == 0xF0) {
        f.elem = ElemType::unreadable();
        f.unreadable = std::make_shared<const std::string>("of 'S' cannot be read: fuzzed");
      }
      const std::uint8_t shape = r.next();
      f.optional = (shape & 4) != 0;
      if ((shape & 8) != 0) f.member_id = r.next();
      for (int d = 0; d < shape % 3; ++d) {
        const std::uint8_t dim = r.next();
        f.dims.push_back((dim & 1) != 0 ? ArrayDim::sequence() : ArrayDim::fixed(dim >> 1));
      }
      if (!f.dims.empty()) {
        f.shape = f.dims[0].dynamic ? FieldShape::sequence() : FieldShape::fixed(f.dims[0].len);
      }
      s.fields.push_back(std::move(f));
    }
    // A bitset: the fields are its bitfields, unpacked from one holder.
    if ((flags & 0xE0) == 0xE0 && !s.is_union) {
      BitsetLayout bits;
      constexpr PrimKind kHolders[] = {PrimKind::UInt8, PrimKind::UInt16, PrimKind::UInt32,
                                       PrimKind::UInt64};
      bits.holder = kHolders[r.next() % 4];
      for (FieldLayout& f : s.fields) {
        f.dims.clear();
        f.shape = FieldShape::scalar();
        f.optional = false;
        f.elem = ElemType::primitive(static_cast<PrimKind>(r.next() % 9));
        const std::uint8_t at = r.next();
        bits.bitfields.push_back(Bitfield{static_cast<std::uint8_t>(at % 64),
                                          static_cast<std::uint8_t>(1 + (at >> 6) % 8)});
        if (bits.bitfields.back().offset + bits.bitfields.back().width > 64) {
          bits.bitfields.back().offset = 0;
        }
      }
      s.extensibility = Extensibility::Final;
      s.bitset = std::move(bits);
    }
  }
  for (StructLayout& s : schema.structs) {
    if (!s.is_union || s.fields.empty()) continue;
    UnionLayout layout;
    for (std::size_t f = 1; f < s.fields.size(); ++f) {
      layout.arms.push_back({static_cast<std::int8_t>(r.next()), f});
    }
    if (const std::uint8_t d = r.next(); (d & 1) != 0) layout.default_arm = d % s.fields.size();
    const std::uint8_t table = r.next();
    if ((table & 8) != 0) layout.index_arms();  // both ways of selecting an arm
    if ((table & 7) != 0) s.union_layout = std::move(layout);
  }
  compile_members(schema);
  return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindle::fuzz;
  MemoryWatch::install();
  MemoryWatch::reset();
  {
    const Input in = split(data, size);
    Schema schema = read_schema(in.schema.view());
    const Schema copy = schema;
    const LayeredDecoder decoder(std::move(schema), std::make_unique<CdrWire>());
    check_walks(decoder, copy, in.payload.view(), in.control, false);
    const std::vector<std::string> paths = selected_paths(copy, in.control);
    const FieldSelection selection(paths);
    check_plans(decoder, copy, in.payload.view(), selection);
    check_json(decoder, in.payload.view(), selection, in.control);
  }
  check_memory(size);
  return 0;
}
