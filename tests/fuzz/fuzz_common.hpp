// What every fuzz target shares: splitting one input into a control byte, a
// schema and a payload; a sink that checks the event stream while it runs;
// the invariants that compare the full walk with the statistics walk and
// with a field selection; and a count of the memory one input holds.
//
// A broken invariant aborts, so libFuzzer keeps the input as a crash.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/schema/model.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "brindle/decode/wire/sink.hpp"
#include "brindle/decode/wire/walk_limits.hpp"
#include "brindle/log.hpp"
#include "brindle/text.hpp"

namespace brindle::fuzz {

[[noreturn]] inline void violated(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "INVARIANT VIOLATED: %s ", what);
  std::fwrite(detail.data(), 1, detail.size(), stderr);  // may hold NUL bytes
  std::fputc('\n', stderr);
  std::abort();
}

// FUZZ_CHECK(condition, what[, detail]): aborts with `what` (and `detail`,
// built only on failure) unless `condition` holds.
#define FUZZ_CHECK(cond, what, ...)                                        \
  do {                                                                     \
    if (!(cond)) ::brindle::fuzz::violated(what __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// A copy of some bytes in a heap block of exactly their size, so that the
// address sanitizer sees any read past the end.
class ExactBytes {
 public:
  explicit ExactBytes(ByteView bytes)
      : data_(new std::uint8_t[bytes.size()]), size_(bytes.size()) {
    if (size_ != 0) std::memcpy(data_.get(), bytes.data(), size_);
  }
  ByteView view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

// Input layout: one control byte, then the schema, then (after the first
// separator) the payload. Without a separator everything after the control
// byte is the schema and the payload is empty. The separator is never valid
// UTF-8, so no text schema needs to contain it.
inline constexpr std::string_view kSeparator = "\xff\xfe\xfd\xfc";

struct Input {
  std::uint8_t control = 0;
  ExactBytes schema;
  ExactBytes payload;
};

inline Input split(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {0, ExactBytes({}), ExactBytes({})};
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t at = rest.find(kSeparator);
  if (at == std::string_view::npos) return {data[0], ExactBytes(as_bytes(rest)), ExactBytes({})};
  return {data[0], ExactBytes(as_bytes(rest.substr(0, at))),
          ExactBytes(as_bytes(rest.substr(at + kSeparator.size())))};
}

// Memory held at once while one input runs, from the sanitizer's allocator.
// The count is signed and atomic: blocks allocated before the hooks were
// installed may be freed later, from any thread, and must not wrap it
// around to a peak of 2^64 bytes.
class MemoryWatch {
 public:
  static void install() {
    static bool done = false;
    if (!done) __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    done = true;
  }
  static void reset() {
    start_ = live_.load(std::memory_order_relaxed);
    peak_.store(start_, std::memory_order_relaxed);
  }
  static std::size_t peak_growth() {
    const std::int64_t growth = peak_.load(std::memory_order_relaxed) - start_;
    return growth > 0 ? static_cast<std::size_t>(growth) : 0;
  }

 private:
  static void on_malloc(const volatile void*, std::size_t size) {
    const std::int64_t now =
        live_.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
        static_cast<std::int64_t>(size);
    std::int64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  static void on_free(const volatile void* p) {
    if (p == nullptr) return;
    const std::size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
    live_.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  }
  static inline std::atomic<std::int64_t> live_{0};
  static inline std::atomic<std::int64_t> peak_{0};
  static inline std::int64_t start_ = 0;
};

// A decode holds a few hundred bytes per schema member (the compiled
// model), a small multiple of the payload, and at most the parser's fixed
// budgets for copies of sections reached under several spellings.
inline void check_memory(std::size_t input_size) {
  const std::size_t limit = 256 * input_size + (std::size_t{64} << 20);
  if (MemoryWatch::peak_growth() > limit) {
    violated("memory held by one input exceeds its bound",
             cat(MemoryWatch::peak_growth(), " bytes for ", input_size, " input bytes"));
  }
}

// Whether two statistics maps hold the same paths and values, floats
// compared bit for bit (a NaN equals itself).
inline bool same_stats(const StatsMap& a, const StatsMap& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || x->second.kind != y->second.kind) return false;
    if (x->second.kind == ScalarValue::Kind::Float) {
      if (std::memcmp(&x->second.f, &y->second.f, sizeof(double)) != 0) return false;
    } else if (!(x->second == y->second)) {
      return false;
    }
  }
  return true;
}

// Counts log records, so that comparisons the code documents as inexact
// (a positional union it cannot measure, a member of a member list that
// failed and was dropped) are left out.
class LogCounter final : public log::Backend {
 public:
  bool enabled(std::string_view, log::Level) override { return true; }
  void write(const log::Record&) override { ++records; }
  std::size_t records = 0;
};

// One event outside every sequence, rendered for comparison.
struct LeafEvent {
  std::string path;
  std::string value;
  friend bool operator==(const LeafEvent&, const LeafEvent&) = default;
};

// Checks the event stream as it comes: containers nest, a sequence carries
// no more elements than it announced nor than the payload can back, blocks
// lie within the payload. Keeps the scalar, time and string events outside
// every sequence (their paths are full paths) for comparisons between walks.
class CheckingSink final : public DecodeSink {
 public:
  CheckingSink(ByteView payload, bool tolerant) : payload_size_(payload.size()), tolerant_(tolerant) {}

  bool output = true;
  bool materialized = true;
  const FieldSelection* selection = nullptr;
  // How many times the payload's size a block or text may take: a walker
  // that widens what it reads (a one-byte varint to an 8-byte element, a
  // short JSON number to its full text) says by how much.
  std::size_t growth = 1;
  std::vector<LeafEvent> leaves;
  std::vector<bool> string_leaf;  // per entry of `leaves`
  std::size_t short_sequences = 0;
  // The statistics a StatsSink would have collected from the same events.
  StatsSink stats;

  bool wants_output() override { return output; }
  bool wants_materialized() override { return materialized; }
  bool projecting() override { return selection != nullptr; }
  bool wants_field(std::string_view path) override {
    FUZZ_CHECK(selection != nullptr, "wants_field asked of a sink that is not projecting");
    return selection->wants(path);
  }

  // FUZZ_TRACE=1 prints every event, for looking into a failing input.
  static bool tracing() {
    static const bool on = std::getenv("FUZZ_TRACE") != nullptr;
    return on;
  }
  void trace(std::string_view event, std::string_view path = {}, std::string_view detail = {}) {
    if (tracing()) std::fprintf(stderr, "  %.*s(%.*s) %.*s\n", static_cast<int>(event.size()), event.data(),
                                static_cast<int>(path.size()), path.data(),
                                static_cast<int>(detail.size()), detail.data());
  }

  void scalar(std::string_view path, std::string_view name, ScalarValue value) override {
    trace("scalar", path, to_string(value));
    leaf();
    if (outside_sequences()) {
      leaves.push_back({std::string(path), to_string(value)});
      string_leaf.push_back(false);
      stats.scalar(path, name, value);
    }
  }
  void time(std::string_view path, std::string_view name, std::uint32_t sec,
            std::uint32_t nsec) override {
    leaf();
    if (outside_sequences()) {
      leaves.push_back({std::string(path), cat(sec, ".", nsec)});
      string_leaf.push_back(false);
      stats.time(path, name, sec, nsec);
    }
  }
  void string(std::string_view path, std::string_view, std::string_view text) override {
    leaf();
    FUZZ_CHECK(text.size() <= 3 * growth * payload_size_, "a string longer than its repaired payload bytes");
    if (outside_sequences()) {
      leaves.push_back({std::string(path), std::string(text)});
      string_leaf.push_back(true);
    }
  }
  void bytes(std::string_view, std::string_view, ByteView data) override {
    leaf();
    FUZZ_CHECK(data.size() <= growth * payload_size_, "a byte block larger than the payload");
  }
  void numeric_array(std::string_view, std::string_view, NumericKind kind, ByteView data) override {
    leaf();
    FUZZ_CHECK(data.size() <= growth * payload_size_, "a numeric block larger than the payload");
    FUZZ_CHECK(data.size() % numeric_size(kind) == 0, "a numeric block cut inside an element");
  }
  void begin_struct(std::string_view name) override {
    trace("begin_struct", name);
    leaf();
    open_.push_back({false, 0, 0});
  }
  void end_struct() override {
    trace("end_struct");
    FUZZ_CHECK(!open_.empty() && !open_.back().sequence, "end_struct closes no structure");
    open_.pop_back();
  }
  void begin_seq(std::string_view name, std::uint64_t count) override {
    trace("begin_seq", name, cat(count));
    leaf();
    open_.push_back({true, count, 0});
  }
  void end_seq() override {
    trace("end_seq");
    FUZZ_CHECK(!open_.empty() && open_.back().sequence, "end_seq closes no sequence");
    const Open& seq = open_.back();
    FUZZ_CHECK(seq.elements <= seq.announced, "more elements than announced");
    // A tolerant walk (ROS 1) delivers what a short payload holds; a strict
    // one delivers every element it announced, or fails, or (inside a
    // member of a member list, whose failure is logged and dropped) closes
    // the sequence early.
    if (seq.elements < seq.announced) ++short_sequences;
    open_.pop_back();
  }

  // A map announces its entries; each is two events, its key's and its
  // value's.
  void begin_map(std::string_view name, std::uint64_t count) override {
    trace("begin_map", name, cat(count));
    leaf();
    open_.push_back({true, 2 * count, 0});
  }
  void end_map() override {
    trace("end_map");
    FUZZ_CHECK(!open_.empty() && open_.back().sequence, "end_map closes no map");
    const Open& map = open_.back();
    FUZZ_CHECK(map.elements <= map.announced, "more map entries than announced");
    FUZZ_CHECK(map.elements % 2 == 0 || map.elements < map.announced, "a map entry without its value");
    if (map.elements < map.announced) ++short_sequences;
    open_.pop_back();
  }

  // After a walk that succeeded, nothing may be left open.
  void check_closed() const { FUZZ_CHECK(open_.empty(), "a container left open by a walk that succeeded"); }

 private:
  struct Open {
    bool sequence;
    std::uint64_t announced;
    std::uint64_t elements;
  };

  bool outside_sequences() const {
    for (const Open& o : open_) {
      if (o.sequence) return false;
    }
    return true;
  }

  // Every event that is not an end is one element of an enclosing sequence.
  void leaf() {
    if (open_.empty() || !open_.back().sequence) return;
    Open& seq = open_.back();
    ++seq.elements;
    FUZZ_CHECK(seq.elements <= payload_size_ + kEmptyElementMargin,
               "a sequence carries more elements than the payload can hold",
               cat(seq.elements, " elements, ", payload_size_, " payload bytes"));
  }

  std::uint64_t payload_size_;
  bool tolerant_;
  std::vector<Open> open_;
};

// Every dotted path of the schema's members, breadth first from the root,
// at most `limit` of them and at most `depth` segments deep (elements share
// their array's path, as the walkers use them).
inline std::vector<std::string> schema_paths(const Schema& schema, std::size_t limit, int depth) {
  std::vector<std::string> paths;
  struct Pending {
    std::size_t index;
    std::string prefix;
    int depth;
  };
  std::vector<Pending> queue{{schema.root, "", 0}};
  for (std::size_t q = 0; q < queue.size() && paths.size() < limit; ++q) {
    const Pending here = queue[q];
    if (here.index >= schema.structs.size()) continue;
    for (const FieldLayout& f : schema.structs[here.index].fields) {
      if (paths.size() >= limit) break;
      std::string path = join_path(here.prefix, f.name);
      paths.push_back(path);
      if (f.elem.is_struct() && here.depth + 1 < depth) {
        queue.push_back({f.elem.index, path, here.depth + 1});
      }
    }
  }
  return paths;
}

// The paths of members whose type is a union (breadth first, as
// schema_paths). Unions reach the sink as structures whose discriminator
// has an empty path and whose arm is joined under the union's path; the
// statistics walk passes them over.
inline std::vector<std::string> union_paths(const Schema& schema) {
  std::vector<std::string> out;
  for (const std::string& path : schema_paths(schema, 4096, 16)) {
    // Find the member again by walking the path's segments.
    std::size_t index = schema.root;
    const FieldLayout* member = nullptr;
    std::string_view rest = path;
    while (true) {
      const std::size_t dot = rest.find('.');
      const std::string_view segment = rest.substr(0, dot);
      member = nullptr;
      for (const FieldLayout& f : schema.structs[index].fields) {
        if (join_path("", f.name) == segment) {
          member = &f;
          break;
        }
      }
      if (member == nullptr || dot == std::string_view::npos || !member->elem.is_struct()) break;
      index = member->elem.index;
      rest.remove_prefix(dot + 1);
    }
    if (member != nullptr && member->elem.is_struct() && schema.structs[member->elem.index].is_union) {
      out.push_back(path);
    }
  }
  return out;
}

inline bool under_any(std::string_view path, const std::vector<std::string>& prefixes) {
  if (path.empty()) return true;  // a discriminator
  for (const std::string& p : prefixes) {
    if (path == p || (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '.')) {
      return true;
    }
  }
  return false;
}

// The paths the control byte picks: each path is taken when its bit of a
// small hash of (control, position) is set; the control byte's top bit adds
// a path spelled with "nanosec", a misspelt one and a path below a leaf.
inline std::vector<std::string> pick_paths(const std::vector<std::string>& all, std::uint8_t control) {
  std::vector<std::string> picked;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::uint32_t h = (static_cast<std::uint32_t>(i) * 2654435761u) ^ (control * 40503u);
    if (((h >> 13) & 3) == 0) picked.push_back(all[i]);
  }
  if ((control & 0x80) != 0 && !all.empty()) {
    picked.push_back(all.back() + ".nanosec");
    picked.push_back("no.such.path");
    picked.push_back(all.front() + ".below");
  }
  return picked;
}

// Whether `part` is `whole`, or (for the tolerant walk, where passing over a
// text whose length runs past the end leaves nothing for what follows,
// while reading it goes on after the length word) a prefix of it.
inline bool agrees(const std::vector<LeafEvent>& part, const std::vector<LeafEvent>& whole,
                   bool prefix_only) {
  if (part.size() > whole.size() || (!prefix_only && part.size() != whole.size())) return false;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (!(part[i] == whole[i])) return false;
  }
  return true;
}

