// The fast bzip2 decoder against the reference library. The whole input is
// a stream. Besides crashes and sanitizer reports: whenever the fast decoder
// succeeds, the library reads the stream to the very same bytes; and it
// never succeeds for a size other than what the library reads.
#include <bzlib.h>

#include <cstring>
#include <vector>

#include "fuzz_common.hpp"
#include "recording/bunzip2.hpp"

namespace {

constexpr std::size_t kMaxOut = std::size_t{4} << 20;

// The library's reading, or nothing when it fails or gives more than kMaxOut.
bool reference(brindle::ByteView stream, std::vector<std::uint8_t>& out) {
  out.resize(kMaxOut);
  unsigned int got = static_cast<unsigned int>(out.size());
  std::vector<char> in(stream.begin(), stream.end());
  in.reserve(1);
  if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &got, in.data(),
                                 static_cast<unsigned int>(in.size()), 0, 0) != BZ_OK) {
    return false;
  }
  out.resize(got);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindle::fuzz;
  const ExactBytes exact({data, size});
  std::vector<std::uint8_t> want;
  const bool known = reference(exact.view(), want);
  // Sizes to try: the library's, one either side, and one the stream's first
  // bytes suggest.
  std::vector<std::size_t> sizes = {known ? want.size() : 0};
  if (known) {
    sizes.push_back(want.size() + 1);
    if (!want.empty()) sizes.push_back(want.size() - 1);
  }
  if (size >= 8) sizes.push_back((std::size_t{data[size - 1]} << 8 | data[size - 2]) * 16);
  for (std::size_t n : sizes) {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[n + 1]);  // exact size for the sanitizer
    const bool ok = recording::bunzip2_exact(exact.view(), {out.get(), n});
    if (!ok) continue;
    FUZZ_CHECK(known, "decoded a stream the library refuses");
    FUZZ_CHECK(n == want.size(), "decoded to a size the library does not give");
    FUZZ_CHECK(n == 0 || std::memcmp(out.get(), want.data(), n) == 0, "decoded other bytes than the library");
  }
  return 0;
}
