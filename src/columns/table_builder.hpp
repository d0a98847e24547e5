// TableBuilder: the messages of one channel as Arrow record batches. Each
// message becomes one row: its log and publish times, then one column per
// leaf of the decoded value (members of top-level structures flattened into
// dotted names; sequences stay lists). A message that fails to decode adds
// no row and is counted by kind.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/decode/decoder.hpp"
#include "brindle/decode/plan/plans.hpp"
#include "brindle/decode/typed_walk.hpp"
#include "brindle/decode/wire/materialize.hpp"
#include "columns/arrow_c.hpp"
#include "columns/block_pool.hpp"
#include "columns/column.hpp"
#include "columns/column_sink.hpp"
#include "columns/plan.hpp"

namespace columns {

struct BuildOptions {
  PlanOptions plan;
  // A batch is closed once it holds this many rows or about this many bytes
  // of payload; each batch becomes one Parquet row group.
  std::int64_t batch_rows = 1 << 20;
  std::size_t batch_bytes = 64u << 20;
  // Rows filled by decode plans where they cover the schema; off, the
  // walker fills every row (the reference the plans are checked against).
  bool plans = true;
};

struct FailureCount {
  std::string kind;        // "decode", "unsupported", "columns", ...
  std::int64_t count = 0;
  std::string first_text;  // the first failure's message
};

class TableBuilder {
 public:
  // Fails with the schema's parse error, or a sentence for encodings and
  // types that have no columns. Protocol Buffers and JSON channels decode
  // by their event decoders (brindle::create_event_decoder).
  static std::expected<std::unique_ptr<TableBuilder>, std::string> create(
      std::string_view schema_encoding, brindle::ByteView schema_data,
      std::string_view schema_name, const std::vector<std::string>* fields, BuildOptions options);

  // The same for a decoder already built (one with an event walker; others
  // are refused).
  static std::expected<std::unique_ptr<TableBuilder>, std::string> from_decoder(
      std::unique_ptr<brindle::Decoder> decoder, std::string_view schema_encoding,
      const std::vector<std::string>* fields, BuildOptions options);

  ~TableBuilder();
  TableBuilder(const TableBuilder&) = delete;
  TableBuilder& operator=(const TableBuilder&) = delete;

  // Decodes one message into a new row; false when it failed (counted, no
  // row added). May close a batch.
  bool append(brindle::ByteView payload, std::uint64_t log_time, std::uint64_t publish_time);
  // Closes the open batch if it has rows.
  void flush();
  // Moves the closed batches out (each is released by its owner).
  std::vector<ArrowArray> take_batches();
  // The batches' schema: a structure of the columns.
  void export_schema(ArrowSchema* schema) const;

  const std::vector<std::string>& column_names() const { return names_; }
  const std::vector<FailureCount>& failures() const { return failures_; }
  std::int64_t rows() const { return rows_total_; }
  std::int64_t pending_rows() const { return root_->length; }
  // Payload bytes in the open batch (what its columns hold, about).
  std::size_t pending_bytes() const { return batch_payload_; }
  std::int64_t failed() const { return failed_; }

 private:
  TableBuilder(std::unique_ptr<brindle::Decoder> decoder,
               std::optional<brindle::FieldSelection> selection, Column root,
               BuildOptions options);
  void count_failure(std::string_view kind, std::string_view text);
  void flatten(Column& column, const std::string& prefix);

  // Keeps the blocks of released batches for this builder's next ones.
  block_pool::Lease lease_;
  std::unique_ptr<brindle::Decoder> decoder_;
  std::optional<brindle::FieldSelection> selection_;
  // The decode plans the rows are filled by, where they cover the schema
  // (the walker fills the rest, and what a plan hands back).
  brindle::plan::DecodePlans plans_;
  std::unique_ptr<Column> root_;  // log_time, publish_time, then the members
  BuildOptions options_;
  std::vector<Column*> leaves_;     // the exported columns, in order
  std::vector<std::string> names_;  // their names
  std::vector<ArrowArray> ready_;
  std::size_t batch_payload_ = 0;
  std::int64_t rows_total_ = 0;
  std::int64_t failed_ = 0;
  std::vector<FailureCount> failures_;
};

}  // namespace columns