[[noreturn]] inline void disagree(const char* what, const std::vector<LeafEvent>& want,
                                  const std::vector<LeafEvent>& got,
                                  const std::vector<std::string>& paths) {
  std::string detail;
  for (const LeafEvent& e : want) detail += cat(" want ", e.path, "=", e.value);
  for (const LeafEvent& e : got) detail += cat(" got ", e.path, "=", e.value);
  for (const std::string& p : paths) detail += cat(" path ", p);
  violated(what, detail);
}

// The full walk, the statistics walk and a selection walk of one payload
// against one decoder, with every invariant between them:
// - each walk's events nest and stay within the payload (CheckingSink);
// - `decode` (the statistics walk, specialised for its sink) collects what
//   the same walk through the abstract sink interface collects;
// - when the full walk succeeds, so does the statistics walk, and it reports
//   the full walk's values outside sequences, strings aside: it passes
//   arrays and strings over with the skip walk, so every byte the two walks
//   consume must match;
// - when the full walk succeeds, so does a selection walk, and it reports
//   exactly the full walk's values whose paths the selection wants (the
//   rejected members were passed over by the skip walk).
// The tolerant ROS 1 walk cuts arrays it reads to what the payload holds
// but refuses arrays it passes over that run past the end, and passes over
// a text whose length runs past the end by going to the end: there the
// other walks may fail where the full walk does not, and when they succeed
// they report a prefix of what it reports.
// The paths a control byte selects from a schema.
inline std::vector<std::string> selected_paths(const Schema& schema, std::uint8_t control) {
  return pick_paths(schema_paths(schema, 64, 4), control);
}

