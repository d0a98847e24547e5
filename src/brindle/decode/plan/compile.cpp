// Compiling a schema into a decode plan, and narrowing a plan to a field
// selection.
#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <utility>

#include "brindle/decode/plan/plan.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "brindle/decode/wire/walk_limits.hpp"

namespace brindle::plan {

namespace {

// Nesting a plan accepts, counted as the walkers count it (a structure, an
// array level). Far enough below the walkers' own limit that a plan never
// meets a payload the walker would refuse for its depth.
constexpr unsigned kMaxPlanDepth = kMaxDepth - 56;
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kSizeCap = std::uint64_t{1} << 60;
// A fixed-size structure is inlined into its parent's run only up to this
// many leaves; a larger one runs as an op of its own. Copying every leaf of
// every nested structure would let a few hundred bytes of schema (ten
// structures of ten of the one before) ask for billions of leaves.
constexpr std::uint32_t kMaxInlineLeaves = 256;
// Leaves of one whole plan; a schema needing more is left to the walker.
constexpr std::size_t kMaxPlanLeaves = std::size_t{1} << 20;

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kSizeCap); }
std::uint64_t mul_capped(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kSizeCap / a) return kSizeCap;
  return std::min(a * b, kSizeCap);
}

std::uint64_t align_up(std::uint64_t pos, std::uint64_t a) { return (pos + a - 1) & ~(a - 1); }

LeafKind leaf_kind(PrimKind kind) {
  switch (kind) {
    case PrimKind::Bool: return LeafKind::Bool;
    case PrimKind::Int8: return LeafKind::Int8;
    case PrimKind::UInt8: return LeafKind::UInt8;
    case PrimKind::Int16: return LeafKind::Int16;
    case PrimKind::UInt16: return LeafKind::UInt16;
    case PrimKind::Int32: return LeafKind::Int32;
    case PrimKind::UInt32: return LeafKind::UInt32;
    case PrimKind::Int64: return LeafKind::Int64;
    case PrimKind::UInt64: return LeafKind::UInt64;
    case PrimKind::Float32: return LeafKind::Float32;
    case PrimKind::Float64: return LeafKind::Float64;
    case PrimKind::Float128:  // never a leaf: classify leaves it to the walker
    case PrimKind::String:
    case PrimKind::WString: break;
  }
  return LeafKind::Bool;
}

// How one member is to be handled in the plan being built.
enum class Mode : std::uint8_t {
  Full,     // decoded whole
  Skip,     // passed over
  Descend,  // a structure (or array of them) of which only some members are wanted
};

// Per schema structure, while the full plan is compiled.
struct StructInfo {
  enum class State : std::uint8_t { New, Active, Done };
  State state = State::New;
  unsigned depth = 0;  // deepest nesting of its members, as the walkers count
};

class Compiler {
 public:
  Compiler(const Schema& schema, Flavor flavor) : schema_(schema), info_(schema.structs.size()) {
    plan_.flavor = flavor;
    plan_.shape_plan.assign(schema.structs.size(), kNoPlan);
    const std::uint32_t members = schema.field_count;
    // Room for a plan of the usual shape, so that building it rarely
    // reallocates: an op or a leaf or two per member.
    plan_.structs.reserve(schema.structs.size());
    plan_.ops.reserve(members);
    plan_.runs.reserve(members / 2 + 1);
    plan_.leaves.reserve(2 * std::size_t{members});
    plan_.offsets.reserve(4 * std::size_t{members});
    plan_.variants.reserve(members + 1);
  }

  std::optional<Plan> compile() {
    if (schema_.root >= schema_.structs.size()) return std::nullopt;
    const std::optional<std::uint32_t> root = full_struct(schema_.root, 0);
    if (!root || oversized_ || info_[schema_.root].depth > kMaxPlanDepth) return std::nullopt;
    plan_.root = *root;
    return std::move(plan_);
  }

  // Continues from a compiled plan to narrow it to a selection.
  Compiler(const Plan& base, const Schema& schema, const FieldSelection& selection)
      : schema_(schema), plan_(base), selection_(&selection) {}

