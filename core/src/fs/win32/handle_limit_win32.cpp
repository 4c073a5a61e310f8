// Windows has no such limit to read or raise: the fallback holds.
#include "fs/handle_limit.h"

namespace handle_limit {

std::size_t enter(bool, std::size_t, std::size_t fallback) { return fallback; }

void leave(bool) {}

}  // namespace handle_limit
