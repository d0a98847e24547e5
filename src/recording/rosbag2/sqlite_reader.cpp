/*
 * Reads a rosbag2 SQLite recording through the SQLite C library. open checks the file's first
 * bytes, opens the database read-only with hardening settings, and then read_tables checks the
 * schema. read_tables builds one Channel per topics row, shares a Schema among topics of equal
 * definition, and asks the query planner whether log-time order needs a sort. count fills message
 * counts and times once, on first use, for summary and channel_times. messages builds a filtered,
 * ordered query and hands its prepared statements to a SqliteCursor, which steps them and lends
 * each payload out of SQLite's memory.
 */
#include "recording/rosbag2/sqlite_reader.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_set>

#include "brindle/text.hpp"
#include "recording/source.hpp"

namespace recording::rosbag2 {

using brindle::cat;

namespace {

// Compared byte for byte with a file's first kSqliteHeaderSize bytes by is_sqlite_header; the
// final zero byte is one of the compared bytes, not just a terminator.
constexpr char kSqliteMagic[kSqliteHeaderSize] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                  'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
// Channel ids travel as 16-bit numbers in the add-on's messages, and tables
// indexed by them stay small.
constexpr sqlite3_int64 kMaxTopicId = 65535;

// Every error this file makes is of kind RosBag, whether it comes from the schema, the data or
// SQLite itself.
brindle::DecodeError bag_error(std::string text) {
  return {brindle::DecodeError::Kind::RosBag, std::move(text)};
}

// A prepared statement, finalized when it goes.
struct Statement {
  // Owned statement handle; null means none was prepared, and sqlite3_finalize does nothing for
  // null.
  sqlite3_stmt* p = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept : p(o.p) { o.p = nullptr; }
  // Move-assignment swaps, so the handle this object held passes into `o` and is finalized when
  // `o` goes.
  Statement& operator=(Statement&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Statement() { sqlite3_finalize(p); }
};

// Copies a text column, and SQL NULL gives an empty string. The length comes from
// sqlite3_column_bytes after sqlite3_column_text, so the copy does not stop at an embedded zero
// byte.
std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* text = sqlite3_column_text(s, i);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// "file:" URI of a path: SQLite reads query parameters (mode, immutable) only
// from URIs, and a path may hold any character, so all but the plainest are
// percent-encoded.
std::string file_uri(const std::string& path) {
  std::string out = path.starts_with('/') ? "file://" : "file:";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble then low nibble, so '?' (0x3F) becomes %3F and cannot start the query part
      // early; '%' and '#' are encoded the same way.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // mode=ro matches SQLITE_OPEN_READONLY, and immutable=1 tells SQLite the file cannot change, so
  // it takes no locks and watches for no change.
  out += "?mode=ro&immutable=1";
  return out;
}

// What a table of the database is made of: its columns, and whether it is
// an ordinary table (not a view, not a virtual table).
struct TableInfo {
  // Set true only for a row of type 'table' whose SQL begins CREATE TABLE. That rules out views
  // and also virtual tables, whose SQL begins CREATE VIRTUAL TABLE.
  bool ordinary = false;
  // column name -> whether SQLite computes it (a generated column)
  std::map<std::string, bool, std::less<>> columns;
  // A column counts only when it is present and not computed, so a generated 'data' column fails
  // the checks in read_tables as if it were absent.
  bool has(std::string_view name) const {
    auto found = columns.find(name);
    return found != columns.end() && !found->second;
  }
};

// Steps `rows_` until it ends or SQLite fails. With `fetch_` null, each row of `rows_` is the
// message itself; otherwise `rows_` yields sorted row ids and `fetch_` reads each message by its
// id.
class SqliteCursor final : public MessageCursor {
 public:
  SqliteCursor(sqlite3* db, Statement rows, Statement fetch, const std::vector<const Channel*>& by_id)
      : db_(db), rows_(std::move(rows)), fetch_(std::move(fetch)), by_id_(by_id) {
    // A cursor made with no row statement is empty from the start; messages() makes one like this
    // when a request can match nothing.
    done_ = rows_.p == nullptr;
  }