inline void check_walks(const Decoder& decoder, const Schema& schema, ByteView payload,
                        std::uint8_t control, bool tolerant) {
  // Union values are passed over without events for now, so a sequence of
  // unions delivers fewer elements than it announces.
  bool short_sequences_allowed = tolerant;
  for (const StructLayout& s : schema.structs) short_sequences_allowed |= s.is_union;
  LogCounter logs;
  log::ScopedBackend scope(&logs);

  if (CheckingSink::tracing()) std::fprintf(stderr, "full walk\n");
  CheckingSink full(payload, tolerant);
  const Result<void> walked = decoder.decode_into(payload, full);
  if (walked) full.check_closed();

  if (CheckingSink::tracing()) std::fprintf(stderr, "statistics walk\n");
  CheckingSink skimmed(payload, tolerant);
  skimmed.materialized = false;
  const Result<void> skimmed_ok = decoder.decode_into(payload, skimmed);
  if (skimmed_ok) skimmed.check_closed();
  const Result<StatsMap> stats = decoder.decode(payload);
  FUZZ_CHECK(stats.has_value() == skimmed_ok.has_value(),
             "decode and the same walk through the sink interface disagree on failing");
  if (stats && !same_stats(*stats, skimmed.stats.map())) {
    std::string detail;
    for (const auto& [path, value] : skimmed.stats.map()) detail += cat(" walk ", path, "=", to_string(value));
    for (const auto& [path, value] : *stats) detail += cat(" decode ", path, "=", to_string(value));
    violated("decode collects other values than the same walk through the sink interface", detail);
  }

  const std::vector<std::string> paths = selected_paths(schema, control);
  const FieldSelection selection(paths);
  if (CheckingSink::tracing()) std::fprintf(stderr, "selection walk\n");
  CheckingSink picked(payload, tolerant);
  picked.selection = &selection;
  const Result<void> selected = decoder.decode_into(payload, picked);
  if (selected) picked.check_closed();

  // Inexact by design once the walk logged: a positional union that cannot
  // be measured, or a member-list member that failed and was dropped.
  if (!walked || logs.records != 0) return;
  if (!short_sequences_allowed) {
    FUZZ_CHECK(full.short_sequences == 0, "a walk that succeeded left a sequence short");
  }

  const std::vector<std::string> unions = union_paths(schema);
  const bool root_is_union = schema.structs[schema.root].is_union;
  if (skimmed_ok && !root_is_union) {
    std::vector<LeafEvent> values;  // the full walk's, strings and unions aside
    for (std::size_t i = 0; i < full.leaves.size(); ++i) {
      if (!full.string_leaf[i] && !under_any(full.leaves[i].path, unions)) {
        values.push_back(full.leaves[i]);
      }
    }
    if (!agrees(skimmed.leaves, values, tolerant)) {
      disagree("the statistics walk reports other values than the full walk", values, skimmed.leaves, {});
    }
  } else if (!skimmed_ok) {
    FUZZ_CHECK(tolerant, "the statistics walk fails where the full walk succeeds",
               skimmed_ok.error().display());
  }

  if (selected) {
    // Discriminators (empty paths) come with their union whatever the
    // selection asks; the rest must be what the selection wants.
    std::vector<LeafEvent> expected;
    for (const LeafEvent& e : full.leaves) {
      if (!e.path.empty() && selection.wants(e.path)) expected.push_back(e);
    }
    std::erase_if(picked.leaves, [](const LeafEvent& e) { return e.path.empty(); });
    if (!agrees(picked.leaves, expected, tolerant)) {
      disagree("a selection walk reports other values than the full walk", expected, picked.leaves,
               paths);
    }
  } else {
    FUZZ_CHECK(tolerant, "a selection walk fails where the full walk succeeds",
               selected.error().display());
  }
}

}  // namespace brindle::fuzz
