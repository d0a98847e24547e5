#include "columns/table_builder.hpp"

#include <new>

#include "brindle/decode/factory.hpp"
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
  if (options.plans) {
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
  auto push_times = [&] {
    root.children[0].values.push(log_time);
    root.children[0].mark_valid();
    root.children[1].values.push(publish_time);
    root.children[1].mark_valid();
  };
  push_times();

  // PERF NOTE: the plan fills the columns by field id, as it fills Python
  // values; a payload it hands back (one it was not compiled for, or not
  // what it expects) is cut back and decoded by the walker, whose errors
  // are the ones counted.
  if (!plans_.empty() && root.schema_struct != Column::kNoStruct) {
    // Plans exist only for a decoder with an event walker: its schema numbers
    // the fields they address.
    ColumnPlanBuilder builder(root, *decoder_->walked_schema());
    Column* top = nullptr;
    bool planned = false;
    try {
      planned = plans_.run(payload, builder, top);
    } catch (const std::bad_alloc&) {
      root.truncate(row);
      throw;
    }
    if (planned) {
      root.mark_valid();
      ++rows_total_;
      batch_payload_ += payload.size() + kPerRowBytes;
      if (root.length >= options_.batch_rows || batch_payload_ >= options_.batch_bytes) flush();
      return true;
    }
    root.truncate(row);
    push_times();
  }

  ColumnSink sink(root, kMessageMembers, selection_ ? &*selection_ : nullptr);
  sink.begin_message();
  brindle::Result<void> done;
  try {
    done = brindle::decode_into_as(*decoder_, payload, sink);
  } catch (const std::bad_alloc&) {
    root.truncate(row);
    throw;
  }
  if (!done || !sink.end_message()) {
    // Nothing of a failed message stays: every column goes back to the row
    // count it had, dropping what the walk appended before it stopped.
    root.truncate(row);
    if (!done) {
      count_failure(kind_name(done.error().kind), done.error().display());
    } else {
      count_failure("columns", sink.problem());
    }
    return false;
  }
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
