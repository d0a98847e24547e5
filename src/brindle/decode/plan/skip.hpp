// Passing over what a plan does not build: the members a field selection
// does not want. It reads exactly the bytes decoding would and checks what
// the walker's skip walk checks (single bools), and nothing else.
//
// PERF NOTE: a run of fixed-size members is one bounds check and one
// addition, an array of fixed-size structures with one layout per element
// likewise; strings and structures made of strings are passed in a loop
// that handles them without a call per member.
#pragma once

#include <cstdint>

#include "brindle/decode/plan/cursor.hpp"
#include "brindle/decode/plan/plan.hpp"

namespace brindle::plan {

template <class W>
class Skipper {
  using X = Wire<W>;

 public:
  explicit Skipper(const Plan& plan) : plan_(plan) {}

  // One member's value.
  [[gnu::always_inline]] bool op(const Op& op, Cursor& cur) const {
    switch (op.kind) {
      case OpKind::Run: return run(plan_.runs[op.target], cur);
      case OpKind::String:
      case OpKind::WString: return X::skip_counted_row(cur, op.count);
      default: return other(op, cur);
    }
  }

  // One structure value, framed as it is.
  bool value(const StructPlan& sp, Cursor& cur) const {
    if (sp.delimited) return X::skip_counted(cur);
    if (sp.run >= 0) return run(plan_.runs[static_cast<std::size_t>(sp.run)], cur);
    const Op* o = &plan_.ops[sp.first_op];
    const Op* const end = o + sp.op_count;
    for (; o != end; ++o) {
      if (!op(*o, cur)) return false;
    }
    return true;
  }

 private:
  [[gnu::always_inline]] bool run(const Run& r, Cursor& cur) const {
    std::size_t base;
    std::uint32_t variant;
    if (!X::place_run(plan_, r, cur, base, variant)) return false;
    if constexpr (W::cdr) {
      if (r.has_bool && !bools_ok(r, variant, cur.data + base)) return false;
    }
    cur.pos = base + plan_.variants[variant].size;
    return true;
  }

  bool bools_ok(const Run& r, std::uint32_t variant, const std::uint8_t* at) const {
    const std::uint32_t* offsets = X::run_offsets(plan_, r, variant);
    for (std::uint32_t i = 0; i < r.leaf_count; ++i) {
      if (plan_.leaves[r.first_leaf + i].kind == LeafKind::Bool && at[offsets[i]] > 1) {
        return false;
      }
    }
    return true;
  }

  // `n` elements of a fixed-size structure whose plan is run `r`: in one
  // step when each element starts where the last one's layout repeats.
  bool runs(const Run& r, std::uint64_t n, Cursor& cur) const {
    if (n == 0) return true;
    if (!(W::cdr && r.has_bool)) {
      std::size_t base;
      std::uint32_t variant;
      if (!X::place_run(plan_, r, cur, base, variant)) return false;
      const RunVariant& v = plan_.variants[variant];
      if (v.next + r.first_variant == variant) {
        // n < 2^32 and an advance below 2^36: no overflow.
        const std::uint64_t total = (n - 1) * v.advance + v.size;
        if (total > cur.size - base) return false;
        cur.pos = base + total;
        return true;
      }
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!run(r, cur)) return false;
    }
    return true;
  }

  [[gnu::noinline]] bool other(const Op& op, Cursor& cur) const {
    if (op.kind == OpKind::Struct || op.kind == OpKind::DelimitedStruct) {
      return value(plan_.structs[op.target], cur);
    }
    if (op.flags & kDelimited) return X::skip_counted(cur);
    std::uint64_t n;
    if (!X::count_of(op, cur, n)) return false;
    switch (op.kind) {
      case OpKind::Bytes:
      case OpKind::BoolList:
        // Bool elements passed over are not checked.
        if (n > cur.left()) return false;
        cur.pos += n;
        return true;
      case OpKind::Numeric:
      case OpKind::TimeList: {
        if (n == 0) return true;
        const std::uint64_t size = op.kind == OpKind::TimeList ? 8 : numeric_size(op.numeric);
        if (!X::align(cur, op.align) || n > cur.left() / size) return false;
        cur.pos += n * size;
        return true;
      }
      case OpKind::StringList:
      case OpKind::WStringList: return X::skip_counted_row(cur, n);
      case OpKind::StructList: {
        const StructPlan& sp = plan_.structs[op.target];
        // Each element takes at least min_size bytes: a count the payload
        // cannot hold ends here rather than after a long loop.
        if (n > cur.left() / sp.min_size) return false;
        if (sp.texts != 0) return X::skip_counted_row(cur, n * sp.texts);
        if (sp.run >= 0 && !sp.delimited) {
          return runs(plan_.runs[static_cast<std::size_t>(sp.run)], n, cur);
        }
        for (std::uint64_t i = 0; i < n; ++i) {
          if (!value(sp, cur)) return false;
        }
        return true;
      }
      default: return false;
    }
  }

  const Plan& plan_;
};

}  // namespace brindle::plan