  Result<bool> next(MessageRef& out) override {
    for (;;) {
      // After an SQLite error, every later call repeats that error. An unknown topic id sets no
      // broken_, so reading goes on at the next call.
      if (broken_) return brindle::fail(*broken_);
      if (done_) return false;
      int rc = sqlite3_step(rows_.p);
      if (rc == SQLITE_DONE) {
        done_ = true;
        return false;
      }
      // Any other code (busy, I/O, corruption) stops the cursor for good through stop.
      if (rc != SQLITE_ROW) return stop("reading the messages table");
      sqlite3_stmt* row = rows_.p;
      if (fetch_.p != nullptr) {
        // Sorted keys first, then the message by its row.
        sqlite3_reset(fetch_.p);
        // Reset comes first, because a statement that has returned a row cannot be rebound. The
        // bound value is the row id that the sorting statement returned in column 0.
        sqlite3_bind_int64(fetch_.p, 1, sqlite3_column_int64(rows_.p, 0));
        rc = sqlite3_step(fetch_.p);
        if (rc != SQLITE_ROW) {
          // DONE means no row has the id the sorted statement just returned.
          if (rc == SQLITE_DONE) return stop("a message row vanished while reading");
          return stop("reading a message");
        }
        row = fetch_.p;
      }
      // Both statements return topic_id, timestamp and data in columns 0, 1 and 2, so the same
      // reads serve either one.
      const sqlite3_int64 topic = sqlite3_column_int64(row, 0);
      // An id outside by_id_, or one whose slot is null, has no channel. A negative id is tested
      // first so that the unsigned cast cannot wrap it into range.
      const Channel* channel = topic >= 0 && static_cast<std::uint64_t>(topic) < by_id_.size()
                                   ? by_id_[static_cast<std::size_t>(topic)]
                                   : nullptr;
      if (channel == nullptr) {
        // Said once per topic id; its further messages are counted with it.
        auto [it, fresh] = unknown_.try_emplace(topic, failures_.size());
        if (!fresh) {
          // Example: topic id 9 is unlisted and has three messages. The first returns an error and
          // records 1; the next two are skipped here, which leaves the count at 3.
          ++failures_[it->second].messages;
          continue;
        }
        std::string text = cat("a message names topic id ", topic, ", which the topics table does not list");
        failures_.push_back({0, 1, "ROS bag error: " + text});
        return brindle::fail(bag_error(std::move(text)));
      }
      out.channel = channel;
      // SQLite storage keeps no sequence number or publish time, so sequence is 0 and publish time
      // repeats the log time.
      out.sequence = 0;
      out.log_time = static_cast<std::uint64_t>(sqlite3_column_int64(row, 1));
      out.publish_time = out.log_time;
      const void* blob = sqlite3_column_blob(row, 2);
      const int bytes = sqlite3_column_bytes(row, 2);
      // A NULL blob with zero bytes is an empty payload and passes; a null pointer paired with a
      // length is treated as an SQLite failure.
      if (bytes < 0 || (blob == nullptr && bytes != 0)) return stop("reading a message's data");
      // The view points into SQLite's memory. It stays valid only until this cursor steps or
      // resets its statements, which is the next call to next.
      out.data = ByteView(static_cast<const std::uint8_t*>(blob), static_cast<std::size_t>(bytes));
      return true;
    }
  }

  const std::vector<BlockFailure>& failures() const override { return failures_; }
  // True once the rows have ended or SQLite has failed; an unknown-topic error leaves it false.
  bool exhausted() const override { return done_ || broken_.has_value(); }
  // Never reports broken order, since SQLite returns rows in the ORDER BY that the query asked
  // for.
  bool order_broken() const override { return false; }

 private:
  // An error of SQLite's own ends the reading: the statement cannot go on.
  Result<bool> stop(std::string_view doing) {
    // sqlite3_errmsg reads the connection's latest error, so it is taken here before any other
    // call on the connection.
    broken_ = bag_error(cat(doing, ": ", sqlite3_errmsg(db_)));
    return brindle::fail(*broken_);
  }

