// The process's limit of open handles, which a durable extraction raises for
// the files it keeps open until their flush.
#pragma once

#include <cstddef>

namespace handle_limit {

// The soft limit of open handles now (at most 2^24), `fallback` where it
// cannot be read or has no bound (and on Windows). With `raise`, the first
// of the callers raising it takes it toward `want` (never past the hard
// limit) first; the last of them to leave puts the old one back.
std::size_t enter(bool raise, std::size_t want, std::size_t fallback);
void leave(bool raised);

}  // namespace handle_limit
