// The JSON event walker: a parsed document delivered member by member in
// the order of its jsonschema's properties (schema/json_schema.hpp), as the
// events every other walker reports.
//
//   Int, Float, Bool        scalar (Int, Float, Bool)
//   String, Text            string (Text: the member's JSON text)
//   Object                  begin_struct(name) ... end_struct
//   array of Int / Float    one numeric_array (Int64 / Float64)
//   array of the others     begin_seq, an element event each, end_seq
//
// A member the document lacks, or holds as null, delivers nothing. A value
// of another type than the schema's fails the walk, naming the member. An
// untyped layout delivers the whole document's text as member "json".
#pragma once

#include <string_view>

#include "brindle/json_document.hpp"
#include "brindle/decode/schema/json_schema.hpp"
#include "brindle/decode/wire/sink.hpp"

namespace brindle {

// `document` was parsed from `text` with exact integers.
Result<void> walk_json(const JsonLayout& layout, const rapidjson::Value& document,
                       std::string_view text, DecodeSink& sink);

// The JSON text of `value`, compact, into `out` (replacing it). Iterative:
// a value nested a million levels deep costs memory, not stack.
void write_json(const rapidjson::Value& value, std::string& out);

}  // namespace brindle
