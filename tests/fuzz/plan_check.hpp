// Decode plans (the compiled fast path of decode and decode_fields) against
// the walker they stand in for: a plan run either completes with the value
// the walker builds from the same payload, or stops and leaves the payload
// to the walker; it never completes where the walker fails.
#pragma once

#include <string>

#include "../cpp/value_tree.hpp"
#include "brindle/decode/plan/plans.hpp"
#include "fuzz_common.hpp"

namespace brindle::fuzz {

using testing::Node;
using testing::TreeBuilder;
using testing::TreeSink;

// The decoder's plans, whole and narrowed to `selection`, against its walker.
inline void check_plans(const Decoder& decoder, const Schema& schema, ByteView payload,
                        const FieldSelection& selection) {
  const plan::DecodePlans plans = plan::DecodePlans::compile(decoder);
  if (plans.empty()) return;
  const plan::DecodePlans narrowed = plans.select(selection);
  for (const FieldSelection* sel : {static_cast<const FieldSelection*>(nullptr), &selection}) {
    const plan::DecodePlans& p = sel == nullptr ? plans : narrowed;
    TreeBuilder builder(schema);
    builder.violation = [](const char* what) { violated(what); };
    builder.max_list = payload.size() + kEmptyElementMargin;
    Node* planned = nullptr;
    if (!p.run(payload, builder, planned)) continue;
    FUZZ_CHECK(planned != nullptr, "a plan completed without a root");
    TreeSink sink(sel);
    const Result<void> walked = decoder.decode_into(payload, sink);
    FUZZ_CHECK(walked.has_value(), "a plan completes where the walker fails",
               walked ? "" : walked.error().display());
    std::string want, got;
    sink.root.show(want);
    planned->show(got);
    if (want != got) violated("a plan builds another value than the walker", cat(" walker ", want, " plan ", got));
  }
}

}  // namespace brindle::fuzz
