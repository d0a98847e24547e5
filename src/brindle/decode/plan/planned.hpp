// Decoding one payload with a decoder's plans where they serve it and with
// its event walker elsewhere: the one place that chooses between the two.
//
// A plan that stops inside the message's root has built the root's members
// before the one it was reading; the walker goes on from that member
// instead of decoding the payload again from its start, so a payload the
// plan hands back is read about once. Where the plan does not fit the
// payload at all, the walker decodes it whole.
#pragma once

#include "brindle/decode/decoder.hpp"
#include "brindle/decode/plan/plans.hpp"
#include "brindle/decode/typed_walk.hpp"
#include "brindle/error.hpp"

namespace brindle {

// A host of a planned decode builds the value and provides:
//
//   using Builder = ...;                   // a plan builder (plan/run.hpp)
//   Builder& plan_builder();
//   typename Builder::Obj& plan_root();    // receives the plan's root container
//   template <class Walk>
//   Result<void> walk(const ResumePoint* resume, Walk&& walk);
//
// `walk` calls `walk(sink)` with the sink the walker is to report to, and
// returns what that call returns. With `resume` the sink adds to the
// plan's root container: the root's members before `resume->member` are
// complete, and the host first drops what the plan put there for the
// others (the walker may deliver fewer of them than the plan began, as a
// lenient wire format does for a value cut short). Without, the host drops
// whatever the plan built and starts afresh. A host whose sink cannot add to
// a plan's root declares
//   static constexpr bool kResumes = false;
// and is always asked to start afresh.
template <class Host>
constexpr bool host_resumes() {
  if constexpr (requires { Host::kResumes; }) {
    return Host::kResumes;
  } else {
    return true;
  }
}

// Decodes `payload` into `host`'s value: by `plans` as far as they go, by
// `decoder`'s walker from there (the whole payload where no plan fits it).
// Its result is the walker's: a plan never reports an error.
//
// PERF NOTE: inlined into its host's one call, as DecodePlans::attempt is
// into it: a decode_fields of a small message costs a few hundred
// instructions, and two out-of-line frames here added 3 % to it.
template <class Host>
[[gnu::always_inline]] inline Result<void> decode_planned(const Decoder& decoder,
                                                          const plan::DecodePlans& plans,
                                                          ByteView payload, Host& host) {
  plan::PlanRun run;
  if (!plans.empty()) {
    run = plans.attempt(payload, host.plan_builder(), host.plan_root());
    if (run.end == plan::PlanRun::End::Done) return {};
  }
  const bool resume = host_resumes<Host>() && run.end == plan::PlanRun::End::Resume;
  const ResumePoint at = resume ? run.at() : ResumePoint{};
  return host.walk(resume ? &at : nullptr,
                   [&](auto& sink) { return decode_into_as(decoder, payload, sink, at); });
}

}  // namespace brindle
