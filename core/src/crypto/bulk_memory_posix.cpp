// The pages of POSIX systems: anonymous mappings.
#include <sys/mman.h>
#include <unistd.h>

#include "crypto/bulk_memory.h"

namespace bulk_memory {

namespace {

#if defined(__linux__)
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
#endif

std::uint8_t* keep_out_of_dumps(std::uint8_t* memory, std::size_t bytes) {
#if defined(MADV_DONTDUMP)
    // A hint as well: with core dumps off it only matters to a debugger's dump.
    (void)::madvise(memory, bytes, MADV_DONTDUMP);
#else
    (void)bytes;
#endif
    return memory;
}

}  // namespace

std::uint8_t* allocate(std::size_t bytes) {
    if (bytes == 0) return nullptr;
#if defined(__linux__)
    if (bytes >= HUGE_PAGE) {
        // Only aligned 2 MiB ranges can be huge pages: map a little more and
        // trim both ends to an aligned start.
        const std::size_t span = bytes + HUGE_PAGE;
        void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return nullptr;
        auto* base = static_cast<std::uint8_t*>(raw);
        const auto addr = reinterpret_cast<std::uintptr_t>(base);
        auto* start = base + ((HUGE_PAGE - addr % HUGE_PAGE) % HUGE_PAGE);
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t used = (bytes + page - 1) / page * page;
        if (start > base) ::munmap(base, static_cast<std::size_t>(start - base));
        if (base + span > start + used) ::munmap(start + used, static_cast<std::size_t>(base + span - (start + used)));
        // A hint: a refusal changes nothing but speed.
        (void)::madvise(start, used, MADV_HUGEPAGE);
        return keep_out_of_dumps(start, used);
    }
#endif
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return keep_out_of_dumps(static_cast<std::uint8_t*>(p), bytes);
}

void release(std::uint8_t* memory, std::size_t bytes) {
    if (memory) ::munmap(memory, bytes);
}

bool lock(std::uint8_t* memory, std::size_t bytes) { return ::mlock(memory, bytes) == 0; }

void unlock(std::uint8_t* memory, std::size_t bytes) { (void)::munlock(memory, bytes); }

}  // namespace bulk_memory
