// Process-wide aborts: a broken invariant that no caller can recover from (no
// entropy source, no cryptographic library) ends the process here, after one
// line on stderr. A thread that cannot start is not one (engine_threads.h).
#pragma once

#include <string_view>

namespace fatal {

// Writes "fatal: <what>" to stderr and aborts.
[[noreturn]] void abort(std::string_view what);

}  // namespace fatal
