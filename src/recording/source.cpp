/*
 * Gives byte access to a recording. FileSource holds a read-only descriptor and the size seen at
 * open, and reads any range with pread, so reads share no file position. MemorySource serves the
 * same reads from a byte buffer. Both fail rather than return fewer bytes than asked.
 */
#include "recording/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brindle/text.hpp"

namespace recording {

brindle::DecodeError io_error(std::string text) {
  return {brindle::DecodeError::Kind::Io, std::move(text)};
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return brindle::fail(io_error(brindle::cat(path, ": ", std::strerror(errno))));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    return brindle::fail(io_error(brindle::cat(path, ": ", std::strerror(err))));
  }
  // Opening a directory read-only succeeds on POSIX systems, so it is refused here by its mode.
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return brindle::fail(io_error(brindle::cat(path, ": is a directory")));
  }
  // The size a reader trusts is the size when opened: a file that grows
  // while it is read (a recorder still writing) is read as it was.
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(info.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

Result<void> FileSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, and the loop continues from where it stopped.
    // Example: for 100 bytes at offset 10, a first return of 60 leads to a read of 40 at offset
    // 70.
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      // A call interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return brindle::fail(io_error(brindle::cat("reading at byte ", offset + done, ": ",
                                                 std::strerror(errno))));
    }
    if (n == 0) {
      // The file shrank since it was opened.
      return brindle::fail(io_error(brindle::cat("the file ends at byte ", offset + done,
                                                 ", before the ", size_, " bytes it had")));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> MemorySource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Written so neither test can overflow: the offset is checked against the size first, then the
  // length against what remains.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
    return brindle::fail(io_error(brindle::cat("reading past the end at byte ", offset)));
  }
  // memcpy is skipped for an empty span, whose data pointer may be null.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

}  // namespace recording
