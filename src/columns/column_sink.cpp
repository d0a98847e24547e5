/*
 * Turns decode events into appends on a tree of typed columns, with a stack of frames that mirrors
 * the structures, sequences, maps and time structures now open. begin_message seeds the stack with
 * the root frame. Each leaf or opening event asks target for its column: a structure member found
 * by name, a list's single item child, or a map entry opened on its key. The first event that does
 * not fit sets broken_ and problem_, and from then on every event returns at once, so end_message
 * reports false.
 */
#include "columns/column_sink.hpp"

namespace columns {

void ColumnSink::begin_message() {
  stack_.clear();
  // next and first both start at first_member_, so root children before it are never searched by
  // name or filled with nulls.
  stack_.push_back(Frame{&root_, first_member_, first_member_, Mode::Struct});
  broken_ = false;
  problem_.clear();
}

bool ColumnSink::end_message() {
  if (broken_) return false;
  // A walk that ended early leaves frames open only after a failure, and a
  // failed walk never reaches here; the root is what is left.
  complete_struct(root_, first_member_);
  root_.mark_valid();
  return true;
}

void ColumnSink::fail(std::string_view what, std::string_view name) {
  // Only the first failure's text is kept.
  if (broken_) return;
  broken_ = true;
  problem_ = "the decoded value does not fit the columns: ";
  problem_ += what;
  if (!name.empty()) {
    problem_ += " '";
    problem_ += name;
    problem_ += "'";
  }
}

Column* ColumnSink::find_member(Frame& frame, std::string_view name) {
  std::vector<Column>& children = frame.column->children;
  std::uint32_t i = frame.next;
  // The member expected next is tried first. On a miss the scan restarts at frame.first, not at
  // next, so members that come out of order are still found. Example: children a,b,c with next=2
  // and name "a": index 2 holds c, the scan finds a at 0, and next becomes 1.
  if (i >= children.size() || children[i].name != name) [[unlikely]] {
    i = frame.first;
    while (i < children.size() && children[i].name != name) ++i;
    if (i == children.size()) return nullptr;
  }
  frame.next = i + 1;
  Column* c = &children[i];
  // A member delivered twice (member lists may repeat one): the later wins.
  if (c->length > frame.column->length) [[unlikely]] c->truncate(frame.column->length);
  return c;
}

Column* ColumnSink::target(std::string_view name) {
  Frame& frame = stack_.back();
  switch (frame.mode) {
    case Mode::Struct: return find_member(frame, name);
    // A list's items all go to its one child, whatever their name.
    case Mode::List: return &frame.column->children[0];
    // Scalars inside a time structure go to take_time_part first, so any other event here finds no
    // column and fails.
    case Mode::Time: return nullptr;
    case Mode::Map: {
      // A key: the entry's structure opens.
      Column* entry = &frame.column->children[0];
      // The entry frame starts at child 0, so both key and value are searched from the entry's
      // first child.
      if (entry->kind != ColumnKind::Struct) return nullptr;
      stack_.push_back(Frame{entry, 0, 0, Mode::Entry});
      return find_member(stack_.back(), name);
    }
    case Mode::Entry:
      // next > 0 means this entry already took a member, so a second key closes it. The Map frame
      // is then on top again and opens a fresh entry. Entries end only at a key or at end_map.
      if (name == "key" && frame.next > 0) {
        close_entry();  // the next entry begins
        return target(name);
      }
      return find_member(frame, name);
  }
  return nullptr;
}

void ColumnSink::close_entry() {
  Frame& frame = stack_.back();
  // A key or value that never arrived gets a null before the entry's row is marked valid.
  complete_struct(*frame.column, 0);
  frame.column->mark_valid();
  stack_.pop_back();
}

void ColumnSink::take_time_part(Frame& frame, std::string_view name, brindle::ScalarValue value) {
  const std::int64_t v = value.kind == brindle::ScalarValue::Kind::Int
                             ? value.i
                             : static_cast<std::int64_t>(value.u);
  // The parts are matched by the names the planner recorded. Bits 1 and 2 of got record which part
  // arrived, so 3 means both.
  if (name == frame.column->time_names[0]) {
    frame.sec = v;
    frame.got |= 1;
  } else if (name == frame.column->time_names[1]) {
    frame.nsec = v;
    frame.got |= 2;
  } else {
    fail("unexpected time member", name);
  }
}

void ColumnSink::scalar(std::string_view, std::string_view name, brindle::ScalarValue value) {
  if (broken_) return;
  // Inside a time structure each scalar is one part of the single time value, not a value of its
  // own column.
  if (stack_.back().mode == Mode::Time) return take_time_part(stack_.back(), name, value);
  Column* c = target(name);
  if (c == nullptr || !c->append_scalar(value)) [[unlikely]] fail("value", name);
}

void ColumnSink::time(std::string_view, std::string_view name, std::uint32_t sec,
                      std::uint32_t nsec) {
  if (broken_) return;
  Column* c = target(name);
  if (c == nullptr || !c->append_time(sec, nsec)) [[unlikely]] fail("time", name);
}

void ColumnSink::string(std::string_view, std::string_view name, std::string_view text) {
  if (broken_) return;
  Column* c = target(name);
  // append_bytes serves both text and binary columns, so only the kind check keeps a string out of
  // a binary column.
  if (c == nullptr || c->kind != ColumnKind::Utf8 || !c->append_bytes(text)) [[unlikely]] {
    fail("string", name);
  }
}

void ColumnSink::bytes(std::string_view, std::string_view name, brindle::ByteView data) {
  if (broken_) return;
  Column* c = target(name);
  if (c == nullptr || c->kind != ColumnKind::Binary || !c->append_bytes(brindle::as_text(data)))
      [[unlikely]] {
    fail("bytes", name);
  }
}

void ColumnSink::numeric_array(std::string_view, std::string_view name,
                               brindle::NumericKind kind, brindle::ByteView data) {
  if (broken_) return;
  Column* c = target(name);
  if (c == nullptr || !c->append_block(kind, data)) [[unlikely]] fail("array", name);
}

void ColumnSink::begin_struct(std::string_view name) {
  if (broken_) return;
  Column* c = target(name);
  if (c == nullptr) [[unlikely]] return fail("structure", name);
  // A column planned as one timestamp takes a Time frame that collects its two parts until
  // end_struct.
  if (c->kind == ColumnKind::Struct) {
    stack_.push_back(Frame{c, 0, 0, Mode::Struct});
  } else if (c->assembled_time) {
    stack_.push_back(Frame{c, 0, 0, Mode::Time});
  } else {
    fail("structure", name);
  }
}

void ColumnSink::complete_struct(Column& column, std::uint32_t first) {
  for (std::size_t i = first; i < column.children.size(); ++i) {
    Column& child = column.children[i];
    // A child whose length still equals the parent's got nothing this row and gets a null; longer
    // children are left alone.
    if (child.length == column.length) child.append_null();
  }
}

void ColumnSink::end_struct() {
  // The root frame is never popped here; end_message closes it.
  if (broken_ || stack_.size() <= 1) return;
  Frame& frame = stack_.back();
  if (frame.mode == Mode::Struct) {
    complete_struct(*frame.column, 0);
    frame.column->mark_valid();
  } else if (frame.mode == Mode::Time) {
    // A time structure missing either part becomes a null.
    if (frame.got == 3) {
      frame.column->append_time_value(frame.sec, frame.nsec);
    } else {
      frame.column->append_null();
    }
  } else {
    return fail("unbalanced structure", "");
  }
  stack_.pop_back();
}

void ColumnSink::begin_seq(std::string_view name, std::uint64_t) {
  if (broken_) return;
  Column* c = target(name);
  // Lists with a block kind are filled whole by numeric_array, so element-by-element sequences
  // into them are refused.
  if (c == nullptr || c->kind != ColumnKind::List || c->has_block_kind) [[unlikely]] {
    return fail("sequence", name);
  }
  stack_.push_back(Frame{c, 0, 0, Mode::List});
}

void ColumnSink::begin_map(std::string_view name, std::uint64_t) {
  if (broken_) return;
  Column* c = target(name);
  if (c == nullptr || c->kind != ColumnKind::List || c->has_block_kind) [[unlikely]] {
    return fail("map", name);
  }
  stack_.push_back(Frame{c, 0, 0, Mode::Map});
}

void ColumnSink::end_map() {
  if (broken_ || stack_.size() <= 1) return;
  // An entry still open is closed first, so that the Map frame is on top.
  if (stack_.back().mode == Mode::Entry) close_entry();
  Frame& frame = stack_.back();
  if (frame.mode != Mode::Map) return fail("unbalanced map", "");
  if (!frame.column->close_list()) return fail("list too long", "");
  stack_.pop_back();
}

void ColumnSink::end_seq() {
  if (broken_ || stack_.size() <= 1) return;
  Frame& frame = stack_.back();
  if (frame.mode != Mode::List) return fail("unbalanced sequence", "");
  if (!frame.column->close_list()) return fail("list too long", "");
  stack_.pop_back();
}

}  // namespace columns
