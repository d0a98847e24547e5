// Dotted member paths held against a schema, for callers that want to tell
// a user that a path they asked for names nothing (a selection that matches
// no member decodes to an empty value, which is no answer).
#pragma once

#include <string_view>

#include "brindle/decode/schema/model.hpp"

namespace brindle {

// Whether `path` (dotted, as selections take it) names a member of the
// schema's root type or of a type below it: each segment a member of the
// structure the previous one leads to, array elements sharing their
// array's path. A time's parts ("sec", "nanosec" or "nsec") and a union's
// "discriminator" count as members. An empty path names the whole message.
bool names_member(const Schema& schema, std::string_view path);

}  // namespace brindle
