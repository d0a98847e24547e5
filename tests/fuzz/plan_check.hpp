// Decode plans (the compiled fast path of decode and decode_fields) against
// the walker they stand in for: a plan run either completes with the value
// the walker builds from the same payload, or stops and leaves the payload
// to the walker; it never completes where the walker fails. Together, where
// the walker goes on from the member a plan stopped in, they decode exactly
// what the walker alone decodes.
#pragma once

#include <string>

#include "../cpp/value_tree.hpp"
#include "brindle/decode/plan/planned.hpp"
#include "brindle/decode/plan/plans.hpp"
#include "fuzz_common.hpp"

namespace brindle::fuzz {

using testing::Node;
using testing::TreeOutcome;
using testing::TreeBuilder;
using testing::TreeHost;
using testing::TreeSink;

// The decoder's plans, whole and narrowed to `selection`, against its walker.
inline void check_plans(const Decoder& decoder, const Schema& schema, ByteView payload,
                        const FieldSelection& selection) {
  const plan::DecodePlans plans = plan::DecodePlans::compile(decoder);
  if (plans.empty()) return;
  const plan::DecodePlans narrowed = plans.select(selection);
  for (const FieldSelection* sel : {static_cast<const FieldSelection*>(nullptr), &selection}) {
    const plan::DecodePlans& p = sel == nullptr ? plans : narrowed;
    TreeSink alone(sel);
    const Result<void> walked = decoder.decode_into(payload, alone);
    const TreeOutcome want = walked ? TreeOutcome{true, alone.root.show()}
                                    : TreeOutcome{false, walked.error().display()};

    TreeHost host(schema, sel);
    const TreeOutcome together = host.outcome(decode_planned(decoder, p, payload, host));
    if (together.ok != want.ok || together.value != want.value) {
      violated("plans and the walker together decode another value than the walker",
               cat(" walker ", want.value, " together ", together.value));
    }

    TreeBuilder builder(schema);
    builder.violation = [](const char* what) { violated(what); };
    builder.max_list = payload.size() + kEmptyElementMargin;
    Node* planned = nullptr;
    if (!p.run(payload, builder, planned)) continue;
    FUZZ_CHECK(planned != nullptr, "a plan completed without a root");
    FUZZ_CHECK(want.ok, "a plan completes where the walker fails", want.value);
    const std::string got = planned->show();
    if (want.value != got) {
      violated("a plan builds another value than the walker", cat(" walker ", want.value, " plan ", got));
    }
  }
}

}  // namespace brindle::fuzz
