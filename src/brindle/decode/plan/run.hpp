// Running a decode plan over one payload, into a builder.
//
// PERF NOTE: this is the hot loop of `decode`: one switch per op, the schema
// never consulted, keys by field id, and for a run of fixed-size members one
// bounds check and loads at precomputed offsets. What a selection does not
// want is passed over by the Skipper (skip.hpp).
//
// The runner is a template over the wire rules and over a builder, which
// makes the values. A builder provides (`P` is `Member` or `Item`):
//
//   using Obj = ...;                    // a container being filled
//   struct Member { Obj dict; std::uint32_t key; };   // a structure member
//   struct Item { Obj list; std::size_t index; };     // a list element
//   bool f64(P, double); bool i64(P, std::int64_t); bool u64(P, std::uint64_t);
//   bool boolean(P, bool); bool time(P, std::uint32_t sec, std::uint32_t nsec);
//   bool text(P, std::string_view utf8); bool bytes(P, ByteView);
//   bool numeric(P, NumericKind, ByteView native_order);
//   Obj open_root(std::uint32_t shape);        // the message's own container
//   Obj open_struct(P, std::uint32_t shape);   // null on failure
//   Obj open_list(P, std::uint64_t count);     // `count` elements follow
//
// `shape` is the schema index of a structure whose members will all be
// filled in, in declaration order, or kPartialShape (plan.hpp).
//
// Every call returns false (or null) when the builder fails; the run then
// stops. A run also stops, returning false, where the payload is not what the
// plan expects; see plan.hpp for what the caller does then. A list is opened
// only once the payload was seen to hold `count` elements of its kind, so a
// builder may allocate it whole.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/plan/cursor.hpp"
#include "brindle/decode/plan/plan.hpp"
#include "brindle/decode/plan/skip.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "brindle/text.hpp"

namespace brindle::plan {

template <class W, class B>
class Runner {
 public:
  using Obj = typename B::Obj;
  using Member = typename B::Member;
  using Item = typename B::Item;

  Runner(const Plan& plan, B& builder) : plan_(plan), b_(builder) {}

  // The message: `root` becomes the builder's root container (the caller's
  // to release, whether or not the run completes), its members filled in.
  // A run that stops after opening the root leaves in `stop` where the root
  // member it was reading began: the members before it are complete.
  bool run(Cursor& cur, Obj& root, RootStop& stop) {
    const StructPlan& sp = plan_.structs[plan_.root];
    root = b_.open_root(sp.shape);
    return root && run_struct(sp, cur, root, &stop);
  }

 private:
  using X = Wire<W>;

  template <class T>
  [[gnu::always_inline]] static T load(const std::uint8_t* p) {
    return X::template load<T>(p);
  }

  // One string as text, lent until the next string. Invalid UTF-8 is
  // replaced, as the walkers replace it.
  bool read_text(Cursor& cur, std::string_view& out) {
    if (!X::read_raw_text(cur, out)) return false;
    if (!is_valid_utf8(out)) [[unlikely]] {
      text_.clear();
      append_utf8_lossy(text_, out);
      out = text_;
    }
    return true;
  }

  // Runs --------------------------------------------------------------------

  bool run_leaves(const Run& r, Cursor& cur, Obj into) {
    std::size_t base;
    std::uint32_t variant;
    if (!X::place_run(plan_, r, cur, base, variant)) return false;
    if (!fill(r, X::run_offsets(plan_, r, variant), cur.data + base, into)) return false;
    cur.pos = base + plan_.variants[variant].size;
    return true;
  }

