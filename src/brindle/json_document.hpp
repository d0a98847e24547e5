// Reading one JSON document, shared by the JSON decoders: RapidJSON with
// encoding validation, nesting kept off the call stack, numbers converted
// by our own rules. Only the library's own sources include this.
#pragma once

#include <rapidjson/document.h>

#include <string_view>

#include "brindle/error.hpp"

namespace brindle {

// Parses `text` as exactly one JSON document into `document`. Numbers are
// the nearest doubles, except that with `exact_integers` an integer that
// fits 64 bits (signed or unsigned) stays that integer. Fails with the
// reader's message (and the byte offset) as the whole text.
Result<void> parse_json(std::string_view text, rapidjson::Document& document, bool exact_integers);

// Whether `text` is exactly one JSON document, without building it.
Result<void> check_json(std::string_view text);

}  // namespace brindle
