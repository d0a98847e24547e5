// Decode plans: a schema compiled, once per codec, into a compact program per
// structure that a payload is run through without consulting the schema.
//
// A plan covers the positional layouts most recordings use (final
// structures, appendable ones, nested structures, strings, one-dimensional
// arrays and sequences) under one set of wire rules (a `Flavor`). It holds,
// per structure, one op per member, except that consecutive members of fixed
// size (primitives, time values, fixed numeric and byte arrays, and nested
// structures made only of those) are merged into one `Run`: their offsets
// from the run's start are computed here, for every alignment the start can
// have, so that running or passing over them is one bounds check. Whatever a
// plan does not cover (unions, mutable types, optional members,
// multi-dimensional arrays, types that contain themselves or may take no
// bytes, member-less types)
// makes `compile_plan` decline, and the codec keeps the event walker, which
// stays the reference a plan is checked against.
//
// Running a plan never reports an error of its own: where the payload is not
// what the plan expects (out of bounds, a bool byte other than 0 or 1, an
// encapsulation it was not compiled for), the run stops and the walker
// decodes the rest, from the root member the run stopped in
// (planned.hpp); its errors are the ones reported. A plan run therefore
// only has to agree with the walker on what it completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "brindle/decode/schema/model.hpp"

namespace brindle {
class FieldSelection;
}

namespace brindle::plan {

// Fixed-size structures inlined into one run nest at most this deep (a run
// keeps its open containers on a small stack).
inline constexpr unsigned kMaxRunNesting = 16;

// The wire rules a plan is compiled for: alignment, DHEADERs, byte checks.
enum class Flavor : std::uint8_t {
  Xcdr1,  // CDR, 8-byte values aligned to 8; appendable structures positional
  Xcdr2,  // CDR, 8-byte values aligned to 4; appendable structures and
          // collections of non-primitive elements behind a DHEADER
  Ros1,   // ROS 1: packed, little-endian, no alignment
};

// A value of fixed size inside a run.
enum class LeafKind : std::uint8_t {
  Bool,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Float32,
  Float64,
  Time,     // two 32-bit words: seconds, nanoseconds
  Bytes,    // a fixed uint8 array of `count` bytes
  Numeric,  // a fixed numeric array of `count` elements of `numeric`
  Open,     // a nested structure begins (its members follow until Close)
  Close,
};

struct Leaf {
  LeafKind kind;
  NumericKind numeric = NumericKind::Int8;  // Numeric
  std::uint32_t key = 0;    // field id of the member (see StructLayout::first_field)
  std::uint32_t count = 0;  // Bytes, Numeric: elements; Open: the structure's shape
};

// Where each leaf of a run lies, for one alignment of the run's start.
struct RunVariant {
  std::uint64_t size = 0;     // bytes from the run's start to its last byte
  std::uint64_t advance = 0;  // from one start to the next, when runs follow each other
  std::uint32_t next = 0;     // the variant of that next start
};

// Consecutive fixed-size members (or the whole of a fixed-size structure).
// The run starts where its first aligned leaf aligns (to `first_align`); its
// start's offset modulo `max_align` then picks one of max_align / first_align
// variants, each with the leaves' offsets precomputed.
struct Run {
  std::uint32_t first_leaf = 0;
  std::uint32_t leaf_count = 0;
  std::uint32_t first_offset = 0;   // into Plan::offsets: variants x leaf_count
  std::uint32_t first_variant = 0;  // into Plan::variants
  std::uint8_t first_align = 1;
  std::uint8_t first_shift = 0;  // log2 of first_align
  std::uint8_t max_align = 1;
  bool has_bool = false;  // single bools, whose bytes are checked even when passed over
};

enum class OpKind : std::uint8_t {
  Run,              // `target`: a Run
  String,           // `count` consecutive string members
  WString,          // one wide string (never decoded: the walker reports it)
  Struct,           // a nested structure: `target` is its StructPlan
  DelimitedStruct,  // the same behind a DHEADER (XCDR2 appendable)
  Bytes,            // a uint8 array or sequence
  Numeric,          // a numeric array or sequence of `numeric`
  BoolList,         // bool elements, one by one
  StringList,
  WStringList,
  TimeList,
  StructList,       // structure elements of StructPlan `target`
};

// Op flags.
inline constexpr std::uint8_t kSkip = 1;       // passed over, nothing built
inline constexpr std::uint8_t kSequence = 2;   // the element count is on the wire
inline constexpr std::uint8_t kDelimited = 4;  // the collection sits in a DHEADER body

struct Op {
  OpKind kind;
  std::uint8_t flags = 0;
  std::uint8_t align = 1;  // Numeric, TimeList: alignment of the elements
  NumericKind numeric = NumericKind::Int8;
  std::uint32_t key = 0;     // field id of the member (of the first, for a Run or Strings)
  std::uint32_t target = 0;  // Run or StructPlan index
  std::uint64_t count = 0;   // fixed arrays: element count
};

// The shape a builder gives a structure's value: the schema's structure
// index (all members present, in declaration order), or kPartialShape for a
// structure of which a field selection keeps only some members.
inline constexpr std::uint32_t kPartialShape = 0xFFFFFFFFu;

struct StructPlan {
  std::uint32_t first_op = 0;
  std::uint32_t op_count = 0;
  std::uint32_t shape = kPartialShape;
  std::uint64_t min_size = 0;  // the fewest bytes a value takes (at least 1)
  // The whole structure is this run (fixed size, no framing of its own), so
  // arrays of it are walked with offsets only; -1 otherwise.
  std::int32_t run = -1;
  std::uint8_t run_nesting = 0;  // structures nested inside that run
  bool delimited = false;        // preceded by a DHEADER (XCDR2 appendable)
  // The structure is this many strings and nothing else (0 otherwise):
  // arrays of it are passed over as one row of strings.
  std::uint32_t texts = 0;
};

struct Plan {
  Flavor flavor = Flavor::Xcdr1;
  std::uint32_t root = 0;  // StructPlan of the message
  std::vector<StructPlan> structs;
  std::vector<Op> ops;
  std::vector<Run> runs;
  std::vector<Leaf> leaves;
  std::vector<std::uint32_t> offsets;
  std::vector<RunVariant> variants;
  // The StructPlan decoding schema structure s whole (kNoPlan where the
  // message does not reach s).
  std::vector<std::uint32_t> shape_plan;
};

inline constexpr std::uint32_t kNoPlan = 0xFFFFFFFFu;

// Where a run that stopped inside the message's root was (`found`): the
// root op it was running began at `offset` of the root's body with the
// member of field id `field` (every op's key is the field id of its first
// member).
struct RootStop {
  // Left unset until found: a run that completes never writes them.
  std::uint32_t field;
  std::size_t offset;
  bool found = false;
};

// The plan of `schema` under `flavor`, or nothing when the schema holds what
// plans do not cover (the walker then decodes it). The plan's keys are the
// schema's field ids: `schema` is compiled (compile_members), as every
// decoder compiles the one it owns.
std::optional<Plan> compile_plan(const Schema& schema, Flavor flavor);

// `base` (compiled from `schema`) narrowed to `selection`: members the
// selection does not want are passed over, wanted ones decoded whole, and
// structures on the way to a wanted member keep only what leads there. The
// selection is resolved here, member by member, exactly as the walker asks
// it, so a run never compares paths.
Plan select_plan(const Plan& base, const Schema& schema, const FieldSelection& selection);

}  // namespace brindle::plan
