#include "recording/reader.hpp"

#include <algorithm>
#include <cstring>

#include "recording/bag/reader.hpp"
#include "recording/mcap/reader.hpp"

namespace recording {

Result<std::unique_ptr<RecordingReader>> open_reader(std::shared_ptr<const ByteSource> source,
                                                     ReaderLimits limits) {
  // Every kind but MCAP is told by its magic; an MCAP reader says what is
  // wrong with anything else ("not an MCAP file ...").
  std::uint8_t head[bag::kMagicSize];
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(source->size(), sizeof head));
  auto read = source->read(0, {head, n});
  if (!read) return brindle::fail(read.error());
  if (bag::looks_like_bag({head, n})) {
    auto made = bag::BagReader::open(std::move(source), limits);
    if (!made) return brindle::fail(made.error());
    return std::unique_ptr<RecordingReader>(std::move(*made));
  }
  auto made = mcap::McapReader::open(std::move(source), limits);
  if (!made) return brindle::fail(made.error());
  return std::unique_ptr<RecordingReader>(std::move(*made));
}

Result<std::unique_ptr<RecordingReader>> open_path(const std::string& path, ReaderLimits limits) {
  auto file = FileSource::open(path);
  if (!file) return brindle::fail(file.error());
  return open_reader(std::shared_ptr<const ByteSource>(std::move(*file)), limits);
}

}  // namespace recording
