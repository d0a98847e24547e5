/*
 * Reads a rosbag2 folder as one recording: open() parses metadata.yaml, finds each listed file
 * inside the folder and opens it with the caller's opener. map() merges the members' channels and
 * schemas by content, so a topic written with the same encoding and schema in several files
 * becomes one folder channel, numbered from 1 in order of first sight. FolderCursor keeps one
 * cursor per member and either merges them by log time through a min-heap or reads them one after
 * another in listing order, giving each message the folder's channel. The summary and channel
 * times are added up across members through the same mapping.
 */
#include "recording/rosbag2/folder_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>

#include "brindle/text.hpp"
#include "recording/rosbag2/sqlite_reader.hpp"
#include "recording/source.hpp"

namespace recording::rosbag2 {

using brindle::cat;

namespace {

brindle::DecodeError bag_error(std::string text) {
  return {brindle::DecodeError::Kind::RosBag, std::move(text)};
}

bool is_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A slash goes between only when needed: ("bag", "a.db3") and ("bag/", "a.db3") both give
// "bag/a.db3", and ("", "a.db3") gives "a.db3".
std::string join(const std::string& folder, std::string_view name) {
  if (folder.empty() || folder.back() == '/') return cat(folder, name);
  return cat(folder, "/", name);
}

// Where a file metadata.yaml lists lies: inside the folder, never outside.
// Older recorders wrote the bag folder's own name in front of each file.
Result<std::string> member_path(const std::string& folder, const std::string& listed) {
  // Walks the '/'-separated parts; an absolute path or any ".." part escapes, so "x/../y" is
  // refused while "x/..y" and "x//y" pass.
  std::string_view rest = listed;
  bool escapes = listed.starts_with('/');
  while (!rest.empty() && !escapes) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") escapes = true;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  // A NUL inside the name is refused too, since c_str() would cut the path short at it when stat()
  // sees it.
  if (escapes || listed.find('\0') != std::string::npos) {
    return brindle::fail(bag_error(cat("metadata.yaml lists '", listed, "', which is outside the bag's folder")));
  }
  std::string path = join(folder, listed);
  if (is_file(path)) return path;
  // Not found as listed: only the last component is tried, so "old_bag/old_bag_0.db3" is found as
  // "<folder>/old_bag_0.db3".
  const std::size_t slash = listed.rfind('/');
  if (slash != std::string::npos) {
    std::string base = join(folder, std::string_view(listed).substr(slash + 1));
    if (is_file(base)) return base;
  }
  return brindle::fail(bag_error(cat("metadata.yaml lists '", listed, "', which is not a file in the bag's folder")));
}

// Maps a member's own channel ids to its channels, for translating the ids in its counts and
// times; on a duplicate id, emplace keeps the first.
std::unordered_map<std::uint32_t, const Channel*> by_id(const RecordingReader& reader) {
  std::unordered_map<std::uint32_t, const Channel*> out;
  for (const Channel* c : reader.channels()) out.emplace(c->id, c);
  return out;
}

// A member's error, said with the file it comes from.
brindle::DecodeError in_member(const std::string& name, const brindle::DecodeError& e) {
  return {e.kind, cat(name, ": ", e.text)};
}

class FolderCursor final : public MessageCursor {
 public:
  FolderCursor(FolderReader& folder, std::vector<std::unique_ptr<MessageCursor>> cursors, bool time_order)
      : folder_(folder), time_order_(time_order) {
    for (auto& c : cursors) members_.push_back({std::move(c), {}, false});
    // Filled in reverse so that pending_.back() is member 0: every member is advanced once, lowest
    // index first, before the heap can be read.
    for (std::size_t i = members_.size(); i-- > 0;) pending_.push_back(i);
  }

  Result<bool> next(MessageRef& out) override {
    return time_order_ ? next_in_time_order(out) : next_in_file_order(out);
  }
  const std::vector<BlockFailure>& failures() const override { return failures_; }
  bool exhausted() const override {
    return std::all_of(members_.begin(), members_.end(), [](const Open& m) { return m.done; });
  }
  bool order_broken() const override {
    return std::any_of(members_.begin(), members_.end(),
                       [](const Open& m) { return m.cursor != nullptr && m.cursor->order_broken(); });
  }

