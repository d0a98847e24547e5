/*
 * Builds one decoder's plans: a ROS 1 plan for a ROS 1 walker, or an XCDR1 plan for CDR plus a
 * slot for an XCDR2 plan that is compiled on first use. Narrowing to a selection copies the root
 * facts and narrows each plan.
 */
#include "brindle/decode/plan/plans.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "brindle/decode/typed_walk.hpp"

namespace brindle::plan {

namespace {

// True when no two root members share a name; an empty list counts as distinct. The result becomes
// resumable_.
bool distinct_names(const StructLayout& layout) {
  const std::vector<FieldLayout>& fields = layout.fields;
  // A message's root has a handful of members: comparing each pair costs
  // less than sorting a copy, which only long member lists need.
  constexpr std::size_t kPairwise = 32;
  if (fields.size() <= kPairwise) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      for (std::size_t j = i + 1; j < fields.size(); ++j) {
        if (fields[i].name == fields[j].name) return false;
      }
    }
    return true;
  }
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const FieldLayout& f : fields) names.push_back(f.name);
  // Sorting puts equal names next to each other, so {b, a, b} becomes {a, b, b} and adjacent_find
  // finds the pair.
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

}  // namespace

DecodePlans DecodePlans::compile(const Decoder& decoder) {
  DecodePlans plans;
  const WalkerKind kind = decoder.walker_kind();
  const Schema* walked = walked_schema(decoder);
  if (walked == nullptr) return plans;
  const Schema& schema = *walked;
  plans.schema_ = &schema;
  // With a root index out of range, resumable_ stays false, so no run resumes.
  if (schema.root < schema.structs.size()) {
    const StructLayout& root = schema.structs[schema.root];
    plans.root_first_field_ = root.first_field;
    plans.resumable_ = distinct_names(root);
  }
  if (kind == WalkerKind::Ros1) {
    plans.ros1_wire_ = true;
    plans.ros1_ = compile_plan(schema, Flavor::Ros1);
  } else {
    plans.xcdr1_ = compile_plan(schema, Flavor::Xcdr1);
    // The XCDR2 slot exists only beside an XCDR1 plan, since empty() tests xcdr1_ alone.
    if (plans.xcdr1_) plans.xcdr2_ = std::make_shared<Deferred>();
  }
  return plans;
}

const Plan* DecodePlans::xcdr2() const {
  if (!xcdr2_) return nullptr;
  // call_once lets one caller compile while the others wait; later calls return what it stored,
  // which may be nothing.
  std::call_once(xcdr2_->once, [this] { xcdr2_->plan = compile_plan(*schema_, Flavor::Xcdr2); });
  return xcdr2_->plan ? &*xcdr2_->plan : nullptr;
}

DecodePlans DecodePlans::select(const FieldSelection& selection) const {
  DecodePlans out;
  out.schema_ = schema_;
  out.root_first_field_ = root_first_field_;
  out.resumable_ = resumable_;
  out.ros1_wire_ = ros1_wire_;
  if (xcdr1_) out.xcdr1_ = select_plan(*xcdr1_, *schema_, selection);
  // Forces the whole XCDR2 plan now; the narrowed one is stored through its own once flag, so
  // later xcdr2() calls never compile it again.
  if (const Plan* whole = xcdr2()) {
    out.xcdr2_ = std::make_shared<Deferred>();
    std::call_once(out.xcdr2_->once,
                   [&] { out.xcdr2_->plan = select_plan(*whole, *schema_, selection); });
  }
  if (ros1_) out.ros1_ = select_plan(*ros1_, *schema_, selection);
  return out;
}

bool DecodePlans::open_delimited_root(Cursor& cur, bool little) {
  ByteView body;
  if (!cur.counted(body, 4, little)) return false;
  // The body becomes the cursor with origin 0, so later CDR alignment counts from the body's
  // start.
  cur = Cursor{body.data(), body.size(), 0};
  return true;
}

}  // namespace brindle::plan
