// The event interface between the wire walkers and whatever builds a result.
// Walkers never build values; they report what they read, in payload order.
// Arguments are lent for the duration of one call: a sink that keeps a path,
// name, text or byte block copies it.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/schema/model.hpp"

namespace brindle {

class DecodeSink {
 public:
  virtual ~DecodeSink() = default;

  // false: single primitive values are read and dropped without events, and
  // time events and nested structures get an empty path.
  virtual bool wants_output() { return true; }
  // false: strings and whole arrays are skipped without events, a wstring is
  // skipped instead of failing, and nothing is offered to `wants_field`.
  virtual bool wants_materialized() { return true; }
  // true: the sink selects members by path; only then are `wants_field` asked
  // and array paths computed.
  virtual bool projecting() = 0;
  virtual bool wants_field(std::string_view path) = 0;

  virtual void scalar(std::string_view path, std::string_view name, ScalarValue value) = 0;
  virtual void time(std::string_view path, std::string_view name, std::uint32_t sec,
                    std::uint32_t nsec) = 0;
  virtual void string(std::string_view path, std::string_view name, std::string_view text) = 0;
  virtual void bytes(std::string_view path, std::string_view name, ByteView data) = 0;
  // `data` holds packed elements of `kind` in the machine's byte order.
  virtual void numeric_array(std::string_view path, std::string_view name, NumericKind kind,
                             ByteView data) = 0;
  virtual void begin_struct(std::string_view name) = 0;
  virtual void end_struct() = 0;
  virtual void begin_seq(std::string_view name, std::uint64_t count) = 0;
  virtual void end_seq() = 0;
  // A map of `count` entries: each entry is its key's event then its
  // value's, both with empty names. A sink that has no mapping of its own
  // gets the entries as one sequence alternating keys and values.
  virtual void begin_map(std::string_view name, std::uint64_t count) { begin_seq(name, count); }
  virtual void end_map() { end_seq(); }
  // A hook for union arms; no walker calls it.
  virtual void union_arm() {}
};

// A concrete sink that reads the `path` of events only while it projects
// (it places values by name) declares
//   static constexpr bool kPathsOnlyWhenProjecting = true;
// A walker instantiated for that sink type then builds no paths for a plain
// decode, which is a good part of its work per member. Through the abstract
// interface every sink gets its paths.
template <class Sink>
constexpr bool sink_reads_paths() {
  if constexpr (requires { Sink::kPathsOnlyWhenProjecting; }) {
    return !Sink::kPathsOnlyWhenProjecting;
  } else {
    return true;
  }
}

// A concrete sink that keys a structure's members by field id rather than by
// name declares
//   static constexpr bool kTakesFieldIds = true;
//   void next_field(std::uint32_t field, const char* name);
// A walker instantiated for it calls next_field just before the event of a
// member it reads (the member's field id, and the address of the name the
// event will carry): the sink may then take the member's key by id, where
// the event's name is that very name. Through the abstract interface, and
// for events no call precedes, the name alone says which member it is.
template <class Sink>
constexpr bool sink_takes_field_ids() {
  if constexpr (requires { Sink::kTakesFieldIds; }) {
    return Sink::kTakesFieldIds;
  } else {
    return false;
  }
}

// Path-keyed numeric leaves of one message, the result of `Decoder::decode`.
using StatsMap = std::map<std::string, ScalarValue, std::less<>>;

// Collects every numeric, boolean and time leaf by dotted path. Takes no text,
// arrays or unions.
class StatsSink final : public DecodeSink {
 public:
  bool wants_output() override { return true; }
  bool wants_materialized() override { return false; }
  bool projecting() override { return false; }
  bool wants_field(std::string_view) override { return true; }

  void scalar(std::string_view path, std::string_view name, ScalarValue value) override;
  // Stores "{path}.sec" and "{path}.nsec" as UInt and the path itself as the
  // Float seconds.
  void time(std::string_view path, std::string_view name, std::uint32_t sec,
            std::uint32_t nsec) override;
  void string(std::string_view, std::string_view, std::string_view) override {}
  void bytes(std::string_view, std::string_view, ByteView) override {}
  void numeric_array(std::string_view, std::string_view, NumericKind, ByteView) override {}
  void begin_struct(std::string_view) override {}
  void end_struct() override {}
  void begin_seq(std::string_view, std::uint64_t) override {}
  void end_seq() override {}

  StatsMap take() { return std::move(map_); }
  const StatsMap& map() const { return map_; }

 private:
  void put(std::string_view path, ScalarValue value);
  StatsMap map_;
};

// Appends the elements of `data` to `out` in the machine's byte order. With
// `native` false each `elem_size` chunk is byte-reversed and a trailing part
// shorter than `elem_size` is dropped. `elem_size` is 2, 4 or 8.
void push_native_endian(std::vector<std::uint8_t>& out, ByteView data, std::size_t elem_size,
                        bool native);

// True on little-endian machines; wire data in that order needs no swap.
constexpr bool host_is_little_endian() { return std::endian::native == std::endian::little; }

}  // namespace brindle