 private:
  struct Open {
    std::unique_ptr<MessageCursor> cursor;
    MessageRef ref;  // its next message, lent until its cursor moves on
    // Set once the member's cursor returned false, or returned an error while exhausted; a done
    // member is never advanced again.
    bool done;
  };
  struct Head {
    std::uint64_t log_time;
    std::size_t member;
    // Equal times fall to the lower member index; with std::greater the priority_queue pops the
    // smallest head first.
    bool operator>(const Head& o) const {
      return log_time != o.log_time ? log_time > o.log_time : member > o.member;
    }
  };

  // Moves member `i` on by one message. An error is listed and returned; a
  // member whose error leaves nothing after it is done.
  Result<bool> advance(std::size_t i) {
    Open& m = members_[i];
    // The count before the call tells whether this error added a failure of the member's own; if
    // so its offset and message count are kept, otherwise both stay 0, and either way the text is
    // replaced by one naming the file.
    const std::size_t failed_before = m.cursor->failures().size();
    auto got = m.cursor->next(m.ref);
    if (!got) {
      const auto& name = folder_.members()[i].name;
      const auto& theirs = m.cursor->failures();
      // The member's own account of what the error lost, when it keeps one.
      BlockFailure f{0, 0, ""};
      if (theirs.size() > failed_before) f = theirs.back();
      f.text = cat(name, ": ", got.error().display());
      failures_.push_back(std::move(f));
      // An error that leaves the member more to read keeps it open, so the next call reads on with
      // it.
      if (m.cursor->exhausted()) m.done = true;
      return brindle::fail(in_member(name, got.error()));
    }
    if (!*got) m.done = true;
    return *got;
  }

  void lend(std::size_t i, MessageRef& out) {
    out = members_[i].ref;
    // The member's channel is swapped for the folder's merged one; the payload still belongs to
    // the member's cursor and stays valid only until that cursor moves.
    out.channel = folder_.map(i, members_[i].ref.channel);
  }

  Result<bool> next_in_time_order(MessageRef& out) {
    // Members whose message was given (or not yet read) move on first.
    while (!pending_.empty()) {
      const std::size_t i = pending_.back();
      if (members_[i].done) {
        pending_.pop_back();
        continue;
      }
      auto got = advance(i);
      if (!got) {
        if (members_[i].done) pending_.pop_back();
        return brindle::fail(got.error());
      }
      pending_.pop_back();
      if (*got) heap_.push({members_[i].ref.log_time, i});
    }
    // Empty only once every member is done or failed for good.
    if (heap_.empty()) return false;
    const Head head = heap_.top();
    heap_.pop();
    lend(head.member, out);
    pending_.push_back(head.member);
    return true;
  }

  Result<bool> next_in_file_order(MessageRef& out) {
    // Members are read whole in listing order; current_ passes a member only when it is done, so
    // after an error that is not final the same member is advanced again.
    while (current_ < members_.size()) {
      if (members_[current_].done) {
        ++current_;
        continue;
      }
      auto got = advance(current_);
      if (!got) return brindle::fail(got.error());
      if (*got) {
        lend(current_, out);
        return true;
      }
    }
    return false;
  }

