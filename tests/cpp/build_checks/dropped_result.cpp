// Must not compile: a Result dropped unread. The build check
// `result_cannot_be_dropped` expects the compiler to refuse this file.
#include "brindle/error.hpp"

namespace {

brindle::Result<void> check() { return brindle::fail_decode("lost"); }

}  // namespace

void drop_it() { check(); }
