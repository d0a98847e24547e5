#include "columns/table_builder.hpp"

#include <new>
#include <optional>
#include <string>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/plan/planned.hpp"
#include "columns/plan_builder.hpp"

namespace columns {

namespace {

constexpr std::size_t kMessageMembers = 2;  // log_time, publish_time come first
constexpr std::size_t kPerRowBytes = 16;

std::string_view kind_name(brindle::DecodeError::Kind kind) {
  using K = brindle::DecodeError::Kind;
  switch (kind) {
    case K::Decode: return "decode";
    case K::Unsupported: return "unsupported";
    case K::Mcap: return "mcap";
    case K::RosBag: return "rosbag";
    case K::UnsupportedEncoding: return "encoding";
    case K::Io: return "io";
    case K::Json: return "json";
    case K::Protobuf: return "protobuf";
  }
  return "decode";
}

// One message's row: filled by the plan's builder, which addresses columns
// by field id; where the plan stops or does not fit, the row is cut back and
// the walker's events fill it from the start (a column sink places members
// by name from a row's first member on, so it does not take over a row
// halfway).
class RowHost {
 public:
  static constexpr bool kResumes = false;
  using Builder = ColumnPlanBuilder;

  // `schema` numbers the fields the plans address (null: the decoder has no
  // plans).
  RowHost(Column& root, const brindle::Schema* schema, const brindle::FieldSelection* selection,
          std::uint64_t log_time, std::uint64_t publish_time)
      : root_(root),
        row_(root.length),
        schema_(schema),
        selection_(selection),
        log_time_(log_time),
        publish_time_(publish_time) {
    push_times();
  }

  Builder& plan_builder() {
    builder_.emplace(root_, *schema_);
    return *builder_;
  }
  Column*& plan_root() { return top_; }

  template <class Walk>
  brindle::Result<void> walk(const brindle::ResumePoint*, Walk&& walk) {
    walked_ = true;
    if (builder_) {
      root_.truncate(row_);
      push_times();
    }
    ColumnSink sink(root_, kMessageMembers, selection_);
    sink.begin_message();
    brindle::Result<void> done = walk(sink);
    if (done && !sink.end_message()) problem_ = sink.problem();
    return done;
  }

  bool walked() const { return walked_; }
  // The walker's row did not fit the columns: `problem` says why.
  bool failed() const { return !problem_.empty(); }
  const std::string& problem() const { return problem_; }

 private:
  void push_times() {
    root_.children[0].values.push(log_time_);
    root_.children[0].mark_valid();
    root_.children[1].values.push(publish_time_);
    root_.children[1].mark_valid();
  }

