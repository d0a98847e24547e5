// JSON documents through the JSON decoder's statistics view, and through
// the event decoder: the control byte picks "json" or "jsonschema"; the
// statistics view ignores the schema, the event decoder types members by a
// jsonschema (the input's schema part, when there is a payload part).
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindle;
  using namespace brindle::fuzz;
  MemoryWatch::install();
  MemoryWatch::reset();
  {
    const Input in = split(data, size);
    auto made = create_decoder((in.control & 1) != 0 ? "jsonschema" : "json", in.schema.view(), "x");
    FUZZ_CHECK(made.has_value(), "a JSON decoder refused its schema");
    // Without a separator the whole input after the control byte is the
    // document: JSON has no schema to fuzz.
    const ByteView doc = in.payload.view().empty() ? in.schema.view() : in.payload.view();
    const Result<StatsMap> first = (*made)->decode(doc);
    const Result<StatsMap> again = (*made)->decode(doc);
    FUZZ_CHECK(first.has_value() == again.has_value() && (!first || same_stats(*first, *again)),
               "two decodes of one document differ");
    CheckingSink sink(doc, false);
    FUZZ_CHECK(!(*made)->decode_into(doc, sink), "a JSON decoder materialised");

    const std::string_view encoding = (in.control & 1) != 0 ? "jsonschema" : "json";
    auto events = create_event_decoder(encoding, in.payload.view().empty() ? ByteView{} : in.schema.view(), "x");
    FUZZ_CHECK(events.has_value(), "a JSON event decoder refused its schema");
    CheckingSink walked(doc, false);
    // A number's text may grow when written out again ("1e15").
    walked.growth = 8;
    const Result<void> done = (*events)->decode_into(doc, walked);
    if (done) walked.check_closed();
    FUZZ_CHECK(!done || first.has_value(), "a document that does not parse was walked");
  }
  check_memory(size);
  return 0;
}