  FolderReader& folder_;
  bool time_order_;
  std::vector<Open> members_;
  std::vector<std::size_t> pending_;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap_;
  std::size_t current_ = 0;
  std::vector<BlockFailure> failures_;
};

}  // namespace

Result<std::unique_ptr<FolderReader>> FolderReader::open(const std::string& folder, ReaderLimits limits,
                                                          const MemberOpener& open_member) {
  const std::string yaml_path = join(folder, "metadata.yaml");
  auto yaml = FileSource::open(yaml_path);
  if (!yaml) return brindle::fail(yaml.error());
  const std::uint64_t size = (*yaml)->size();
  // The size is checked before the buffer is allocated, so an oversized file is refused without
  // reading it.
  if (size > kMaxMetadataSize) {
    return brindle::fail(bag_error(cat("metadata.yaml holds ", size, " bytes, more than a bag's metadata can need")));
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  auto read = (*yaml)->read(0, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (!read) return brindle::fail(read.error());
  auto metadata = parse_metadata(text);
  if (!metadata) return brindle::fail(metadata.error());

  std::unique_ptr<FolderReader> reader(new FolderReader());
  reader->metadata_ = std::move(*metadata);
  // A listing with no files is an error, not an empty recording.
  if (reader->metadata_.files.empty()) return brindle::fail(bag_error("metadata.yaml lists no files"));
  for (const std::string& listed : reader->metadata_.files) {
    auto path = member_path(folder, listed);
    if (!path) return brindle::fail(path.error());
    auto opened = open_member(*path, limits);
    if (!opened) return brindle::fail(in_member(listed, opened.error()));
    reader->size_ += (*opened)->size();
    // Only the first member's summary problem is kept, prefixed with that file's name.
    if (reader->problem_.empty() && !(*opened)->summary_problem().empty()) {
      reader->problem_ = cat(listed, ": ", (*opened)->summary_problem());
    }
    reader->members_.push_back({listed, std::move(*opened), {}});
  }
  // Maps only the channels the members know once opened; prepare() and discover() map again for
  // those found later.
  reader->map_known();
  return reader;
}

const Channel* FolderReader::map(std::size_t member, const Channel* channel) {
  auto& known = members_[member].channels;
  // Each member channel is looked up first by pointer in that member's cache, then by content:
  // topic, message encoding and the schema's name, encoding, data and stored flag. Two files with
  // one topic but different schema data give two folder channels; metadata is not compared, so the
  // first member's is kept.
  auto found = known.find(channel);
  if (found != known.end()) return found->second;
  const Schema* s = channel->schema.get();
  ChannelKey key{channel->topic, channel->message_encoding, s ? s->name : "", s ? s->encoding : "",
                 s ? s->data : std::vector<std::uint8_t>{}, s ? s->stored : true};
  auto same = by_key_.find(key);
  if (same != by_key_.end()) {
    known.emplace(channel, same->second);
    return same->second;
  }
  auto made = std::make_shared<Channel>(*channel);
  made->id = static_cast<std::uint32_t>(channels_.size() + 1);
  if (s != nullptr) {
    SchemaKey skey{s->name, s->encoding, s->data, s->stored};
    // Schemas are shared by the same content key, so channels whose schemas match point to one
    // folder schema, numbered from 1 like the channels.
    auto& shared = schema_by_key_[skey];
    if (shared == nullptr) {
      shared = std::make_shared<Schema>(*s);
      shared->id = static_cast<std::uint32_t>(schemas_.size() + 1);
      schemas_.push_back(shared);
    }
    made->schema = shared;
    made->schema_id = shared->id;
  } else {
    made->schema = nullptr;
    made->schema_id = 0;
  }
  channels_.push_back(made);
  by_key_.emplace(std::move(key), made.get());
  known.emplace(channel, made.get());
  return made.get();
}

void FolderReader::map_known() {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    for (const Channel* c : members_[i].reader->channels()) map(i, c);
  }
}

const Summary& FolderReader::summary() const {
  // The summary is made once, at the first call; channels mapped later by prepare() or discover()
  // do not redo it.
  if (!summarized_) {
    summarized_ = true;
    // Readers are made by open() alone, never const: counting may map a
    // channel a file listed late, which the interface's const cannot say.
    const_cast<FolderReader*>(this)->make_summary();
  }
  return summary_;
}

void FolderReader::make_summary() {
  map_known();
  summary_ = {};
  summary_.format = "rosbag2";
  summary_.profile = "ros2";
  summary_.library = cat("rosbag2 ", metadata_.storage_identifier);
  if (!metadata_.ros_distro.empty()) summary_.library += cat(" (ROS ", metadata_.ros_distro, ")");
  // Counts when every file counts its messages.
  std::map<std::uint32_t, std::uint64_t> counts;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const Summary& s = members_[i].reader->summary();
    // One member without a message count leaves the folder's total and per-channel counts unset.
    if (!s.message_count) return;
    total += *s.message_count;
    // value_or with the member's own time makes the first member that has a time set it; later
    // ones can only widen the range.
    if (s.start_time) summary_.start_time = std::min(summary_.start_time.value_or(*s.start_time), *s.start_time);
    if (s.end_time) summary_.end_time = std::max(summary_.end_time.value_or(*s.end_time), *s.end_time);
    const auto theirs = by_id(*members_[i].reader);
    // Counts are keyed by folder id, so one channel spread over several files adds up; ids a
    // member does not list are skipped, and the std::map gives ascending id order.
    for (const auto& [id, n] : s.channel_message_counts) {
      auto c = theirs.find(id);
      if (c != theirs.end()) counts[map(i, c->second)->id] += n;
    }
  }
  summary_.message_count = total;
  summary_.channel_message_counts.assign(counts.begin(), counts.end());
}

bool FolderReader::indexed() const {
  // The folder counts as indexed only when every member is.
  return std::all_of(members_.begin(), members_.end(), [](const Member& m) { return m.reader->indexed(); });
}

std::vector<const Channel*> FolderReader::channels() const {
  std::vector<const Channel*> out;
  for (const auto& c : channels_) out.push_back(c.get());
  return out;
}

std::vector<const Schema*> FolderReader::schemas() const {
  std::vector<const Schema*> out;
  for (const auto& s : schemas_) out.push_back(s.get());
  return out;
}

Result<void> FolderReader::prepare() {
  for (auto& m : members_) {
    auto done = m.reader->prepare();
    if (!done) return brindle::fail(in_member(m.name, done.error()));
  }
  map_known();
  return {};
}

Result<void> FolderReader::discover() {
  for (auto& m : members_) {
    auto done = m.reader->discover();
    if (!done) return brindle::fail(in_member(m.name, done.error()));
  }
  map_known();
  return {};
}

Result<std::unique_ptr<MessageCursor>> FolderReader::messages(const ReadOptions& options) {
  std::vector<std::unique_ptr<MessageCursor>> cursors;
  ReadOptions each = options;
  // The folder has no blocks of its own: a request for some names none.
  if (each.blocks) each.blocks = std::vector<std::uint64_t>{};
  for (auto& m : members_) {
    // The cache is indexed by channel id, and each member numbers its channels on its own, so
    // every member starts with an empty one.
    each.wanted_channels.clear();
    auto cursor = m.reader->messages(each);
    if (!cursor) return brindle::fail(in_member(m.name, cursor.error()));
    cursors.push_back(std::move(*cursor));
  }
  // The cursor holds a reference to this reader, which per the interface outlives it.
  return std::unique_ptr<MessageCursor>(new FolderCursor(*this, std::move(cursors), options.log_time_order));
}

Result<std::unordered_map<std::uint32_t, ChannelTimes>> FolderReader::channel_times() {
  std::unordered_map<std::uint32_t, ChannelTimes> out;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    auto times = members_[i].reader->channel_times();
    if (!times) return brindle::fail(in_member(members_[i].name, times.error()));
    const auto theirs = by_id(*members_[i].reader);
    for (const auto& [id, t] : *times) {
      auto c = theirs.find(id);
      if (c == theirs.end()) continue;
      ChannelTimes& mine = out[map(i, c->second)->id];
      // A count of 0 means no data: the first entry with messages is taken whole, and entries
      // without any change nothing. Members giving {10, 20, 3} and {5, 15, 2} for one channel make
      // {5, 20, 5}.
      if (mine.count == 0) {
        mine = t;
      } else if (t.count != 0) {
        mine.first = std::min(mine.first, t.first);
        mine.last = std::max(mine.last, t.last);
        mine.count += t.count;
      }
    }
  }
  return out;
}

}  // namespace recording::rosbag2
