// Whole MCAP files through the recording reader: opening, the front-to-back
// reading of files without a usable summary, the merge in log-time order
// and in file order, topic and time filters, and the message index reading
// of `info`. The whole input is the file.
//
// Besides crashes and sanitizer reports: messages come in log-time order
// unless the reader says a chunk's index lied, both orders yield the same
// messages when nothing failed, a filter yields a subset, and a chunk costs
// no more memory than the check below allows (chunks are capped for the
// fuzzer, as a program would cap them for a small machine).
#include "reader_check.hpp"
#include "recording/mcap/reader.hpp"

using namespace recording;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindle::fuzz;
  MemoryWatch::install();
  MemoryWatch::reset();
  {
    const ExactBytes exact({data, size});
    const auto view = exact.view();
    auto source = std::make_shared<MemorySource>(std::vector<std::uint8_t>(view.begin(), view.end()));
    ReaderLimits limits;
    limits.max_chunk_size = std::uint64_t{16} << 20;
    auto opened = mcap::McapReader::open(source, limits);
    if (opened) {
      exercise_reader(**opened, /*schemas_known=*/false);
    }
  }
  check_memory(size);
  return 0;
}
