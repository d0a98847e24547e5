/*
 * Implements MergeCursor: the constructor fixes the order in which blocks open and each block's
 * rank in the file, then tells the loader that plan. Each `next` first frees the slot whose
 * message was lent on the previous call, then takes either the heap merge over every open block
 * (log-time order) or one block at a time (file order). Blocks live in reusable slots of `open_`.
 * A block that fails to load is recorded in `failures_` and its error returned, and a later call
 * moves on to the next block.
 */
#include "recording/merge.hpp"

#include <algorithm>

#include "brindle/text.hpp"

namespace recording {

MergeCursor::MergeCursor(BlockLoader& loader, std::vector<Block> blocks, ReadOptions options,
                         std::optional<brindle::DecodeError> tail)
    : loader_(loader), blocks_(std::move(blocks)), options_(std::move(options)), tail_(std::move(tail)) {
  order_.resize(blocks_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  // File order is the blocks' offsets; time order their first times, ties in
  // file order.
  std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
    // Offsets [300, 100, 200] give order_ [1, 2, 0] and so rank [2, 0, 1].
    return blocks_[a].offset < blocks_[b].offset;
  });
  std::vector<std::size_t> rank(blocks_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) rank[order_[i]] = i;
  if (options_.log_time_order) {
    // Stable, so blocks with equal start times keep file order.
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      return blocks_[a].start_time < blocks_[b].start_time;
    });
  }
  // Remember each block's place in the file for ties.
  file_rank_ = std::move(rank);
  std::vector<const Block*> planned;
  planned.reserve(order_.size());
  for (std::size_t i : order_) planned.push_back(&blocks_[i]);
  // The list follows the opening order, so a loader reading ahead reads in the order blocks will
  // be asked for.
  loader_.will_load(planned);
}

Result<void> MergeCursor::open_next(std::size_t& slot) {
  // `next_` advances before the load, so a failed block is skipped on the next call, not retried.
  const std::size_t index = order_[next_++];
  const Block& block = blocks_[index];
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = open_.size();
    open_.emplace_back();
  }
  Open& o = open_[slot];
  // Slots are reused, so leftovers from an earlier block are cleared before loading.
  o.block.bytes.clear();
  o.block.entries.clear();
  o.pos = 0;
  o.file_order = file_rank_[index];
  auto loaded = loader_.load(block, options_, o.block);
  if (!loaded) {
    // The failure counts the block's indexed messages as lost (0 when no index said).
    failures_.push_back({block.offset, block.messages, loaded.error().display()});
    o.block.bytes.clear();
    o.block.entries = {};
    free_slots_.push_back(slot);
    return brindle::fail(loaded.error());
  }
  // Sorting is skipped when entries are already in order; the stable sort keeps file order for
  // equal log times.
  if (options_.log_time_order && o.block.entries.size() > 1) {
    auto& e = o.block.entries;
    const bool sorted = std::is_sorted(e.begin(), e.end(), [](const Entry& a, const Entry& b) {
      return a.log_time < b.log_time;
    });
    if (!sorted) {
      std::stable_sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.log_time < b.log_time; });
    }
  }
  // `emitted_` is needed because `last_time_` is 0 before any message has been given.
  if (options_.log_time_order && emitted_ && !o.block.entries.empty() &&
      o.block.entries.front().log_time < last_time_) {
    // The block's index said it starts later than it does: messages already
    // given came after some of its own. Said once, as a failure that loses
    // nothing; its messages are still read.
    if (!order_broken_) {
      order_broken_ = true;
      order_error_ = brindle::cat("the block at byte ", block.offset, " holds messages from ",
                                  o.block.entries.front().log_time, ", before ones already read (its index says ",
                                  block.start_time, "): log-time order is broken from here");
      // Zero messages lost: the block is still read, only out of order.
      failures_.push_back({block.offset, 0, brindle::DecodeError{loader_.error_kind(), order_error_}.display()});
      pending_order_error_ = true;
    }
  }
  return {};
}

Result<bool> MergeCursor::emit(std::size_t slot, MessageRef& out) {
  Open& o = open_[slot];
  // `pos` advances before the message is made, so an entry that fails is passed over on the next
  // call.
  const Entry& entry = o.block.entries[o.pos++];
  auto made = loader_.message(o.block, entry, out);
  if (!made) return brindle::fail(made.error());
  last_time_ = entry.log_time;
  emitted_ = true;
  return true;
}

Result<bool> MergeCursor::next(MessageRef& out) {
  // The slot is freed only now because the previous `out` may point into that block's bytes.
  if (release_) {
    Open& o = open_[*release_];
    loader_.recycle(std::move(o.block.bytes));
    o.block.bytes.clear();
    o.block.entries = {};
    free_slots_.push_back(*release_);
    release_.reset();
  }
  return options_.log_time_order ? next_in_time_order(out) : next_in_file_order(out);
}

Result<bool> MergeCursor::next_in_time_order(MessageRef& out) {
  // Open every block that may hold the next message.
  while (next_ < order_.size() &&
         (heap_.empty() || blocks_[order_[next_]].start_time <= heap_.top().log_time)) {
    std::size_t slot = 0;
    auto opened = open_next(slot);
    if (!opened) return brindle::fail(opened.error());
    Open& o = open_[slot];
    // A block with no wanted messages is recycled at once and never enters the heap.
    if (o.block.entries.empty()) {
      loader_.recycle(std::move(o.block.bytes));
      o.block.bytes.clear();
      free_slots_.push_back(slot);
      continue;
    }
    heap_.push({o.block.entries.front().log_time, o.file_order, slot});
  }
  // Returned after the opening loop but before the heap is popped.
  if (pending_order_error_) {
    // Said before any message of the block that broke the order is given.
    pending_order_error_ = false;
    return brindle::fail({loader_.error_kind(), order_error_});
  }
  if (heap_.empty()) {
    if (tail_) return brindle::fail(*tail_);
    return false;
  }
  const Head head = heap_.top();
  heap_.pop();
  // The next entry is pushed whatever `emit` returned, since its `pos` has already moved past the
  // failed one.
  auto emitted = emit(head.slot, out);
  Open& o = open_[head.slot];
  if (o.pos < o.block.entries.size()) {
    heap_.push({o.block.entries[o.pos].log_time, o.file_order, head.slot});
  } else {
    release_ = head.slot;
  }
  return emitted;
}

Result<bool> MergeCursor::next_in_file_order(MessageRef& out) {
  // Loops so that blocks with no wanted entries are recycled and passed over until one has a
  // message or none are left.
  while (!current_open_ || open_[current_].pos >= open_[current_].block.entries.size()) {
    if (current_open_) {
      Open& done = open_[current_];
      loader_.recycle(std::move(done.block.bytes));
      done.block.bytes.clear();
      done.block.entries = {};
      free_slots_.push_back(current_);
      current_open_ = false;
    }
    if (next_ >= order_.size()) {
      if (tail_) return brindle::fail(*tail_);
      return false;
    }
    // On failure `open_next` has already returned the slot to `free_slots_`, and `current_open_`
    // stays false, so the next call opens the block after it.
    auto opened = open_next(current_);
    if (!opened) return brindle::fail(opened.error());
    current_open_ = true;
  }
  return emit(current_, out);
}

}  // namespace recording