  Plan select() {
    const FieldSelection& sel = *selection_;
    if (sel.terminal(0)) return std::move(plan_);  // everything is wanted
    plan_.root = selected_struct(schema_.root, 0);
    return std::move(plan_);
  }

 private:
  bool xcdr2() const { return plan_.flavor == Flavor::Xcdr2; }

  std::uint8_t align_of(std::size_t size) const {
    if (plan_.flavor == Flavor::Ros1) return 1;
    if (size == 8 && xcdr2()) return 4;
    return static_cast<std::uint8_t>(size);
  }

  bool delimited(const StructLayout& s) const {
    return xcdr2() && s.extensibility == Extensibility::Appendable;
  }

  std::uint32_t field_id(std::size_t s, std::size_t i) const {
    return schema_.structs[s].first_field + static_cast<std::uint32_t>(i);
  }

  // What a member holds, as far as plans are concerned.
  enum class Class : std::uint8_t {
    Unsupported,
    Leaf,         // one fixed-size value or fixed numeric/byte array: part of a run
    RigidStruct,  // a fixed-size structure: its run is inlined
    Op,           // everything else: an op of its own
  };

  Class classify(const FieldLayout& f) const {
    if (f.optional || f.dims.size() > 1) return Class::Unsupported;
    // Left to the walker: members without a reading (it reports them),
    // enumerations whose holder depends on the encoding, long doubles,
    // maps, and bitsets.
    if (f.elem.is_unreadable() || f.elem.xcdr1_wide || f.elem.is_primitive(PrimKind::Float128)) {
      return Class::Unsupported;
    }
    if (!f.dims.empty() && f.dims[0].map) return Class::Unsupported;
    if (f.elem.is_struct()) {
      if (f.elem.index >= schema_.structs.size()) return Class::Unsupported;
      const StructLayout& t = schema_.structs[f.elem.index];
      if (t.is_union || t.extensibility == Extensibility::Mutable || t.bitset || t.map_entry) {
        return Class::Unsupported;
      }
    }
    if (f.dims.empty()) {
      if (f.elem.is_time()) return Class::Leaf;
      if (f.elem.is_struct()) {
        const StructPlan& t = plan_.structs[plan_.shape_plan[f.elem.index]];
        const bool inline_run = t.run >= 0 && t.run_nesting < kMaxRunNesting &&
                                plan_.runs[static_cast<std::size_t>(t.run)].leaf_count <= kMaxInlineLeaves;
        return inline_run ? Class::RigidStruct : Class::Op;
      }
      return prim_size(f.elem.prim) != 0 ? Class::Leaf : Class::Op;
    }
    // XCDR2 puts collections of enumerations (not primitive to it) behind a
    // DHEADER, which numeric ops do not read: the walker takes them.
    if (f.elem.enumerated && xcdr2()) return Class::Unsupported;
    const ArrayDim& d = f.dims[0];
    if (!d.dynamic && d.len > kMaxCount) return Class::Unsupported;
    if (!d.dynamic && f.elem.is_primitive() &&
        (f.elem.prim == PrimKind::UInt8 || numeric_kind(f.elem.prim))) {
      return Class::Leaf;
    }
    return Class::Op;
  }

  // The fewest bytes a member takes on the wire.
  std::uint64_t min_size(const FieldLayout& f) const {
    std::uint64_t one = 0;
    if (f.elem.is_time()) {
      one = 8;
    } else if (f.elem.is_struct()) {
      one = plan_.structs[plan_.shape_plan[f.elem.index]].min_size;
    } else {
      one = f.elem.prim == PrimKind::String || f.elem.prim == PrimKind::WString
                ? 4
                : prim_size(f.elem.prim);
    }
    if (f.dims.empty()) return one;
    const bool text = f.elem.is_primitive() &&
                      (f.elem.prim == PrimKind::String || f.elem.prim == PrimKind::WString);
    const std::uint64_t frame = xcdr2() && (f.elem.is_struct() || text) ? 4 : 0;
    if (f.dims[0].dynamic) return frame + 4;
    return add_capped(frame, mul_capped(f.dims[0].len, one));
  }

