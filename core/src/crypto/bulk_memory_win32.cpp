// The pages of Windows: VirtualAlloc.
#include <windows.h>

#include "crypto/bulk_memory.h"

namespace bulk_memory {

std::uint8_t* allocate(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void release(std::uint8_t* memory, std::size_t) {
    if (memory) VirtualFree(memory, 0, MEM_RELEASE);
}

// Within the process's minimum working set (about 200 KiB by default), which
// is enough for the small secrets that are locked.
bool lock(std::uint8_t* memory, std::size_t bytes) { return VirtualLock(memory, bytes) != 0; }

void unlock(std::uint8_t* memory, std::size_t bytes) { (void)VirtualUnlock(memory, bytes); }

}  // namespace bulk_memory
