// Where a recording's bytes come from: a file read at offsets, or bytes
// already in memory. Readers ask for exact ranges and never for more than
// the source holds, so a damaged length can make them ask for nothing that
// the file cannot back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "brindle/error.hpp"

namespace recording {

using brindle::Result;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The size of the whole recording, in bytes.
  virtual std::uint64_t size() const = 0;
  // Fills `out` with the bytes at [offset, offset + out.size()). The range
  // lies inside the source (callers check against size() first).
  virtual Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  // Whether reads may run without the caller's locks (a file or memory,
  // not a callback into an interpreter).
  virtual bool thread_free() const { return true; }
};

// A file read with pread, so that one open file serves any order of reads.
class FileSource final : public ByteSource {
 public:
  static Result<std::unique_ptr<FileSource>> open(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// Bytes held in memory (tests, fuzzing, small recordings handed over whole).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads that fail as the readers report them: an I/O error naming the offset.
brindle::DecodeError io_error(std::string text);

}  // namespace recording
