// The handle's calls that every platform shares: its move and the faults
// tests inject. The system calls are in io_file_posix.cpp and io_file_win32.cpp.
#include "io_file.h"
#include "fs/io_faults.h"

#include <atomic>

namespace io {

namespace {

std::atomic<int> injected_faults[6];

}  // namespace

void inject_fault(FaultyCall call, int os_code) {
    injected_faults[static_cast<int>(call)].store(os_code, std::memory_order_relaxed);
}

int injected_fault(FaultyCall call) { return injected_faults[static_cast<int>(call)].load(std::memory_order_relaxed); }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        h_ = other.h_;
        other.h_ = invalid();
    }
    return *this;
}

}  // namespace io
