// A sink that records every event as one compact line, so event tests are
// short tables: "scalar(p.a,a,Int 5)", "begin_struct(b)", "bytes(p,n,3)".
#pragma once

#include <string>
#include <vector>

#include "brindle/decode/wire/materialize.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "brindle/text.hpp"

namespace brindle::testing {

// Keeps every call as text in `events`, in call order, so a test compares the whole list with one
// expected vector; wants_field is logged too, so the list shows each path the decoder asked about
// as well as what it then emitted.
class RecordingSink final : public DecodeSink {
 public:
  // Both flags are handed back unchanged by wants_output and wants_materialized, so a test can
  // clear one to see how the decoder behaves when the sink declines.
  bool output = true;
  bool materialized = true;
  // When set, the sink projects with this selection.
  const FieldSelection* selection = nullptr;
  std::vector<std::string> events;

  bool wants_output() override { return output; }
  bool wants_materialized() override { return materialized; }
  bool projecting() override { return selection != nullptr; }
  // Logs the question first, then answers true for every path when no selection is set, so wants(
  // events appear even without projection.
  bool wants_field(std::string_view path) override {
    events.push_back(cat("wants(", path, ")"));
    return selection == nullptr || selection->wants(path);
  }
  void scalar(std::string_view path, std::string_view name, ScalarValue value) override {
    events.push_back(cat("scalar(", path, ",", name, ",", to_string(value), ")"));
  }
  void time(std::string_view path, std::string_view name, std::uint32_t sec,
            std::uint32_t nsec) override {
    events.push_back(cat("time(", path, ",", name, ",", sec, ",", nsec, ")"));
  }
  void string(std::string_view path, std::string_view name, std::string_view text) override {
    events.push_back(cat("string(", path, ",", name, ",", text, ")"));
  }
  void bytes(std::string_view path, std::string_view name, ByteView data) override {
    std::string hex;
    // Each byte goes through hex_byte and the pieces are joined with no separator, so the data
    // reads as one token inside the event.
    for (std::uint8_t b : data) hex += hex_byte(b);
    events.push_back(cat("bytes(", path, ",", name, ",", hex, ")"));
  }
  void numeric_array(std::string_view path, std::string_view name, NumericKind kind,
                     ByteView data) override {
    std::string hex;
    for (std::uint8_t b : data) hex += hex_byte(b);
    events.push_back(
        cat("numeric_array(", path, ",", name, ",", static_cast<int>(kind), ",", hex, ")"));
  }
  void begin_struct(std::string_view name) override {
    events.push_back(cat("begin_struct(", name, ")"));
  }
  void end_struct() override { events.push_back("end_struct()"); }
  void begin_seq(std::string_view name, std::uint64_t count) override {
    events.push_back(cat("begin_seq(", name, ",", count, ")"));
  }
  void end_seq() override { events.push_back("end_seq()"); }
  void begin_map(std::string_view name, std::uint64_t count) override {
    events.push_back(cat("begin_map(", name, ",", count, ")"));
  }
  void end_map() override { events.push_back("end_map()"); }
};

// Whether recorded begin_/end_ events nest: no end_ closes what was not
// opened, and nothing is left open.
inline bool balanced(const std::vector<std::string>& events) {
  // Tracks open containers: a stray end_ sends depth below zero and fails at once, so
  // {"end_seq()", "begin_seq(s,0)"} is refused even though the counts match; events such as
  // scalar( or wants( leave depth alone.
  int depth = 0;
  for (const std::string& e : events) {
    if (e.starts_with("begin_")) ++depth;
    if (e.starts_with("end_")) --depth;
    if (depth < 0) return false;
  }
  // Something left open, as in a lone "begin_map(m,1)", leaves depth at 1 and gives false.
  return depth == 0;
}

}  // namespace brindle::testing
