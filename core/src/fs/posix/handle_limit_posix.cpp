// The handle limit of POSIX systems: RLIMIT_NOFILE.
#include <sys/resource.h>

#include <algorithm>
#include <mutex>

#include "fs/handle_limit.h"

namespace handle_limit {

namespace {

std::mutex mu;
unsigned users = 0;  // extractions running with the limit raised
rlim_t saved = 0;    // the soft limit before the first of them

}  // namespace

std::size_t enter(bool raise, std::size_t want, std::size_t fallback) {
    std::lock_guard lock(mu);
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return fallback;
    if (raise && users++ == 0) {
        saved = rl.rlim_cur;
        if (rl.rlim_cur < want) {
            rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, want);
            (void)::setrlimit(RLIMIT_NOFILE, &rl);
            (void)::getrlimit(RLIMIT_NOFILE, &rl);
        }
    }
    if (rl.rlim_cur == RLIM_INFINITY) return fallback;
    return static_cast<std::size_t>(std::min<rlim_t>(rl.rlim_cur, 1 << 24));
}

void leave(bool raised) {
    std::lock_guard lock(mu);
    if (!raised || --users != 0) return;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != saved) {
        rl.rlim_cur = saved;
        (void)::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace handle_limit
