// The decode plans of one decoder, compiled when a codec is built, and the
// entry point that runs them over a whole payload.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "brindle/decode/decoder.hpp"
#include "brindle/decode/plan/plan.hpp"
#include "brindle/decode/plan/run.hpp"
#include "brindle/decode/wire/cdr/encapsulation.hpp"
#include "brindle/decode/wire/resume_point.hpp"

namespace brindle::plan {

// How a plan's run over one payload ended (DecodePlans::attempt). Sixteen
// bytes, so that it comes back in registers.
struct PlanRun {
  enum class End : std::uint8_t { Restart, Resume, Done };
  End end = End::Restart;
  std::uint32_t member = 0;  // Resume: where the walker goes on
  std::size_t offset = 0;

  ResumePoint at() const { return {member, offset}; }
};

class DecodePlans {
 public:
  DecodePlans() = default;

  // The plans for `decoder`'s schema under each wire rule set its walker
  // meets: XCDR1 and XCDR2 for CDR, ROS 1 for ROS 1. Empty for decoders of
  // other kinds and for schemas plans do not cover. `decoder` must outlive
  // the plans (they keep its schema for `select`).
  //
  // The XCDR2 plan is compiled when the first XCDR2 payload needs it (once,
  // whatever the threads): ROS 2 writers send XCDR1, and compiling a plan
  // nobody runs would add a sixth to the construction of a codec.
  static DecodePlans compile(const Decoder& decoder);

  // These plans narrowed to `selection` (the XCDR2 plan compiled now if it
  // was not yet: selections change rarely, and the narrowed plans are then
  // complete).
  DecodePlans select(const FieldSelection& selection) const;

  // No plan serves these payloads: the walker decodes them all. (Where the
  // XCDR1 plan declines a schema, its XCDR2 plan is not tried either.)
  bool empty() const { return !xcdr1_ && !ros1_; }
  bool ros1_wire() const { return ros1_wire_; }
  const Plan* xcdr1() const { return xcdr1_ ? &*xcdr1_ : nullptr; }
  const Plan* xcdr2() const;
  const Plan* ros1() const { return ros1_ ? &*ros1_ : nullptr; }
  // Runs the plan that fits `payload` (a whole CDR payload with its
  // encapsulation header, or a ROS 1 payload); `root` receives the
  // builder's root container, the caller's to release either way. Done:
  // the value is whole. Resume: the run stopped inside the root (the
  // payload is not what the plan expects, or the builder failed) with the
  // root's members before `at` complete, and the walker is to go on from
  // there. Restart: no plan fits the payload or none got as far as the
  // root; the walker decodes it all.
  //
  // PERF NOTE: inlined into its caller, whatever GCC's budget says: out of
  // line its prologue and epilogue alone cost a small decode_fields 2-3 %.
  template <class B>
  [[gnu::always_inline]] PlanRun attempt(ByteView payload, B& builder,
                                         typename B::Obj& root) const {
    RootStop stop;
    if (ros1_wire_) {
      if (!ros1_) return {};
      Cursor cur{payload.data(), payload.size(), 0};
      return ended(run_plan<Ros1Rules>(*ros1_, cur, builder, root, stop), root, stop);
    }
    if (payload.size() < 4) return {};
    const auto enc = cdr::encapsulation_of(static_cast<std::uint16_t>((payload[0] << 8) | payload[1]));
    // Member lists and unknown encapsulations are the walker's.
    if (!enc || enc->root == cdr::Encapsulation::Root::MemberList) return {};
    const Plan* plan = enc->xcdr2 ? xcdr2() : xcdr1();
    if (plan == nullptr) return {};
    Cursor cur{payload.data() + 4, payload.size() - 4, 0};
    if (enc->root == cdr::Encapsulation::Root::Delimited && !open_delimited_root(cur, enc->little_endian)) {
      return {};
    }
    const bool done = enc->little_endian ? run_plan<CdrLittle>(*plan, cur, builder, root, stop)
                                         : run_plan<CdrBig>(*plan, cur, builder, root, stop);
    return ended(done, root, stop);
  }

  // Whether the plan that fits `payload` decodes it whole (attempt, Done).
  template <class B>
  bool run(ByteView payload, B& builder, typename B::Obj& root) const {
    return attempt(payload, builder, root).end == PlanRun::End::Done;
  }

 private:
  template <class Obj>
  PlanRun ended(bool done, const Obj& root, const RootStop& stop) const {
    if (done) return {PlanRun::End::Done};
    if (!root || !resumable_ || !stop.found) return {};
    return {PlanRun::End::Resume, stop.field - root_first_field_, stop.offset};
  }

  // The root's DHEADER: `cur` becomes the body it announces.
  static bool open_delimited_root(Cursor& cur, bool little);

  // A plan made at its first use, by one caller.
  struct Deferred {
    std::once_flag once;
    std::optional<Plan> plan;
  };

  const Schema* schema_ = nullptr;
  std::uint32_t root_first_field_ = 0;  // the field id of the root's first member
  // The root's members have distinct names. Where two share one, the later
  // value replaces the earlier in its place, and a walk that goes on from
  // the later one could not tell whose value the place holds: such
  // payloads are decoded again from their start.
  bool resumable_ = false;
  bool ros1_wire_ = false;
  std::optional<Plan> xcdr1_;
  std::shared_ptr<Deferred> xcdr2_;  // null: no XCDR2 plan
  std::optional<Plan> ros1_;
};

}  // namespace brindle::plan
