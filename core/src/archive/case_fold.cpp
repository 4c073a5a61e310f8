// Keys under which archive paths compare as a volume that folds letter case does.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "archive.h"
#include "utf8.h"

namespace archive {

namespace {

struct CaseFoldRun {
    char32_t first;
    char32_t last;
    std::int32_t offset;
    std::uint8_t stride;
};

#include "archive/case_fold_data.inc"

// Unicode simple case folding: one code point for one.
char32_t fold_code_point(char32_t c) {
    const auto* run = std::upper_bound(std::begin(kCaseFoldRuns), std::end(kCaseFoldRuns), c,
                                       [](char32_t value, const CaseFoldRun& r) { return value < r.first; });
    if (run == std::begin(kCaseFoldRuns)) return c;
    --run;
    if (c > run->last || (c - run->first) % run->stride != 0) return c;
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + run->offset);
}

}  // namespace

std::string case_fold_key(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const char32_t c = utf8::next_code_point(s, pos);
        if (c == 0xFFFD && pos - at == 1) {
            // A byte that starts no valid sequence stays as it is, so that two
            // different malformed names never share a key.
            out.push_back(s[at]);
        } else {
            utf8::append_code_point(out, fold_code_point(c));
        }
    }
    return out;
}

}  // namespace archive
