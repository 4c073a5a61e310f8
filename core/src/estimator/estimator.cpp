#include "estimator/estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "estimator/internal.h"
#include "utf8.h"

namespace estimator {
namespace {

double factorial(std::size_t n) {
    double f = 1;
    for (std::size_t i = 2; i <= n; ++i) f *= static_cast<double>(i);
    return f;
}

std::string_view sequence_detail(const detail::Match& m) {
    switch (m.pattern) {
        case Pattern::Dictionary: return detail::dictionary_name(m.dictionary);
        case Pattern::Spatial: return detail::graphs()[m.graph].name;
        case Pattern::Sequence: {
            static constexpr std::string_view kinds[] = {"lower", "upper", "digits", "unicode"};
            return kinds[m.sequence_kind & 3];
        }
        case Pattern::Regex: return "recent_year";
        default: return {};
    }
}

}  // namespace

std::string_view pattern_name(Pattern pattern) {
    switch (pattern) {
        case Pattern::Dictionary: return "dictionary";
        case Pattern::Spatial: return "spatial";
        case Pattern::Repeat: return "repeat";
        case Pattern::Sequence: return "sequence";
        case Pattern::Regex: return "regex";
        case Pattern::Date: return "date";
        case Pattern::Bruteforce: return "bruteforce";
    }
    return "bruteforce";
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(utf8::next_code_point(text, pos));
    return out;
}

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        utf8::next_code_point(text, pos);
        ++count;
    }
    return count;
}

std::uint8_t score_from_guesses(double guesses) {
    constexpr double delta = 5;  // margin of the method's thresholds
    if (guesses < 1e3 + delta) return 0;
    if (guesses < 1e6 + delta) return 1;
    if (guesses < 1e8 + delta) return 2;
    if (guesses < 1e10 + delta) return 3;
    return 4;
}

Estimate estimate(std::string_view password, std::span<const std::string_view> user_inputs) {
    const std::u32string full = decode_utf8(password);
    const std::u32string_view matched = std::u32string_view(full).substr(0, kMatchedPrefixLength);
    const std::size_t tail = full.size() - matched.size();

    const detail::UserDictionary user = detail::make_user_dictionary(user_inputs);
    std::vector<detail::Match> matches = detail::omnimatch(matched, user);
    detail::SearchResult search = detail::most_guessable_match_sequence(matched, matches);

    Estimate result;
    result.guesses = search.guesses;
    if (tail > 0) {
        // The characters past the matched prefix form one more brute-force
        // match at the end of the cheapest sequence.
        const std::size_t l = search.sequence.size() + 1;
        double log10_pi = static_cast<double>(tail);
        for (const auto& m : search.sequence) log10_pi += std::log10(m.guesses);
        const double log10_g = std::log10(factorial(l)) + log10_pi;
        result.guesses = log10_g > 300 ? std::numeric_limits<double>::infinity()
                                       : std::pow(10.0, log10_g) + std::pow(10000.0, static_cast<double>(l - 1));
        detail::Match rest;
        rest.pattern = Pattern::Bruteforce;
        rest.i = static_cast<int>(matched.size());
        rest.j = static_cast<int>(full.size()) - 1;
        rest.guesses = std::pow(10.0, static_cast<double>(tail));
        search.sequence.push_back(std::move(rest));
        result.guesses_log10 = std::isinf(result.guesses) ? log10_g : std::log10(result.guesses);
    } else {
        result.guesses_log10 = std::log10(result.guesses);
    }
    result.score = score_from_guesses(result.guesses);
    result.feedback = detail::feedback_for(result.score, search.sequence, full);
    for (const auto& m : search.sequence) {
        SequenceItem item;
        item.pattern = m.pattern;
        item.begin = static_cast<std::size_t>(m.i);
        item.end = static_cast<std::size_t>(m.j) + 1;
        item.guesses = m.guesses;
        item.detail = sequence_detail(m);
        item.reversed = m.reversed;
        item.l33t = m.l33t;
        result.sequence.push_back(item);
    }
    return result;
}

}  // namespace estimator
