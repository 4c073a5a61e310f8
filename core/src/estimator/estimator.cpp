/*
 * Public entry point: decodes UTF-8 to code points, builds the user dictionary, searches for the
 * match sequence needing the fewest guesses, then turns its guesses into a log10, a score from 0
 * to 4, feedback and a flat list of sequence items. Passwords longer than kFullSearchLength are
 * searched only below kLongPasswordBound. If nothing is found below that bound, the bound itself
 * is reported as the guesses, with no feedback and no sequence.
 */
#include "estimator/estimator.h"

#include <cmath>
#include <limits>

#include "estimator/internal.h"
#include "utf8.h"

namespace estimator {
namespace {

// The detail string per pattern: the dictionary name, the graph name, the sequence kind, or
// "recent_year" for regex; other patterns give an empty view.
std::string_view sequence_detail(const detail::Match& m) {
    switch (m.pattern) {
        case Pattern::Dictionary: return detail::dictionary_name(m.dictionary);
        case Pattern::Spatial: return detail::graphs()[m.graph].name;
        case Pattern::Sequence: {
            static constexpr std::string_view kinds[] = {"lower", "upper", "digits", "unicode"};
            // The mask keeps the index within the four names.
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
    // Reached only for a value outside the named enumerators.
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

// The thresholds sit 5 above each power of ten: 1004 guesses score 0, 1005 score 1.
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
    const detail::UserDictionary user = detail::make_user_dictionary(user_inputs);
    // Short passwords get an unbounded search; longer ones get a finite bound, which keeps the
    // search cheap.
    const double bound =
        full.size() <= kFullSearchLength ? std::numeric_limits<double>::infinity() : kLongPasswordBound;
    const detail::SearchResult search = detail::most_guessable_match_sequence(full, user, bound);

    Estimate result;
    result.guesses = search.found ? search.guesses : kLongPasswordBound;
    result.guesses_log10 = std::log10(result.guesses);
    result.score = score_from_guesses(result.guesses);
    if (!search.found) return result;
    result.feedback = detail::feedback_for(result.score, search.sequence, full);
    for (const auto& m : search.sequence) {
        SequenceItem item;
        item.pattern = m.pattern;
        item.begin = static_cast<std::size_t>(m.i);
        // Match ends are inclusive while item ends are exclusive, hence the + 1.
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