  Column& root_;
  const std::int64_t row_;
  const brindle::Schema* schema_;
  const brindle::FieldSelection* selection_;
  const std::uint64_t log_time_;
  const std::uint64_t publish_time_;
  std::optional<ColumnPlanBuilder> builder_;
  Column* top_ = nullptr;
  bool walked_ = false;
  std::string problem_;
};

}  // namespace

std::expected<std::unique_ptr<TableBuilder>, std::string> TableBuilder::create(
    std::string_view schema_encoding, brindle::ByteView schema_data, std::string_view schema_name,
    const std::vector<std::string>* fields, BuildOptions options) {
  auto decoder = brindle::create_event_decoder(schema_encoding, schema_data, schema_name);
  if (!decoder) return std::unexpected("schema parse failed: " + decoder.error().display());
  return from_decoder(std::move(*decoder), schema_encoding, fields, options);
}

std::expected<std::unique_ptr<TableBuilder>, std::string> TableBuilder::from_decoder(
    std::unique_ptr<brindle::Decoder> decoder, std::string_view schema_encoding,
    const std::vector<std::string>* fields, BuildOptions options) {
  const brindle::Schema* schema = decoder->event_schema();
  if (schema == nullptr) {
    return std::unexpected("messages of schema encoding '" + std::string(schema_encoding) +
                           "' cannot be decoded into columns");
  }
  std::optional<brindle::FieldSelection> selection;
  if (fields != nullptr) selection.emplace(std::span<const std::string>(*fields));
  auto root = plan_columns(*schema, selection ? &*selection : nullptr, options.plan);
  if (!root) return std::unexpected(root.error());
  // The record's times lead every row under fixed names; a message member of
  // the same name would make two columns that no one can tell apart.
  for (const Column& member : root->children) {
    if (member.key == "log_time" || member.key == "publish_time") {
      return std::unexpected("the message member '" + member.key +
                             "' has the name of the record's time column; select other fields");
    }
  }
  return std::unique_ptr<TableBuilder>(
      new TableBuilder(std::move(decoder), std::move(selection), std::move(*root), options));
}

TableBuilder::TableBuilder(std::unique_ptr<brindle::Decoder> decoder,
                           std::optional<brindle::FieldSelection> selection, Column members,
                           BuildOptions options)
    : decoder_(std::move(decoder)),
      selection_(std::move(selection)),
      root_(std::make_unique<Column>()),
      options_(options) {
  const ValueType time_type =
      options.plan.timestamps ? ValueType::TimestampNs : ValueType::UInt64;
  root_->kind = ColumnKind::Struct;
  for (const char* name : {"log_time", "publish_time"}) {
    Column c;
    c.kind = ColumnKind::Fixed;
    c.type = time_type;
    c.key = name;
    root_->children.push_back(std::move(c));
  }
  for (Column& member : members.children) root_->children.push_back(std::move(member));
  // The root column holds the message's members after the two times.
  if (!members.child_of_field.empty()) {
    root_->schema_struct = members.schema_struct;
    root_->child_of_field = members.child_of_field;
    for (std::int32_t& child : root_->child_of_field) {
      if (child >= 0) child += static_cast<std::int32_t>(kMessageMembers);
    }
  }
  root_->start();
  flatten(*root_, "");
  // Plans fill the members of a structure root; other roots are the walker's.
  if (options.plans && root_->schema_struct != Column::kNoStruct) {
    plans_ = brindle::plan::DecodePlans::compile(*decoder_);
    if (selection_ && !plans_.empty()) plans_ = plans_.select(*selection_);
  }
}

TableBuilder::~TableBuilder() {
  for (ArrowArray& batch : ready_) {
    if (batch.release != nullptr) batch.release(&batch);
  }
}

void TableBuilder::flatten(Column& column, const std::string& prefix) {
  for (Column& child : column.children) {
    const std::string name = prefix.empty() ? child.key : prefix + "." + child.key;
    if (child.kind == ColumnKind::Struct) {
      flatten(child, name);
    } else {
      leaves_.push_back(&child);
      names_.push_back(name);
    }
  }
}

void TableBuilder::count_failure(std::string_view kind, std::string_view text) {
  ++failed_;
  for (FailureCount& f : failures_) {
    if (f.kind == kind) {
      ++f.count;
      return;
    }
  }
  failures_.push_back(FailureCount{std::string(kind), 1, std::string(text)});
}

bool TableBuilder::append(brindle::ByteView payload, std::uint64_t log_time,
                          std::uint64_t publish_time) {
  Column& root = *root_;
  const std::int64_t row = root.length;
  RowHost host(root, decoder_->walked_schema(), selection_ ? &*selection_ : nullptr, log_time,
               publish_time);
  brindle::Result<void> done;
  try {
    done = brindle::decode_planned(*decoder_, plans_, payload, host);
  } catch (const std::bad_alloc&) {
    root.truncate(row);
    throw;
  }
  if (!done || host.failed()) {
    // Nothing of a failed message stays: every column goes back to the row
    // count it had, dropping what the walk appended before it stopped.
    root.truncate(row);
    if (!done) {
      count_failure(kind_name(done.error().kind), done.error().display());
    } else {
      count_failure("columns", host.problem());
    }
    return false;
  }
  // A row the walker filled was marked by its sink.
  if (!host.walked()) root.mark_valid();
  ++rows_total_;
  batch_payload_ += payload.size() + kPerRowBytes;
  if (root.length >= options_.batch_rows || batch_payload_ >= options_.batch_bytes) flush();
  return true;
}

void TableBuilder::flush() {
  Column& root = *root_;
  if (root.length == 0) return;
  ArrowArray batch;
  export_batch(leaves_, root.length, &batch);
  ready_.push_back(batch);
  root.start();
  batch_payload_ = 0;
}

std::vector<ArrowArray> TableBuilder::take_batches() { return std::exchange(ready_, {}); }

void TableBuilder::export_schema(ArrowSchema* schema) const {
  std::vector<const Column*> leaves(leaves_.begin(), leaves_.end());
  export_batch_schema(leaves, names_, schema);
}

}  // namespace columns
