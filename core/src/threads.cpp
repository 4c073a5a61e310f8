/*
 * Counts thread starts against a limit tests can set: -1 lets every start pass, and a positive
 * count is spent one start at a time.
 */
#include "threads.h"

#include <algorithm>
#include <atomic>

namespace threads {

namespace {
std::atomic<int> left{-1};  // starts still granted; negative: no limit
}  // namespace

unsigned core_count() { return std::max(1u, std::thread::hardware_concurrency()); }

void fail_after(int granted) { left.store(granted < 0 ? -1 : granted); }

void refuse_if_asked() {
    int n = left.load();
    // For example, after fail_after(2) the first start takes 2 to 1 and the second 1 to 0. The
    // third sees 0 and throws.
    while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {}
    if (n == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace threads
