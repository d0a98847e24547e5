#include "recording/reader.hpp"

#include <cstring>

#include "recording/mcap/reader.hpp"

namespace recording {

Result<std::unique_ptr<RecordingReader>> open_reader(std::shared_ptr<const ByteSource> source,
                                                     ReaderLimits limits) {
  // Every kind but MCAP is told by its magic; an MCAP reader says what is
  // wrong with anything else ("not an MCAP file ...").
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
