// Process-wide aborts: a broken invariant that no caller can recover from (no
// entropy source, no thread to start) ends the process here, after one line on
// stderr.
#pragma once

#include <string_view>

namespace fatal {

// Writes "fatal: <what>" to stderr and aborts.
[[noreturn]] void abort(std::string_view what);

}  // namespace fatal
