// getrandom, retried when a signal interrupts it.
#include <sys/random.h>

#include <cerrno>

#include "crypto/system_random.h"

namespace system_random {

bool fill(std::span<std::uint8_t> out) {
    // getrandom may return fewer bytes than asked, so each count is added to done until the span
    // is full. An empty span returns true without calling it.
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace system_random
