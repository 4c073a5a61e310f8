// Internal: how the engine starts its threads. A thread the system refuses
// (std::system_error, as under memory pressure) ends the operation that asked
// for it with an error value, as a failed allocation does (see
// out_of_memory::guard), never the process.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace threads {

// Throws std::system_error when a test asked thread starts to fail (below).
void refuse_if_asked();

// std::thread running `f`; throws std::system_error when no thread can start.
template <class F>
std::thread start(F&& f) {
    refuse_if_asked();
    return std::thread(std::forward<F>(f));
}

// The cores of the machine, at least 1: the workers of one operation.
unsigned core_count();

// ---- test seam ----
// After `granted` more starts, every start fails as the system would fail
// it; a negative number restores normal starts.
void fail_after(int granted);

}  // namespace threads
