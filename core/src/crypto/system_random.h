// The operating system's own generator of random bytes, for the backend
// whose library has none it trusts for keys (libgcrypt's).
#pragma once

#include <cstdint>
#include <span>

namespace system_random {

// Fills `out`; false when the generator fails.
bool fill(std::span<std::uint8_t> out);

}  // namespace system_random
