// Room for small secrets (keys, passwords) in one process-wide arena whose
// pages are locked in RAM, so never written to swap, and left out of core
// dumps. Locking is best effort: over the locked-memory limit the arena is
// used unlocked, and nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace secret_memory {

// `bytes` zero bytes in the arena, or nullptr when it has no room left; the
// caller then keeps the secret in ordinary memory, wiped all the same.
std::uint8_t* allocate(std::size_t bytes) noexcept;
// Wipes and gives back memory from `allocate` (same size); false, and
// nothing done, when `memory` is not the arena's.
bool release(std::uint8_t* memory, std::size_t bytes) noexcept;
// Whether the arena's pages are locked in RAM.
bool locked() noexcept;

}  // namespace secret_memory