  // The depth a member adds below its structure, as the walkers count it.
  unsigned member_depth(const FieldLayout& f) const {
    unsigned d = f.dims.empty() ? 0 : 1;
    if (f.elem.is_struct()) d += 1 + info_[f.elem.index].depth;
    return d;
  }

  // The leaves of one fixed-size member, appended to `out`.
  void member_leaves(std::size_t s, std::size_t i, std::vector<Leaf>& out) const {
    const FieldLayout& f = schema_.structs[s].fields[i];
    const std::uint32_t key = field_id(s, i);
    if (f.dims.empty()) {
      if (f.elem.is_time()) {
        out.push_back(Leaf{LeafKind::Time, NumericKind::Int8, key, 0});
      } else if (f.elem.is_struct()) {
        const StructPlan& t = plan_.structs[plan_.shape_plan[f.elem.index]];
        const Run& r = plan_.runs[static_cast<std::size_t>(t.run)];
        out.push_back(Leaf{LeafKind::Open, NumericKind::Int8, key, f.elem.index});
        out.insert(out.end(), plan_.leaves.begin() + r.first_leaf,
                   plan_.leaves.begin() + r.first_leaf + r.leaf_count);
        out.push_back(Leaf{LeafKind::Close, NumericKind::Int8, key, 0});
      } else {
        out.push_back(Leaf{leaf_kind(f.elem.prim), NumericKind::Int8, key, 0});
      }
      return;
    }
    const auto count = static_cast<std::uint32_t>(f.dims[0].len);
    if (f.elem.prim == PrimKind::UInt8) {
      out.push_back(Leaf{LeafKind::Bytes, NumericKind::Int8, key, count});
    } else {
      out.push_back(Leaf{LeafKind::Numeric, *numeric_kind(f.elem.prim), key, count});
    }
  }

  // Size and alignment of a leaf; zero-sized leaves (empty arrays) align
  // nothing, as the walker reads nothing for them.
  std::pair<std::uint64_t, std::uint8_t> leaf_layout(const Leaf& leaf) const {
    switch (leaf.kind) {
      case LeafKind::Bool:
      case LeafKind::Int8:
      case LeafKind::UInt8: return {1, 1};
      case LeafKind::Int16:
      case LeafKind::UInt16: return {2, align_of(2)};
      case LeafKind::Int32:
      case LeafKind::UInt32:
      case LeafKind::Float32: return {4, align_of(4)};
      case LeafKind::Int64:
      case LeafKind::UInt64:
      case LeafKind::Float64: return {8, align_of(8)};
      case LeafKind::Time: return {8, align_of(4)};
      case LeafKind::Bytes: return {leaf.count, 1};
      case LeafKind::Numeric: {
        const std::size_t size = numeric_size(leaf.numeric);
        if (leaf.count == 0) return {0, 1};
        return {std::uint64_t{leaf.count} * size, align_of(size)};
      }
      case LeafKind::Open:
      case LeafKind::Close: return {0, 1};
    }
    return {0, 1};
  }