  sqlite3* db_;
  Statement rows_;
  Statement fetch_;
  // A reference to the reader's table, so a cursor must not be used after its SqliteReader is
  // gone.
  const std::vector<const Channel*>& by_id_;
  bool done_ = false;
  std::optional<brindle::DecodeError> broken_;
  std::vector<BlockFailure> failures_;
  std::unordered_map<sqlite3_int64, std::size_t> unknown_;  // topic id -> its failure
};

}  // namespace

bool is_sqlite_header(std::span<const std::uint8_t> head) {
  // The span must hold at least the full header; a shorter one never matches.
  return head.size() >= kSqliteHeaderSize && std::memcmp(head.data(), kSqliteMagic, kSqliteHeaderSize) == 0;
}

// db_ is null when open ran out of memory, and closing a null handle does nothing.
SqliteReader::~SqliteReader() {
  // close_v2 waits for statements a cursor still holds.
  sqlite3_close_v2(db_);
}

brindle::DecodeError SqliteReader::error(std::string_view doing) const {
  const int code = sqlite3_errcode(db_);
  const char* why = sqlite3_errmsg(db_);
  // Extended result codes are on (set in open), so the low byte is taken to get the primary code.
  // NOTADB and CORRUPT both read as damage, whatever their extended form.
  if ((code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT) {
    return bag_error(cat("the SQLite database is damaged (", doing, ": ", why, ")"));
  }
  return bag_error(cat(doing, ": ", why));
}

Result<std::unique_ptr<SqliteReader>> SqliteReader::open(const std::string& path) {
  // The header first, for a clear word on what is not a database at all.
  auto file = FileSource::open(path);
  if (!file) return brindle::fail(file.error());
  std::uint8_t head[kSqliteHeaderSize] = {};
  const std::uint64_t size = (*file)->size();
  // A file smaller than the header cannot be a database, and testing the size here avoids a read
  // that would fail as a short file.
  if (size < kSqliteHeaderSize) {
    return brindle::fail(bag_error(cat("not an SQLite database: it holds ", size, " bytes")));
  }
  auto read = (*file)->read(0, {head, kSqliteHeaderSize});
  if (!read) return brindle::fail(read.error());
  if (!is_sqlite_header(head)) {
    return brindle::fail(bag_error("not an SQLite database (it does not start with the SQLite header)"));
  }

  // The reader owns db_ from here on, so on every failure below its destructor closes whatever
  // handle SQLite handed back.
  std::unique_ptr<SqliteReader> reader(new SqliteReader());
  reader->path_ = path;
  reader->size_ = size;
  // Read-only and immutable: SQLite neither writes nor locks, and looks for
  // no journal beside the file.
  const int rc = sqlite3_open_v2(file_uri(path).c_str(), &reader->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle that holds the error message even on most failures; it is null
    // only when allocation failed.
    if (reader->db_ == nullptr) return brindle::fail(bag_error("cannot open the SQLite database: out of memory"));
    return brindle::fail(reader->error("opening the SQLite database"));
  }
  sqlite3* db = reader->db_;
  // Makes sqlite3_errcode report extended codes, which error() masks back to primary ones.
  sqlite3_extended_result_codes(db, 1);
  // A recording is data, not code: no functions of its schema are run with
  // more than plain rights, and damaged pages are caught at the cell.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // With TRUSTED_SCHEMA off, only functions marked innocuous may run from views, triggers and
  // schema expressions stored in the file.
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // cell_size_check reports damaged pages as corruption, query_only refuses any statement that
  // writes, and temp_store=MEMORY keeps temporary tables and sort trees in memory rather than in
  // files.
  if (sqlite3_exec(db, "PRAGMA cell_size_check=ON; PRAGMA query_only=ON; PRAGMA temp_store=MEMORY;", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    return brindle::fail(reader->error("setting up the SQLite connection"));
  }
  // The schema check runs last, so a file that is an SQLite database but not a rosbag2 one fails
  // here, naming the missing table or column.
  auto tables = reader->read_tables();
  if (!tables) return brindle::fail(tables.error());
  return reader;
}

Result<void> SqliteReader::read_tables() {
  auto prepare = [&](const std::string& sql, Statement& out, std::string_view doing) -> Result<void> {
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &out.p, nullptr) != SQLITE_OK) {
      return brindle::fail(error(doing));
    }
    return {};
  };

  // The tables there are, and what they hold.
  std::map<std::string, TableInfo, std::less<>> tables;
  {
    Statement s;
    // Only the three tables this reader uses are kept; any other table or view is ignored.
    auto ok = prepare("SELECT name, type, sql FROM sqlite_master WHERE type IN ('table', 'view')", s,
                      "reading the database's schema");
    if (!ok) return ok;
    int rc;
    while ((rc = sqlite3_step(s.p)) == SQLITE_ROW) {
      const std::string name = column_text(s.p, 0);
      if (name != "topics" && name != "messages" && name != "message_definitions") continue;
      std::string sql = column_text(s.p, 2);
      // Uppercased so that the CREATE TABLE test holds for SQL written in any letter case.
      std::transform(sql.begin(), sql.end(), sql.begin(), [](unsigned char c) { return std::toupper(c); });
      tables[name].ordinary = column_text(s.p, 1) == "table" && sql.starts_with("CREATE TABLE");
    }
    if (rc != SQLITE_DONE) return brindle::fail(error("reading the database's schema"));
  }
  for (auto& [name, info] : tables) {
    // Views and virtual tables get no columns read; need() then reports them as not plain tables.
    if (!info.ordinary) continue;
    Statement s;
    auto ok = prepare(cat("PRAGMA table_xinfo(\"", name, "\")"), s, "reading the database's schema");
    if (!ok) return ok;
    int rc;
    while ((rc = sqlite3_step(s.p)) == SQLITE_ROW) {
      // Column 1 of table_xinfo is the column's name and column 6 its hidden flag, which is
      // nonzero for generated and hidden columns.
      info.columns[column_text(s.p, 1)] = sqlite3_column_int(s.p, 6) != 0;
    }
    if (rc != SQLITE_DONE) return brindle::fail(error("reading the database's schema"));
  }
  auto need = [&](std::string_view table, std::initializer_list<std::string_view> columns) -> Result<void> {
    auto found = tables.find(table);
    if (found == tables.end()) {
      return brindle::fail(bag_error(cat("not a rosbag2 database: it has no '", table, "' table")));
    }
    if (!found->second.ordinary) {
      return brindle::fail(bag_error(cat("not a rosbag2 database: its '", table, "' is not a plain table")));
    }
    for (std::string_view c : columns) {
      if (!found->second.has(c)) {
        return brindle::fail(bag_error(cat("not a rosbag2 database: its '", table, "' table has no '", c, "' column")));
      }
    }
    return {};
  };
  // Only these columns are required; the tables may have other columns, which are ignored.
  if (auto ok = need("topics", {"id", "name", "type", "serialization_format"}); !ok) return ok;
  if (auto ok = need("messages", {"id", "topic_id", "timestamp", "data"}); !ok) return ok;
  // Without this column, each topic is matched to a definition by its type alone.
  const bool topic_hashes = tables["topics"].has("type_description_hash");

  // Definitions the recorder kept, by type (and by type and hash, for a
  // type recorded in two versions).
  struct Definition {
    std::string encoding;
    std::string text;
  };
  std::unordered_map<std::string, Definition> by_type, by_type_hash;
  auto defs = tables.find("message_definitions");
  // message_definitions is optional. When it is absent or lacks a column, every schema is left
  // unstored.
  if (defs != tables.end() && defs->second.ordinary && defs->second.has("topic_type") &&
      defs->second.has("encoding") && defs->second.has("encoded_message_definition")) {
    const bool hashes = defs->second.has("type_description_hash");
    Statement s;
    auto ok = prepare(cat("SELECT topic_type, encoding, encoded_message_definition",
                          hashes ? ", type_description_hash" : "", " FROM message_definitions ORDER BY rowid"),
                      s, "reading the message definitions");
    if (!ok) return ok;
    int rc;
    while ((rc = sqlite3_step(s.p)) == SQLITE_ROW) {
      Definition d{column_text(s.p, 1), column_text(s.p, 2)};
      // A definition the recorder could not find is stored empty, its
      // encoding "unknown": the same as none. A memberless type's is empty
      // too, but in a known encoding.
      if (d.encoding != "ros2msg" && d.encoding != "ros2idl") continue;
      const std::string type = column_text(s.p, 0);
      // try_emplace keeps the first row by rowid, so a repeated key keeps its earliest definition.
      // The key is the type, a newline, then the hash, the same form the topic lookup builds
      // below.
      if (hashes) by_type_hash.try_emplace(type + '\n' + column_text(s.p, 3), d);
      by_type.try_emplace(type, std::move(d));
    }
    if (rc != SQLITE_DONE) return brindle::fail(error("reading the message definitions"));
  }

  Statement s;
  auto ok = prepare(cat("SELECT id, name, type, serialization_format", topic_hashes ? ", type_description_hash" : "",
                        " FROM topics ORDER BY id"),
                    s, "reading the topics");
  if (!ok) return ok;
  int rc;
  while ((rc = sqlite3_step(s.p)) == SQLITE_ROW) {
    const sqlite3_int64 id = sqlite3_column_int64(s.p, 0);
    // The id must be an integer value within 0..65535; a text or real id is refused even when it
    // would convert.
    if (sqlite3_column_type(s.p, 0) != SQLITE_INTEGER || id < 0 || id > kMaxTopicId) {
      return brindle::fail(bag_error(cat("the topics table holds a topic id (", column_text(s.p, 0),
                                         ") outside 0..", kMaxTopicId)));
    }
    // by_id_ grows only to the largest id seen so far, so an id past its end cannot be a repeat.
    if (static_cast<std::size_t>(id) < by_id_.size() && by_id_[static_cast<std::size_t>(id)] != nullptr) {
      return brindle::fail(bag_error(cat("the topics table lists topic id ", id, " twice")));
    }
    auto channel = std::make_shared<Channel>();
    channel->id = static_cast<std::uint32_t>(id);
    channel->topic = column_text(s.p, 1);
    channel->message_encoding = column_text(s.p, 3);
    Schema schema;
    schema.name = column_text(s.p, 2);
    // Defaults for a type with no kept definition: ros2msg encoding, no text, not stored.
    schema.encoding = "ros2msg";
    schema.stored = false;
    const Definition* def = nullptr;
    if (topic_hashes) {
      // The exact match on type and hash is tried first, then type alone. When hashes exist, a
      // type recorded in two versions thus gets its own version's text.
      auto found = by_type_hash.find(schema.name + '\n' + column_text(s.p, 4));
      if (found != by_type_hash.end()) def = &found->second;
    }
    if (def == nullptr) {
      auto found = by_type.find(schema.name);
      if (found != by_type.end()) def = &found->second;
    }
    if (def != nullptr) {
      schema.stored = true;
      schema.encoding = def->encoding;
      schema.data.assign(def->text.begin(), def->text.end());
    }
    // One schema per distinct definition: topics of one type share it.
    std::shared_ptr<Schema> shared;
    // A linear search over the schemas made so far, comparing name, encoding, text and stored
    // flag. Example: topics /a and /b of one type and one definition share schema 1, and a topic
    // of another type gets schema 2.
    for (const auto& known : schemas_) {
      if (known->name == schema.name && known->encoding == schema.encoding && known->data == schema.data &&
          known->stored == schema.stored) {
        shared = known;
        break;
      }
    }
    if (shared == nullptr) {
      // Ids start at 1 and follow first appearance in ascending topic-id order.
      schema.id = static_cast<std::uint32_t>(schemas_.size() + 1);
      shared = std::make_shared<Schema>(std::move(schema));
      schemas_.push_back(shared);
    }
    channel->schema_id = shared->id;
    channel->schema = shared;
    // Sized to the largest id plus one, with null for ids that no topic has.
    if (static_cast<std::size_t>(id) >= by_id_.size()) by_id_.resize(static_cast<std::size_t>(id) + 1, nullptr);
    by_id_[static_cast<std::size_t>(id)] = channel.get();
    channels_.push_back(std::move(channel));
  }
  if (rc != SQLITE_DONE) return brindle::fail(error("reading the topics"));

  // Whether SQLite walks the timestamp index for log-time order, or must sort.
  Statement plan;
  // Plans the whole, unfiltered log-time query; messages() plans each filtered query again on its
  // own.
  ok = prepare("EXPLAIN QUERY PLAN SELECT topic_id, timestamp, data FROM messages ORDER BY timestamp, id", plan,
               "planning the reading of messages");
  if (!ok) return ok;
  bool sorts = false;
  while ((rc = sqlite3_step(plan.p)) == SQLITE_ROW) {
    // Column 3 of EXPLAIN QUERY PLAN holds each step's text. A TEMP B-TREE step means SQLite sorts
    // the rows itself instead of walking an index.
    if (column_text(plan.p, 3).find("TEMP B-TREE") != std::string::npos) sorts = true;
  }
  if (rc != SQLITE_DONE) return brindle::fail(error("planning the reading of messages"));
  time_index_ = !sorts;

  summary_.format = "rosbag2";
  summary_.profile = "ros2";
  summary_.library = "rosbag2 sqlite3";
  {
    Statement distro;
    // Newer recorders name the ROS distribution they ran on.
    if (sqlite3_prepare_v2(db_, "SELECT ros_distro FROM schema ORDER BY schema_version DESC LIMIT 1", -1, &distro.p,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(distro.p) == SQLITE_ROW) {
      const std::string name = column_text(distro.p, 0);
      if (!name.empty() && name.size() < 64) summary_.library += " (ROS " + name + ")";
    }
  }
  return {};
}

std::vector<const Channel*> SqliteReader::channels() const {
  std::vector<const Channel*> out;
  out.reserve(channels_.size());
  // The pointers refer to objects the reader owns and stay valid while the reader lives.
  for (const auto& c : channels_) out.push_back(c.get());
  return out;
}

std::vector<const Schema*> SqliteReader::schemas() const {
  std::vector<const Schema*> out;
  out.reserve(schemas_.size());
  for (const auto& s : schemas_) out.push_back(s.get());
  return out;
}

Result<void> SqliteReader::count() const {
  if (counted_) return {};
  // Set before the work, so a failed count is not retried: later calls succeed with times_ empty,
  // and channel_times turns that into an error.
  counted_ = true;
  times_.emplace();
  Statement s;
  // One pass over messages, giving one row per distinct topic_id.
  const char* sql = "SELECT topic_id, COUNT(*), MIN(timestamp), MAX(timestamp) FROM messages GROUP BY topic_id";
  if (sqlite3_prepare_v2(db_, sql, -1, &s.p, nullptr) != SQLITE_OK) return brindle::fail(error("counting messages"));
  std::uint64_t total = 0;
  std::optional<std::uint64_t> first, last;
  int rc;
  while ((rc = sqlite3_step(s.p)) == SQLITE_ROW) {
    const sqlite3_int64 topic = sqlite3_column_int64(s.p, 0);
    const auto n = static_cast<std::uint64_t>(sqlite3_column_int64(s.p, 1));
    const auto lo = static_cast<std::uint64_t>(sqlite3_column_int64(s.p, 2));
    const auto hi = static_cast<std::uint64_t>(sqlite3_column_int64(s.p, 3));
    total += n;
    // The overall first and last times are the minimum and maximum over all groups, including ids
    // that have no topic.
    first = first ? std::min(*first, lo) : lo;
    last = last ? std::max(*last, hi) : hi;
    // Messages of ids with no topic count toward the total and the time span but get no
    // per-channel entry. Example: groups (1, 10 messages) and (unlisted 7, 2 messages) give
    // message_count 12 and the single channel count (1, 10).
    if (topic >= 0 && static_cast<std::uint64_t>(topic) < by_id_.size() &&
        by_id_[static_cast<std::size_t>(topic)] != nullptr) {
      const auto id = static_cast<std::uint32_t>(topic);
      (*times_)[id] = {lo, hi, n};
      summary_.channel_message_counts.emplace_back(id, n);
    }
  }
  if (rc != SQLITE_DONE) {
    auto failed = error("counting messages");
    // On failure the partial per-channel results are dropped, and the summary's total and times
    // stay unset.
    summary_.channel_message_counts.clear();
    times_.reset();
    return brindle::fail(failed);
  }
  summary_.message_count = total;
  summary_.start_time = first;
  summary_.end_time = last;
  return {};
}

const Summary& SqliteReader::summary() const {
  // A database that cannot be counted says nothing of its counts; reading
  // its messages says what is wrong.
  if (!counted_) (void)count().has_value();
  return summary_;
}

Result<std::unordered_map<std::uint32_t, ChannelTimes>> SqliteReader::channel_times() {
  auto counted = count();
  if (!counted) return brindle::fail(counted.error());
  // After an earlier failed count, count() succeeds without doing any work, so the reset times_ is
  // what marks the failure here.
  if (!times_) return brindle::fail(bag_error("the messages table could not be counted"));
  return *times_;
}

Result<std::unique_ptr<MessageCursor>> SqliteReader::messages(const ReadOptions& options) {
  auto empty = [&]() -> Result<std::unique_ptr<MessageCursor>> {
    // A cursor with no statements, which yields no messages and no failures.
    return std::unique_ptr<MessageCursor>(new SqliteCursor(db_, Statement(), Statement(), by_id_));
  };
  // A database is one part with no offsets: a request for some blocks
  // names none of its.
  if (options.blocks) return empty();
  std::string where;
  auto add = [&](const std::string& condition) { where += (where.empty() ? " WHERE " : " AND ") + condition; };
  // timestamp holds signed 64-bit integers, and a bound above their largest value cannot be
  // written as an SQL integer.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max());
  if (options.start) {
    // A start above every possible timestamp matches nothing, so the cursor is empty.
    if (*options.start > kMax) return empty();
    add(cat("timestamp >= ", *options.start));
  }
  // An end above that limit bounds nothing, so no condition is added. Example: start 100 and end
  // 200 give " WHERE timestamp >= 100 AND timestamp < 200".
  if (options.end && *options.end <= kMax) add(cat("timestamp < ", *options.end));
  if (options.topics) {
    std::string ids;
    // all stays true only when every channel was asked for. Then no topic condition is written, so
    // messages of ids with no topic come through too and the cursor reports them.
    bool all = true;
    for (const auto& c : channels_) {
      if (options.topics->count(c->topic) != 0) {
        if (!ids.empty()) ids += ',';
        ids += cat(c->id);
      } else {
        all = false;
      }
    }
    if (ids.empty()) return empty();
    // Example: channels 1 /a, 2 /b and 5 /c with requested topics {/a, /c} give "topic_id IN
    // (1,5)".
    if (!all) add("topic_id IN (" + ids + ")");
  }
  // Without log-time order, messages come in rowid order.
  const std::string order = options.log_time_order ? " ORDER BY timestamp, id" : " ORDER BY rowid";
  auto prepare = [&](const std::string& sql, Statement& out) -> Result<void> {
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &out.p, nullptr) != SQLITE_OK) {
      return brindle::fail(error("preparing to read the messages"));
    }
    return {};
  };
  // The conditions hold only numbers and channel ids, never text from the request, so no quoting
  // is needed.
  const std::string direct = "SELECT topic_id, timestamp, data FROM messages" + where + order;
  // The planner's word on the very query: a sort would hold every payload.
  bool sorts = false;
  {
    Statement plan;
    // Planned with the same conditions and order, so an index that serves this filter is found
    // even when the unfiltered plan in read_tables sorts.
    auto ok = prepare("EXPLAIN QUERY PLAN " + direct, plan);
    if (!ok) return brindle::fail(ok.error());
    int rc;
    while ((rc = sqlite3_step(plan.p)) == SQLITE_ROW) {
      if (column_text(plan.p, 3).find("TEMP B-TREE") != std::string::npos) sorts = true;
    }
    if (rc != SQLITE_DONE) return brindle::fail(error("planning the reading of messages"));
  }
  Statement rows, fetch;
  if (!sorts) {
    auto ok = prepare(direct, rows);
    if (!ok) return brindle::fail(ok.error());
  } else {
    // When SQLite must sort, only the row ids are sorted, and fetch then reads each payload by its
    // row id, one row at a time.
    auto ok = prepare("SELECT rowid FROM messages" + where + order, rows);
    if (!ok) return brindle::fail(ok.error());
    // The cursor binds ?1 to each sorted row id.
    ok = prepare("SELECT topic_id, timestamp, data FROM messages WHERE rowid = ?1", fetch);
    if (!ok) return brindle::fail(ok.error());
  }
  // Both statements move into the cursor, which finalizes them when it goes; close_v2 in the
  // reader's destructor keeps the connection open until then.
  return std::unique_ptr<MessageCursor>(new SqliteCursor(db_, std::move(rows), std::move(fetch), by_id_));
}

}  // namespace recording::rosbag2
