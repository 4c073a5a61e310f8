// Recent years, which the reference finds with a regular expression.
#include "estimator/matchers.h"

namespace estimator::detail {

// Scans left to right for four-character windows that read as a year: "19" and any digit, or "20"
// and "0" or "1", then a last digit. The first two characters must be ASCII, while is_digit also
// accepts other scripts.
void regex_match(Text password, std::vector<Year>& out) {
    const std::size_t n = password.size();
    std::size_t p = 0;
    while (p + 4 <= n) {
        const Text t = password.substr(p, 4);
        const bool year = ((t[0] == U'1' && t[1] == U'9' && is_digit(t[2])) ||
                           (t[0] == U'2' && t[1] == U'0' && (t[2] == U'0' || t[2] == U'1'))) &&
                          is_digit(t[3]);
        if (!year) {
            ++p;
            continue;
        }
        const auto digit = [&](int k) { return digit_value(t[static_cast<std::size_t>(k)]); };
        // digit_value turns digits of any script into their values, so "2015" gives 2*1000 + 0*100
        // + 1*10 + 5.
        out.push_back({static_cast<int>(p), digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3)});
        // Jumping past the whole year keeps tokens from overlapping: "20011999" yields 2001 at 0
        // and 1999 at 4.
        p += 4;
    }
}

}  // namespace estimator::detail
