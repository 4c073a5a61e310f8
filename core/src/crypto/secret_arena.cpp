#include <algorithm>
#include <span>

#include "crypto/bulk_memory.h"
#include "crypto.h"
#include "crypto/secret_arena.h"
#include "secret_memory.h"

namespace secret_memory {

namespace {

// Keys are 32 bytes and passwords rarely pass a hundred: 64 KiB holds far
// more than the few an operation has at once, and stays within the default
// locked-memory limits (64 KiB on older Linux systems, 8 MiB on newer ones).
constexpr std::size_t PROCESS_ARENA = std::size_t{64} << 10;

// Never destroyed: a worker still running when the program ends may release
// its key after static destructors have run.
Arena& process_arena() {
    static Arena* const arena = new Arena(PROCESS_ARENA, bulk_memory::lock);
    return *arena;
}

}  // namespace

Arena::Arena(std::size_t bytes, LockPages lock) {
    try {
        base_ = bulk_memory::allocate(bytes);
    } catch (...) {
        base_ = nullptr;
    }
    if (!base_) return;
    size_ = bytes;
    locked_ = lock(base_, size_);
    used_.assign(size_ / UNIT, false);
}

Arena::~Arena() {
    if (!base_) return;
    crypto::purge(std::span(base_, size_));
    if (locked_) bulk_memory::unlock(base_, size_);
    bulk_memory::release(base_, size_);
}

std::uint8_t* Arena::allocate(std::size_t bytes) noexcept {
    if (bytes == 0 || bytes > size_) return nullptr;
    const std::size_t need = units_for(bytes);
    std::lock_guard lock(mu_);
    // First fit: a handful of live secrets, so the scan is short.
    for (std::size_t at = 0; at + need <= used_.size();) {
        const auto end = used_.begin() + static_cast<std::ptrdiff_t>(at + need);
        const auto taken = std::find(used_.begin() + static_cast<std::ptrdiff_t>(at), end, true);
        if (taken == end) {
            std::fill(used_.begin() + static_cast<std::ptrdiff_t>(at), end, true);
            return base_ + at * UNIT;  // zero: wiped when given back
        }
        at = static_cast<std::size_t>(taken - used_.begin()) + 1;
    }
    return nullptr;
}

bool Arena::release(std::uint8_t* memory, std::size_t bytes) noexcept {
    if (!memory || !base_ || memory < base_ || memory >= base_ + size_) return false;
    const std::size_t units = units_for(bytes);
    crypto::purge(std::span(memory, units * UNIT));
    const std::size_t first = static_cast<std::size_t>(memory - base_) / UNIT;
    std::lock_guard lock(mu_);
    std::fill_n(used_.begin() + static_cast<std::ptrdiff_t>(first), units, false);
    return true;
}

std::uint8_t* allocate(std::size_t bytes) noexcept { return process_arena().allocate(bytes); }

bool release(std::uint8_t* memory, std::size_t bytes) noexcept { return process_arena().release(memory, bytes); }

bool locked() noexcept { return process_arena().locked(); }

}  // namespace secret_memory
