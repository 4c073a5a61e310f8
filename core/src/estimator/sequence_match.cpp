// Runs of characters at a constant step ("abcd", "9753").
#include <algorithm>
#include <cstdlib>

#include "estimator/matchers.h"

namespace estimator::detail {

// The largest step, up or down, that still counts as a sequence, so a run like "afkpu" (step 5) is
// kept and one at step 6 is not.
constexpr int kMaxSequenceDelta = 5;

void sequence_match(Text password, std::vector<Run>& out) {
    const int n = static_cast<int>(password.size());
    if (n <= 1) return;
    auto update = [&](int i, int j, long delta) {
        // A run of just two characters is kept only when its step is plus or minus one: "ab"
        // counts, "ac" does not, though "ace" does.
        if (!(j - i > 1 || std::labs(delta) == 1)) return;
        // A step of zero (repeated characters) or larger than the limit is dropped.
        if (!(std::labs(delta) > 0 && std::labs(delta) <= kMaxSequenceDelta)) return;
        const Text token = password.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1));
        auto all = [&](auto pred) { return std::all_of(token.begin(), token.end(), pred); };
        // Kind 3 covers mixed or other characters; 0, 1 and 2 mean all ASCII lowercase, all ASCII
        // uppercase and all digits.
        std::uint8_t kind = 3;
        if (all([](char32_t c) { return c >= U'a' && c <= U'z'; })) {
            kind = 0;
        } else if (all([](char32_t c) { return c >= U'A' && c <= U'Z'; })) {
            kind = 1;
        } else if (all(is_digit)) {
            kind = 2;
        }
        out.push_back({i, j, delta > 0, kind});
    };
    int i = 0;
    bool have_last = false;
    long last_delta = 0;
    for (int k = 1; k < n; ++k) {
        const long delta = static_cast<long>(password[static_cast<std::size_t>(k)]) -
                           static_cast<long>(password[static_cast<std::size_t>(k - 1)]);
        if (!have_last) {
            last_delta = delta;
            have_last = true;
        }
        // When the step changes, the run up to k-1 is closed and the next one starts at k-1, so
        // adjacent runs share a character: "abcx" gives [0,2] at step 1, then [2,3] at step 21,
        // which is dropped.
        if (delta == last_delta) continue;
        const int j = k - 1;
        update(i, j, last_delta);
        i = j;
        last_delta = delta;
    }
    // The last run always ends at the final character.
    update(i, n - 1, last_delta);
}

}  // namespace estimator::detail
