// Digits and letter case as the reference's Python has them, from the
// generated tables.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "estimator/internal.h"

namespace estimator::detail {
namespace {

// Code points first..last, stepping by stride, each lowered by adding the signed offset.
struct LowerRun {
    char32_t first;
    char32_t last;
    std::int32_t offset;
    std::int32_t stride;
};
// A code point whose lowercase form is several code points; length tells how many of the three are
// used.
struct SpecialLower {
    char32_t code;
    char32_t lower[3];
    std::uint8_t length;
};
struct CodeRun {
    char32_t first;
    char32_t last;
    std::int32_t stride;
};

#include "estimator/unicode_data.inc"

// The run holding c, or nullptr; runs are sorted and do not overlap.
template <class Run, std::size_t N>
const Run* run_of(const Run (&runs)[N], char32_t c) {
    // upper_bound finds the first run starting after c, so the only run that can hold c is the one
    // before it.
    const Run* next =
        std::upper_bound(std::begin(runs), std::end(runs), c, [](char32_t x, const Run& r) { return x < r.first; });
    if (next == std::begin(runs)) return nullptr;
    const Run* run = next - 1;
    // c must lie within the run and on its stride: a run with first 10, last 20 and stride 2 holds
    // 14 but not 15.
    if (c > run->last || (c - run->first) % static_cast<char32_t>(run->stride) != 0) return nullptr;
    return run;
}

template <std::size_t N>
bool in(const CodeRun (&runs)[N], char32_t c) {
    return run_of(runs, c) != nullptr;
}

char32_t simple_lower(char32_t c) {
    // ASCII takes the direct path: A to Z move up by 32, everything else is unchanged.
    if (c < 128) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    const LowerRun* run = run_of(kLowerRuns, c);
    // The offset may be negative, so the sum is taken in a wider signed type.
    return run == nullptr ? c : static_cast<char32_t>(static_cast<std::int64_t>(c) + run->offset);
}

}  // namespace

int non_ascii_digit_value(char32_t c) {
    // The digit value is the distance from the nearest zero at or below c; -1 when c lies below
    // the first zero or more than nine past it.
    const char32_t* next = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), c);
    if (next == std::begin(kDigitZeros) || c - *(next - 1) > 9) return -1;
    return static_cast<int>(c - *(next - 1));
}

bool is_uppercase(char32_t c) { return in(kUppercase, c); }
bool is_lowercase(char32_t c) { return in(kLowercase, c); }
bool is_cased(char32_t c) { return in(kCased, c); }
bool is_case_ignorable(char32_t c) { return in(kCaseIgnorable, c); }

std::u32string to_lower(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char32_t c = text[k];
        if (c < 128) {
            out.push_back(simple_lower(c));
            continue;
        }
        // Capital sigma becomes the final or the ordinary small form, decided by final_sigma from
        // the casedness of the surrounding characters.
        if (c == kCapitalSigma) {
            const bool final = final_sigma(text, k, [&](std::size_t at) { return is_cased(text[at]); });
            out.push_back(final ? kFinalSigma : kSmallSigma);
            continue;
        }
        // A special mapping appends several code points, so the result can be longer than the
        // input.
        const auto* special = std::find_if(std::begin(kSpecialLower), std::end(kSpecialLower),
                                           [&](const SpecialLower& s) { return s.code == c; });
        if (special != std::end(kSpecialLower)) {
            out.append(special->lower, special->length);
        } else {
            out.push_back(simple_lower(c));
        }
    }
    return out;
}

}  // namespace estimator::detail