  // The leaves of run `r`, found at `offsets` from `at` (all in bounds).
  bool fill(const Run& r, const std::uint32_t* offsets, const std::uint8_t* at, Obj into) {
    const Leaf* leaf = plan_.leaves.data() + r.first_leaf;
    const Leaf* const end = leaf + r.leaf_count;
    Obj stack[kMaxRunNesting + 1];
    std::size_t depth = 0;
    Obj dict = into;
    for (; leaf != end; ++leaf, ++offsets) {
      const std::uint8_t* p = at + *offsets;
      const Member m{dict, leaf->key};
      bool ok = true;
      switch (leaf->kind) {
        case LeafKind::Bool: {
          const std::uint8_t byte = *p;
          if constexpr (W::cdr) {
            if (byte > 1) return false;
          }
          ok = b_.boolean(m, byte != 0);
          break;
        }
        case LeafKind::Int8: ok = b_.i64(m, static_cast<std::int8_t>(*p)); break;
        case LeafKind::UInt8: ok = b_.u64(m, *p); break;
        case LeafKind::Int16: ok = b_.i64(m, static_cast<std::int16_t>(load<std::uint16_t>(p))); break;
        case LeafKind::UInt16: ok = b_.u64(m, load<std::uint16_t>(p)); break;
        case LeafKind::Int32: ok = b_.i64(m, static_cast<std::int32_t>(load<std::uint32_t>(p))); break;
        case LeafKind::UInt32: ok = b_.u64(m, load<std::uint32_t>(p)); break;
        case LeafKind::Int64: ok = b_.i64(m, static_cast<std::int64_t>(load<std::uint64_t>(p))); break;
        case LeafKind::UInt64: ok = b_.u64(m, load<std::uint64_t>(p)); break;
        case LeafKind::Float32: ok = b_.f64(m, std::bit_cast<float>(load<std::uint32_t>(p))); break;
        case LeafKind::Float64: ok = b_.f64(m, std::bit_cast<double>(load<std::uint64_t>(p))); break;
        case LeafKind::Time:
          ok = b_.time(m, load<std::uint32_t>(p), load<std::uint32_t>(p + 4));
          break;
        case LeafKind::Bytes: ok = b_.bytes(m, ByteView(p, leaf->count)); break;
        case LeafKind::Numeric: ok = numeric(m, leaf->numeric, p, leaf->count); break;
        case LeafKind::Open: {
          const Obj child = b_.open_struct(m, leaf->count);
          if (!child) return false;
          stack[depth++] = dict;
          dict = child;
          break;
        }
        case LeafKind::Close: dict = stack[--depth]; break;
      }
      if (!ok) return false;
    }
    return true;
  }

  // `n` elements of a fixed-size structure (plan `sp`, run `r`) into `list`.
  // When each element starts where the layout of the one before repeats,
  // one bounds check covers them all.
  bool fill_list(const StructPlan& sp, const Run& r, std::uint64_t n, Cursor& cur, Obj list) {
    if (n == 0) return true;
    std::size_t base;
    std::uint32_t variant;
    if (!X::place_run(plan_, r, cur, base, variant)) return false;
    const RunVariant& v = plan_.variants[variant];
    if (v.next + r.first_variant != variant) {
      for (std::uint64_t i = 0; i < n; ++i) {
        const Obj d = b_.open_struct(Item{list, i}, sp.shape);
        if (!d || !run_leaves(r, cur, d)) return false;
      }
      return true;
    }
    // n < 2^32 and an advance below 2^36: no overflow.
    const std::uint64_t total = (n - 1) * v.advance + v.size;
    if (total > cur.size - base) return false;
    const std::uint32_t* offsets = X::run_offsets(plan_, r, variant);
    const std::uint8_t* at = cur.data + base;
    for (std::uint64_t i = 0; i < n; ++i, at += v.advance) {
      const Obj d = b_.open_struct(Item{list, i}, sp.shape);
      if (!d || !fill(r, offsets, at, d)) return false;
    }
    cur.pos = base + total;
    return true;
  }

  // Values ---------------------------------------------------------------------

  template <class P>
  bool numeric(const P& place, NumericKind kind, const std::uint8_t* p, std::uint64_t n) {
    const std::size_t size = numeric_size(kind);
    const ByteView data(p, n * size);
    if constexpr (W::little == (std::endian::native == std::endian::little)) {
      return b_.numeric(place, kind, data);
    } else {
      if (size == 1) return b_.numeric(place, kind, data);
      swapped_.clear();
      push_native_endian(swapped_, data, size, false);
      return b_.numeric(place, kind, ByteView(swapped_));
    }
  }

  // A list's elements may be allocated once the payload holds `n` of at
  // least `least` bytes each.
  static bool backed(std::uint64_t n, std::uint64_t least, const Cursor& cur) {
    return cur.holds(n, least);
  }

  // Structures -----------------------------------------------------------

  // The members of a structure. `stop` (the root's only: one loop, so that
  // the ops stay inlined into it) learns where a failing op began.
  bool run_struct(const StructPlan& sp, Cursor& cur, Obj dict, RootStop* stop = nullptr) {
    // Pointer arithmetic, not indexing: a structure without ops may start
    // at the end of `ops` (or `ops` may be empty).
    const Op* op = plan_.ops.data() + sp.first_op;
    const Op* end = op + sp.op_count;
    for (; op != end; ++op) {
      const std::size_t start = cur.pos;
      const bool ok = op->flags & kSkip ? skip_.op(*op, cur) : run_op(*op, cur, dict);
      if (!ok) [[unlikely]] {
        if (stop != nullptr) *stop = RootStop{op->key, start, true};
        return false;
      }
    }
    return true;
  }

