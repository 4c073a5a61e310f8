// BCryptGenRandom, at most 1 GiB a call.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>

#include "crypto/system_random.h"

namespace system_random {

bool fill(std::span<std::uint8_t> out) {
    for (std::size_t done = 0; done < out.size();) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        done += n;
    }
    return true;
}

}  // namespace system_random
