// Forwards the decoding library's log records to Python `logging`: a record
// with target "brindle::decode::wire::cdr" goes to the logger
// "brindle.decode.wire.cdr" at the matching level.
#pragma once

namespace tarnwell {

// Imports `logging` and installs the bridge as the library's log backend.
// Returns false with a Python error set.
bool install_log_bridge();

}  // namespace tarnwell