  // Appends `leaves` as a run, its offsets worked out for every alignment its
  // start can have, and returns the run's index.
  std::uint32_t add_run(const std::vector<Leaf>& leaves) {
    if (selection_ == nullptr && plan_.leaves.size() + leaves.size() > kMaxPlanLeaves) {
      oversized_ = true;  // the compile gives up; nothing refers to this run
      return 0;
    }
    Run run;
    run.first_leaf = static_cast<std::uint32_t>(plan_.leaves.size());
    run.leaf_count = static_cast<std::uint32_t>(leaves.size());
    run.first_offset = static_cast<std::uint32_t>(plan_.offsets.size());
    run.first_variant = static_cast<std::uint32_t>(plan_.variants.size());
    bool first = true;
    for (const Leaf& leaf : leaves) {
      const auto [size, align] = leaf_layout(leaf);
      if (leaf.kind == LeafKind::Bool) run.has_bool = true;
      if (size == 0) continue;
      if (first) {
        run.first_align = align;
        run.first_shift = static_cast<std::uint8_t>(std::countr_zero(unsigned{align}));
      }
      first = false;
      run.max_align = std::max(run.max_align, align);
    }
    plan_.leaves.insert(plan_.leaves.end(), leaves.begin(), leaves.end());
    const unsigned variants = run.max_align / run.first_align;
    for (unsigned v = 0; v < variants; ++v) {
      const std::uint64_t start = std::uint64_t{v} * run.first_align;
      std::uint64_t pos = start;
      for (const Leaf& leaf : leaves) {
        const auto [size, align] = leaf_layout(leaf);
        if (size != 0) pos = align_up(pos, align);
        // Offsets are 32-bit: a run reaching past 4 GiB (a byte array
        // declared that large) is left to the walker.
        if (pos - start > kMaxCount) oversized_ = true;
        plan_.offsets.push_back(static_cast<std::uint32_t>(pos - start));
        pos = std::min(pos + size, kSizeCap);
      }
      const std::uint64_t next = align_up(pos, run.first_align);
      plan_.variants.push_back(RunVariant{
          pos - start, next - start,
          static_cast<std::uint32_t>((next % run.max_align) / run.first_align)});
    }
    plan_.runs.push_back(run);
    return static_cast<std::uint32_t>(plan_.runs.size() - 1);
  }

  // The op of a member that is not part of a run. `target` is the StructPlan
  // of its structure (elements), when it has one.
  Op member_op(std::size_t s, std::size_t i, std::uint32_t target) const {
    const FieldLayout& f = schema_.structs[s].fields[i];
    Op op{};
    op.key = field_id(s, i);
    op.target = target;
    if (f.dims.empty()) {
      if (f.elem.is_struct()) {
        op.kind = delimited(schema_.structs[f.elem.index]) ? OpKind::DelimitedStruct
                                                             : OpKind::Struct;
      } else {
        op.kind = f.elem.prim == PrimKind::String ? OpKind::String : OpKind::WString;
        op.count = 1;
      }
      return op;
    }
    const ArrayDim& d = f.dims[0];
    if (d.dynamic) {
      op.flags |= kSequence;
    } else {
      op.count = d.len;
    }
    if (f.elem.is_time()) {
      op.kind = OpKind::TimeList;
      op.align = align_of(4);
    } else if (f.elem.is_struct()) {
      op.kind = OpKind::StructList;
      if (xcdr2()) op.flags |= kDelimited;
    } else if (f.elem.prim == PrimKind::UInt8) {
      op.kind = OpKind::Bytes;
    } else if (const auto kind = numeric_kind(f.elem.prim)) {
      op.kind = OpKind::Numeric;
      op.numeric = *kind;
      op.align = align_of(numeric_size(*kind));
    } else if (f.elem.prim == PrimKind::Bool) {
      op.kind = OpKind::BoolList;
    } else {
      op.kind = f.elem.prim == PrimKind::String ? OpKind::StringList : OpKind::WStringList;
      if (xcdr2()) op.flags |= kDelimited;
    }
    return op;
  }

