// Reading a recording block by block (chunks, runs of loose records), in
// log-time order or in file order, whatever the container.
//
// In log-time order the blocks are opened in the order of their first time,
// and a block is opened only when its first time is not after the next
// message of the blocks already open: memory holds the blocks whose time
// ranges overlap, never the whole file. Within a block the messages are
// sorted by log time (stable, so equal times keep the order of the file);
// across blocks a heap picks the earliest, ties going to the block earlier
// in the file.
#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "recording/buffer.hpp"
#include "recording/model.hpp"

namespace recording {

struct Block {
  std::uint64_t offset = 0;  // where it starts in the file; also its identity
  std::uint64_t length = 0;
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  std::uint64_t messages = 0;  // how many it holds, when an index says (else 0)
  // The channels it holds, when an index says; empty: unknown.
  std::vector<std::uint32_t> channels;
  std::uint8_t kind = 0;  // the container's own tag (a chunk, a run of loose records)
};

// One wanted message of a loaded block: its log time and where the format
// finds it in the block's bytes.
struct Entry {
  std::uint64_t log_time;
  std::uint64_t position;
};

struct LoadedBlock {
  Buffer bytes;                // what the entries point into
  std::vector<Entry> entries;  // in the order of the block
};

// The container's side: opens a block and gives the messages in it.
class BlockLoader {
 public:
  virtual ~BlockLoader() = default;
  // Reads `block` into `out`, keeping the messages `options` wants. An
  // error loses the block.
  virtual Result<void> load(const Block& block, const ReadOptions& options, LoadedBlock& out) = 0;
  // The message at `entry` of a block it loaded.
  virtual Result<void> message(const LoadedBlock& block, const Entry& entry, MessageRef& out) = 0;
  // A block's bytes, done with: the loader may keep them for its next blocks.
  virtual void recycle(Buffer&& bytes) { (void)bytes; }
  // The blocks a cursor will load, in the order it will load them (it may
  // stop before the last): a loader may start reading them ahead.
  virtual void will_load(const std::vector<const Block*>& order) { (void)order; }
  // The kind of the errors the cursor makes itself (a broken order).
  virtual brindle::DecodeError::Kind error_kind() const { return brindle::DecodeError::Kind::Mcap; }
};

class MergeCursor final : public MessageCursor {
 public:
  // `blocks` are those worth opening (filters already applied to what the
  // indexes say). `tail` is an error to report once every block is read:
  // where a file read front to back broke off.
  MergeCursor(BlockLoader& loader, std::vector<Block> blocks, ReadOptions options,
              std::optional<brindle::DecodeError> tail);

  Result<bool> next(MessageRef& out) override;
  const std::vector<BlockFailure>& failures() const override { return failures_; }
  bool order_broken() const override { return order_broken_; }
  bool exhausted() const override {
    return next_ >= order_.size() && heap_.empty() &&
           (!current_open_ || open_[current_].pos >= open_[current_].block.entries.size());
  }

 private:
  struct Open {
    LoadedBlock block;
    std::size_t pos = 0;
    std::size_t file_order = 0;
  };
  struct Head {
    std::uint64_t log_time;
    std::size_t file_order;
    std::size_t slot;
    // The heap's top is the earliest message, ties to the earlier block.
    bool operator>(const Head& o) const {
      return log_time != o.log_time ? log_time > o.log_time : file_order > o.file_order;
    }
  };

  Result<bool> next_in_time_order(MessageRef& out);
  Result<bool> next_in_file_order(MessageRef& out);
  // Opens blocks_[order_[next_]]; an error is recorded and returned.
  Result<void> open_next(std::size_t& slot);
  Result<bool> emit(std::size_t slot, MessageRef& out);

  BlockLoader& loader_;
  std::vector<Block> blocks_;
  ReadOptions options_;
  std::optional<brindle::DecodeError> tail_;
  std::vector<std::size_t> order_;  // indexes into blocks_, in the order they open
  std::vector<std::size_t> file_rank_;  // each block's place in the file
  std::size_t next_ = 0;            // next of order_ to open
  std::vector<Open> open_;          // slots; a slot is reused once its block is done
  std::vector<std::size_t> free_slots_;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap_;
  std::optional<std::size_t> release_;  // a slot to free at the next call (its message was lent)
  std::size_t current_ = 0;              // file order: the open slot
  bool current_open_ = false;
  std::uint64_t last_time_ = 0;
  bool emitted_ = false;
  bool order_broken_ = false;
  bool pending_order_error_ = false;  // the broken order is yet to be said
  std::string order_error_;
  std::vector<BlockFailure> failures_;
};

}  // namespace recording
