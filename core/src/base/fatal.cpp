/*
 * Writes the fatal line and flushes stderr before aborting, since abort need not flush streams.
 */
#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace fatal {

[[noreturn]] void abort(std::string_view what) {
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace fatal