  // One element (or member) of structure plan `sp`, framed as it is.
  template <class P>
  bool run_value(const StructPlan& sp, Cursor& cur, const P& place) {
    if (sp.delimited) {
      Cursor body;
      if (!X::dheader_body(cur, body)) return false;
      const Obj d = b_.open_struct(place, sp.shape);
      return d && run_struct(sp, body, d);
    }
    const Obj d = b_.open_struct(place, sp.shape);
    if (!d) return false;
    if (sp.run >= 0) return run_leaves(plan_.runs[static_cast<std::size_t>(sp.run)], cur, d);
    return run_struct(sp, cur, d);
  }

  bool run_op(const Op& op, Cursor& cur, Obj dict) {
    const Member m{dict, op.key};
    switch (op.kind) {
      case OpKind::Run: return run_leaves(plan_.runs[op.target], cur, dict);
      case OpKind::String:
        for (std::uint32_t i = 0; i < op.count; ++i) {
          std::string_view text;
          if (!read_text(cur, text) || !b_.text(Member{dict, op.key + i}, text)) return false;
        }
        return true;
      case OpKind::WString: return false;  // not decodable: the walker says so
      case OpKind::Struct:
      case OpKind::DelimitedStruct: return run_value(plan_.structs[op.target], cur, m);
      case OpKind::Bytes: {
        std::uint64_t n;
        if (!X::count_of(op, cur, n) || n > cur.left()) return false;
        const ByteView data(cur.data + cur.pos, n);
        cur.pos += n;
        return b_.bytes(m, data);
      }
      case OpKind::Numeric: {
        std::uint64_t n;
        if (!X::count_of(op, cur, n)) return false;
        const std::uint8_t* p = cur.data + cur.pos;
        if (n > 0) {
          if (!X::align(cur, op.align)) return false;
          const std::uint64_t bytes = n * numeric_size(op.numeric);
          if (bytes > cur.left()) return false;
          p = cur.data + cur.pos;
          cur.pos += bytes;
        }
        return numeric(m, op.numeric, p, n);
      }
      default: return run_list(op, cur, m);
    }
  }

  // Lists of elements built one by one.
  bool run_list(const Op& op, Cursor& outer, const Member& m) {
    Cursor body;
    Cursor* cur = &outer;
    if (op.flags & kDelimited) {
      if (!X::dheader_body(outer, body)) return false;
      cur = &body;
    }
    std::uint64_t n;
    if (!X::count_of(op, *cur, n)) return false;
    switch (op.kind) {
      case OpKind::BoolList: {
        if (!backed(n, 1, *cur)) return false;
        const Obj list = b_.open_list(m, n);
        if (!list) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint8_t byte = cur->data[cur->pos++];
          if constexpr (W::cdr) {
            if (byte > 1) return false;
          }
          if (!b_.boolean(Item{list, i}, byte != 0)) return false;
        }
        return true;
      }
      case OpKind::StringList: {
        if (!backed(n, 4, *cur)) return false;
        const Obj list = b_.open_list(m, n);
        if (!list) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
          std::string_view text;
          if (!read_text(*cur, text) || !b_.text(Item{list, i}, text)) return false;
        }
        return true;
      }
      case OpKind::WStringList: {
        // Only an empty list of wide strings decodes.
        if (n != 0) return false;
        return b_.open_list(m, 0) != Obj{};
      }
      case OpKind::TimeList: {
        if (n > 0 && !X::align(*cur, op.align)) return false;
        if (!backed(n, 8, *cur)) return false;
        const Obj list = b_.open_list(m, n);
        if (!list) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint8_t* p = cur->data + cur->pos;
          cur->pos += 8;
          if (!b_.time(Item{list, i}, load<std::uint32_t>(p), load<std::uint32_t>(p + 4))) {
            return false;
          }
        }
        return true;
      }
      case OpKind::StructList: {
        const StructPlan& sp = plan_.structs[op.target];
        if (!backed(n, sp.min_size, *cur)) return false;
        const Obj list = b_.open_list(m, n);
        if (!list) return false;
        if (sp.run >= 0 && !sp.delimited) {
          return fill_list(sp, plan_.runs[static_cast<std::size_t>(sp.run)], n, *cur, list);
        }
        for (std::uint64_t i = 0; i < n; ++i) {
          if (!run_value(sp, *cur, Item{list, i})) return false;
        }
        return true;
      }
      default: return false;
    }
  }

  const Plan& plan_;
  B& b_;
  Skipper<W> skip_{plan_};
  std::string text_;                   // text repaired from invalid UTF-8
  std::vector<std::uint8_t> swapped_;  // big-endian numeric rows in host order
};

// Runs `plan` over a CDR payload's body (after the encapsulation header and
// any DHEADER of the root) or a ROS 1 payload.
template <class W, class B>
bool run_plan(const Plan& plan, Cursor& cur, B& builder, typename B::Obj& root, RootStop& stop) {
  Runner<W, B> runner(plan, builder);
  return runner.run(cur, root, stop);
}

}  // namespace brindle::plan
