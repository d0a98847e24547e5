// Passing over what a plan does not build: the members a field selection
// does not want. It reads exactly the bytes decoding would and checks what
// the walker's skip walk checks (single bools), and nothing else.
//
// PERF NOTE: a run of fixed-size members is one bounds check and one
// addition, an array of fixed-size structures with one layout per element
// likewise, and a structure made only of strings is a row of strings. A
// structure's ops are passed over in one loop that keeps the position in a
// register and calls out only for nested structures; a selection of one
// leaf in DiagnosticArray passes ~130 strings this way.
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
  bool op(const Op& op, Cursor& cur) const { return ops(&op, 1, cur); }

  // One structure value, framed as it is.
  bool value(const StructPlan& sp, Cursor& cur) const {
    if (sp.delimited) return X::skip_counted(cur);
    if (sp.run >= 0) return run(plan_.runs[static_cast<std::size_t>(sp.run)], cur);
    // Pointer arithmetic, not indexing: a structure without ops may start
    // at the end of `ops`.
    return ops(plan_.ops.data() + sp.first_op, sp.op_count, cur);
  }

 private:
  // `count` ops from `op` on. `c` is a copy of the cursor that never has
  // its address taken, so that it stays in registers; calls out get `cur`.
  bool ops(const Op* op, std::uint32_t count, Cursor& cur) const {
    Cursor c = cur;
    for (; count != 0; --count, ++op) {
      switch (op->kind) {
        case OpKind::Run:
          if (!run(plan_.runs[op->target], c)) return false;
          continue;
        case OpKind::String:
        case OpKind::WString:
          if (!X::skip_counted_row(c, op->count)) return false;
          continue;
        case OpKind::Struct:
        case OpKind::DelimitedStruct:
        case OpKind::StructList:
          cur = c;
          if (!structures(*op, cur)) return false;
          c = cur;
          continue;
        default: break;
      }
      if (op->flags & kDelimited) {
        if (!X::skip_counted(c)) return false;
        continue;
      }
      std::uint64_t n;
      if (!X::count_of(*op, c, n)) return false;
      switch (op->kind) {
        case OpKind::Bytes:
        case OpKind::BoolList:
          // Bool elements passed over are not checked.
          if (n > c.left()) return false;
          c.pos += n;
          break;
        case OpKind::Numeric:
        case OpKind::TimeList: {
          if (n == 0) break;
          const std::uint64_t size = op->kind == OpKind::TimeList ? 8 : numeric_size(op->numeric);
          if (!X::align(c, op->align) || !c.holds(n, size)) return false;
          c.pos += n * size;
          break;
        }
        default:  // StringList, WStringList
          if (!X::skip_counted_row(c, n)) return false;
          break;
      }
    }
    cur = c;
    return true;
  }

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

  [[gnu::noinline]] bool bools_ok(const Run& r, std::uint32_t variant,
                                  const std::uint8_t* at) const {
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

  // A nested structure, or an array or sequence of them.
  [[gnu::noinline]] bool structures(const Op& op, Cursor& cur) const {
    const StructPlan& sp = plan_.structs[op.target];
    if (op.kind != OpKind::StructList) return value(sp, cur);
    if (op.flags & kDelimited) return X::skip_counted(cur);
    std::uint64_t n;
    if (!X::count_of(op, cur, n)) return false;
    // Each element takes at least min_size bytes: a count the payload
    // cannot hold ends here rather than after a long loop.
    if (!cur.holds(n, sp.min_size)) return false;
    if (sp.texts != 0) return X::skip_counted_row(cur, n * sp.texts);
    if (sp.run >= 0 && !sp.delimited) {
      return runs(plan_.runs[static_cast<std::size_t>(sp.run)], n, cur);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!value(sp, cur)) return false;
    }
    return true;
  }

  const Plan& plan_;
};

}  // namespace brindle::plan