  // Emits the ops of structure `s` with each member handled as `modes`
  // says, `targets` giving the StructPlan each structure-typed member runs.
  // Consecutive run members of the same mode share one run.
  void emit_ops(std::size_t s, const std::vector<Mode>& modes,
                const std::vector<std::uint32_t>& targets, const std::vector<Class>& classes) {
    std::vector<Leaf>& pending = pending_;
    pending.clear();
    Mode pending_mode = Mode::Full;
    auto flush = [&] {
      if (pending.empty()) return;
      Op op{};
      op.kind = OpKind::Run;
      op.key = pending.front().key;  // the run's first member
      op.target = add_run(pending);
      if (pending_mode == Mode::Skip) op.flags |= kSkip;
      plan_.ops.push_back(op);
      pending.clear();
    };
    const StructLayout& layout = schema_.structs[s];
    const std::size_t ops_begin = plan_.ops.size();
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const Mode mode = modes[i];
      const bool in_run = mode != Mode::Descend &&
                          (classes[i] == Class::Leaf || classes[i] == Class::RigidStruct);
      if (in_run) {
        if (!pending.empty() && pending_mode != mode) flush();
        pending_mode = mode;
        member_leaves(s, i, pending);
        continue;
      }
      flush();
      Op op = member_op(s, i, targets[i]);
      if (mode == Mode::Skip) op.flags |= kSkip;
      if (op.kind == OpKind::String && plan_.ops.size() > ops_begin) {
        // Consecutive strings of one mode share an op: their field ids follow
        // each other.
        Op& last = plan_.ops.back();
        if (last.kind == OpKind::String && last.flags == op.flags &&
            last.key + last.count == op.key) {
          ++last.count;
          continue;
        }
      }
      plan_.ops.push_back(op);
    }
    flush();
  }

  // The full plan of schema structure `s`, reached `level` structures below
  // the root; nothing when it holds what plans do not cover.
  std::optional<std::uint32_t> full_struct(std::size_t s, unsigned level) {
    // Deeper than a plan accepts: said before recursing, so that a long
    // chain of nested types cannot exhaust the stack.
    if (level > kMaxPlanDepth) return std::nullopt;
    StructInfo& info = info_[s];
    if (info.state == StructInfo::State::Done) return plan_.shape_plan[s];
    if (info.state == StructInfo::State::Active) return std::nullopt;  // contains itself
    const StructLayout& layout = schema_.structs[s];
    // A member-less type's placeholder byte is left to the walker too.
    if (layout.is_union || layout.extensibility == Extensibility::Mutable ||
        layout.placeholder_byte) {
      return std::nullopt;
    }
    info.state = StructInfo::State::Active;

    // Member structures first: a structure's ops must be contiguous.
    std::vector<std::uint32_t> targets(layout.fields.size(), 0);
    unsigned depth = 0;
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const FieldLayout& f = layout.fields[i];
      if (f.elem.is_struct() && f.elem.index < schema_.structs.size()) {
        const std::optional<std::uint32_t> t = full_struct(f.elem.index, level + 1);
        if (!t || oversized_) return std::nullopt;
        targets[i] = *t;
      }
    }
    std::vector<Class> classes;
    std::uint64_t min = 0;
    bool rigid = !delimited(layout);
    std::uint8_t nesting = 0;
    for (const FieldLayout& f : layout.fields) {
      const Class c = classify(f);
      if (c == Class::Unsupported) return std::nullopt;
      classes.push_back(c);
      min = add_capped(min, min_size(f));
      depth = std::max(depth, member_depth(f));
      if (c == Class::Op) rigid = false;
      if (c == Class::RigidStruct) {
        const StructPlan& t = plan_.structs[plan_.shape_plan[f.elem.index]];
        nesting = std::max<std::uint8_t>(nesting, t.run_nesting + 1);
      }
    }
    if (delimited(layout)) min = add_capped(min, 4);
    // A value that may take no bytes would let a count drive work the
    // payload does not pay for; the walker budgets that, plans leave it to it.
    if (min == 0 || depth > kMaxPlanDepth) return std::nullopt;

    StructPlan sp;
    sp.first_op = static_cast<std::uint32_t>(plan_.ops.size());
    sp.shape = static_cast<std::uint32_t>(s);
    sp.min_size = min;
    sp.delimited = delimited(layout);
    emit_ops(s, std::vector<Mode>(layout.fields.size(), Mode::Full), targets, classes);
    if (oversized_) return std::nullopt;
    sp.op_count = static_cast<std::uint32_t>(plan_.ops.size()) - sp.first_op;
    if (rigid) {
      // Every member went into the one run.
      sp.run = static_cast<std::int32_t>(plan_.ops[sp.first_op].target);
      sp.run_nesting = nesting;
    }
    if (!sp.delimited && sp.op_count == 1 && plan_.ops[sp.first_op].kind == OpKind::String) {
      sp.texts = static_cast<std::uint32_t>(plan_.ops[sp.first_op].count);
    }
    plan_.structs.push_back(sp);
    const auto index = static_cast<std::uint32_t>(plan_.structs.size() - 1);
    plan_.shape_plan[s] = index;
    info_[s].depth = depth;
    info_[s].state = StructInfo::State::Done;
    return index;
  }

  // Selection ------------------------------------------------------------

  struct Resolved {
    Mode mode;
    FieldSelection::NodeId node = 0;  // Descend: the selection node of the member
  };

  // How the selection treats member `name` of a structure reached at `node`
  // (not terminal): the questions `wants` would ask of the member's path,
  // asked from where the structure's own path left off.
  Resolved resolve(FieldSelection::NodeId node, std::string_view name) const {
    const FieldSelection& sel = *selection_;
    const std::string_view segment = path_segment(name);
    std::size_t start = 0;
    for (;;) {
      if (sel.terminal(node)) return {Mode::Full};
      if (!sel.has_children(node)) return {Mode::Skip};
      const std::size_t dot = segment.find('.', start);
      const std::string_view piece = segment.substr(
          start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      const std::optional<FieldSelection::NodeId> next = sel.child(node, piece);
      if (!next) return {Mode::Skip};
      node = *next;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return sel.terminal(node) ? Resolved{Mode::Full} : Resolved{Mode::Descend, node};
  }

  // The plan of structure `s` reached at selection node `node`.
  std::uint32_t selected_struct(std::size_t s, FieldSelection::NodeId node) {
    const auto key = std::make_pair(s, node);
    if (const auto it = selected_.find(key); it != selected_.end()) return it->second;
    const StructLayout& layout = schema_.structs[s];
    // Copied, not referred to: the recursion below appends to plan_.structs,
    // which may move its elements.
    const StructPlan full = plan_.structs[plan_.shape_plan[s]];
    std::vector<Mode> modes;
    std::vector<std::uint32_t> targets;
    std::vector<Class> classes;
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      const FieldLayout& f = layout.fields[i];
      Resolved r = resolve(node, f.name);
      // Only structures have members to choose from; anything else that
      // leads towards a wanted path is wanted whole.
      if (r.mode == Mode::Descend && !f.elem.is_struct()) r.mode = Mode::Full;
      std::uint32_t target = 0;
      if (f.elem.is_struct()) {
        target = r.mode == Mode::Descend ? selected_struct(f.elem.index, r.node)
                                         : plan_.shape_plan[f.elem.index];
      }
      modes.push_back(r.mode);
      targets.push_back(target);
      classes.push_back(classify(f));
    }
    StructPlan sp;
    sp.first_op = static_cast<std::uint32_t>(plan_.ops.size());
    sp.shape = kPartialShape;
    sp.min_size = full.min_size;
    sp.delimited = full.delimited;
    emit_ops(s, modes, targets, classes);
    sp.op_count = static_cast<std::uint32_t>(plan_.ops.size()) - sp.first_op;
    plan_.structs.push_back(sp);
    const auto index = static_cast<std::uint32_t>(plan_.structs.size() - 1);
    selected_.emplace(key, index);
    return index;
  }

  const Schema& schema_;
  Plan plan_;
  std::vector<StructInfo> info_;
  const FieldSelection* selection_ = nullptr;
  std::map<std::pair<std::size_t, FieldSelection::NodeId>, std::uint32_t> selected_;
  std::vector<Leaf> pending_;  // the run being gathered (emit_ops is not re-entered)
  bool oversized_ = false;     // a run's offsets do not fit 32 bits, or too many leaves
};

}  // namespace

std::optional<Plan> compile_plan(const Schema& schema, Flavor flavor) {
  return Compiler(schema, flavor).compile();
}

Plan select_plan(const Plan& base, const Schema& schema, const FieldSelection& selection) {
  return Compiler(base, schema, selection).select();
}

}  // namespace brindle::plan
