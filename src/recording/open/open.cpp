#include "recording/open/open.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "brindle/text.hpp"
#include "recording/bag/reader.hpp"
#include "recording/mcap/reader.hpp"
#include "recording/rosbag2/folder_reader.hpp"
#include "recording/rosbag2/sqlite_reader.hpp"

namespace recording {

namespace {

// Opens the recording file at `path` by its content: an SQLite database, or
// whatever open_reader reads.
Result<std::unique_ptr<RecordingReader>> open_file(const std::string& path, ReaderLimits limits) {
  auto file = FileSource::open(path);
  if (!file) return brindle::fail(file.error());
  std::uint8_t head[rosbag2::kSqliteHeaderSize] = {};
  if ((*file)->size() >= rosbag2::kSqliteHeaderSize) {
    auto read = (*file)->read(0, {head, rosbag2::kSqliteHeaderSize});
    if (!read) return brindle::fail(read.error());
    if (rosbag2::is_sqlite_header(head)) {
      auto made = rosbag2::SqliteReader::open(path);
      if (!made) return brindle::fail(made.error());
      return std::unique_ptr<RecordingReader>(std::move(*made));
    }
  }
  return open_reader(std::shared_ptr<const ByteSource>(std::move(*file)), limits);
}

}  // namespace


Result<std::unique_ptr<RecordingReader>> open_reader(std::shared_ptr<const ByteSource> source,
                                                     ReaderLimits limits) {
  // Every kind but MCAP is told by its magic; an MCAP reader says what is
  // wrong with anything else ("not an MCAP file ...").
  std::uint8_t head[rosbag2::kSqliteHeaderSize];
  static_assert(sizeof head >= bag::kMagicSize);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(source->size(), sizeof head));
  auto read = source->read(0, {head, n});
  if (!read) return brindle::fail(read.error());
  if (n == sizeof head && rosbag2::is_sqlite_header(head)) {
    // SQLite reads files by their path alone.
    return brindle::fail({brindle::DecodeError::Kind::RosBag,
                          "an SQLite database (a rosbag2 recording) is read from a local path, not from a stream"});
  }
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
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    // A folder is a recording when it is a rosbag2 bag: its metadata.yaml says.
    const std::string yaml = path + (path.ends_with('/') ? "" : "/") + "metadata.yaml";
    if (::stat(yaml.c_str(), &info) != 0) {
      return brindle::fail({brindle::DecodeError::Kind::Io,
                            brindle::cat(path, ": is a directory without metadata.yaml, not a rosbag2 bag")});
    }
    auto folder = rosbag2::FolderReader::open(path, limits, open_file);
    if (!folder) return brindle::fail(folder.error());
    return std::unique_ptr<RecordingReader>(std::move(*folder));
  }
  return open_file(path, limits);
}

}  // namespace recording
