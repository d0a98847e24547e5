// Reads what a recording reader's message cursor gives, as the readers'
// tests need it: every message, reading on past each damaged block the
// cursor reports as passed over, and stopping where the recording breaks
// off (an error the cursor does not count as a passed-over block).
#pragma once

#include <string>
#include <vector>

#include "recording/reader.hpp"

namespace recording::testing {

// Calls `visit(message)` for each message and keeps each error's text in
// `errors`; at most `limit` messages and errors together.
template <class Visit>
void read_cursor(MessageCursor& cursor, std::vector<std::string>& errors, Visit&& visit, int limit) {
  for (int i = 0; i < limit; ++i) {
    MessageRef m;
    const std::size_t before = cursor.failures().size();
    auto got = cursor.next(m);
    if (!got) {
      errors.push_back(got.error().text);
      if (cursor.failures().size() == before) break;
      continue;
    }
    if (!*got) break;
    visit(m);
  }
}

}  // namespace recording::testing
