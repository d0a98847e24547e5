// The reader of any recording: the kind told from the content, the reader
// of that kind opened. It sits above every container's own folder.
#pragma once

#include <memory>
#include <string>

#include "recording/reader.hpp"
#include "recording/source.hpp"

namespace recording {

// Opens the recording `source` holds, its kind told by its first bytes
// (MCAP files and ROS 1 bags can be read from any source).
Result<std::unique_ptr<RecordingReader>> open_reader(std::shared_ptr<const ByteSource> source,
                                                     ReaderLimits limits = {});

// Opens the recording at `path`: a file of any kind open_reader reads, a
// rosbag2 SQLite file, or a rosbag2 folder (its metadata.yaml naming its
// files). The kind is told from the content, never from the name.
Result<std::unique_ptr<RecordingReader>> open_path(const std::string& path, ReaderLimits limits = {});

}  // namespace recording
