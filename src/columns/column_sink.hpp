// ColumnSink: the DecodeSink that appends each decoded leaf straight into
// its typed column, following the message's column tree as the events open
// and close structures and sequences.
//
// PERF NOTE: positional structures deliver their members in column order,
// so finding a member's column is one comparison with the next expected
// name; only mutable, optional or short messages fall back to a scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/wire/materialize.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "columns/column.hpp"

namespace columns {

class ColumnSink final : public brindle::DecodeSink {
 public:
  // Columns are placed by member name; paths matter only to the selection.
  static constexpr bool kPathsOnlyWhenProjecting = true;

  // `root` is the message's structure column; its children from
  // `first_member` on are the message's members. `selection` (null: all)
  // must be the one the column tree was planned with.
  ColumnSink(Column& root, std::size_t first_member, const brindle::FieldSelection* selection)
      : root_(root), first_member_(static_cast<std::uint32_t>(first_member)),
        selection_(selection) {}

  bool projecting() override { return selection_ != nullptr; }
  bool wants_field(std::string_view path) override {
    return selection_ == nullptr || selection_->wants(path);
  }

  void scalar(std::string_view path, std::string_view name, brindle::ScalarValue value) override;
  void time(std::string_view path, std::string_view name, std::uint32_t sec,
            std::uint32_t nsec) override;
  void string(std::string_view path, std::string_view name, std::string_view text) override;
  void bytes(std::string_view path, std::string_view name, brindle::ByteView data) override;
  void numeric_array(std::string_view path, std::string_view name, brindle::NumericKind kind,
                     brindle::ByteView data) override;
  void begin_struct(std::string_view name) override;
  void end_struct() override;
  void begin_seq(std::string_view name, std::uint64_t count) override;
  void end_seq() override;
  void begin_map(std::string_view name, std::uint64_t count) override;
  void end_map() override;

  // Opens the root element of one message.
  void begin_message();
  // Closes it: members that sent nothing become nulls. False when an event
  // did not fit the columns (then nothing may be kept of this message).
  bool end_message();
  // What did not fit, for the failure report.
  const std::string& problem() const { return problem_; }
  bool broken() const { return broken_; }

 private:
    // Map: the list of a map's entries; Entry: one entry's {key, value}
  // structure, opened by its key and closed by the next key or the map's end.
  enum class Mode : std::uint8_t { Struct, List, Time, Map, Entry };
  struct Frame {
    Column* column;
    std::uint32_t next;   // the member expected next (Struct)
    std::uint32_t first;  // the first child that is a member (Struct)
    Mode mode;
    std::uint8_t got = 0;  // Time: 1 = seconds, 2 = nanoseconds seen
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
  };

  // The column the next value named `name` goes to, or null.
  Column* target(std::string_view name);
  // Closes the map entry on top of the stack.
  void close_entry();
  Column* find_member(Frame& frame, std::string_view name);
  void take_time_part(Frame& frame, std::string_view name, brindle::ScalarValue value);
  void complete_struct(Column& column, std::uint32_t first);
  void fail(std::string_view what, std::string_view name);

  Column& root_;
  std::uint32_t first_member_;
  const brindle::FieldSelection* selection_;
  std::vector<Frame> stack_;
  bool broken_ = false;
  std::string problem_;
};

}  // namespace columns
