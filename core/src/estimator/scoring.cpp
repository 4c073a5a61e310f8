// Guess estimates per match and the search for the cheapest match sequence.
#include <algorithm>
#include <cmath>
#include <limits>

#include "estimator/internal.h"

namespace estimator::detail {
namespace {

constexpr double kBruteforceCardinality = 10;
constexpr double kMinGuessesBeforeGrowingSequence = 10000;
constexpr double kMinSubmatchGuessesSingleChar = 10;
constexpr double kMinSubmatchGuessesMultiChar = 50;

double n_choose_k(double n, double k) {
    if (k > n) return 0;
    if (k == 0) return 1;
    double r = 1;
    for (double d = 1; d <= k; ++d) {
        r *= n;
        r /= d;
        n -= 1;
    }
    return r;
}

double factorial(int n) {
    double f = 1;
    for (int i = 2; i <= n; ++i) f *= i;
    return f;
}

bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_lower(char32_t c) { return c >= U'a' && c <= U'z'; }

double bruteforce_guesses(const Match& m) {
    double guesses = std::pow(kBruteforceCardinality, m.length());
    if (std::isinf(guesses)) guesses = std::numeric_limits<double>::max();
    // One more than the smallest submatch estimate, so that a real pattern over
    // the same span wins a tie.
    const double min_guesses = m.length() == 1 ? kMinSubmatchGuessesSingleChar + 1 : kMinSubmatchGuessesMultiChar + 1;
    return std::max(guesses, min_guesses);
}

double uppercase_variations(std::u32string_view token) {
    const bool any_upper = std::any_of(token.begin(), token.end(), is_upper);
    if (!any_upper) return 1;
    const bool any_lower = std::any_of(token.begin(), token.end(), is_lower);
    const std::size_t n = token.size();
    // Capitalised, end-capitalised and all-caps words only double the space.
    const bool start_upper = n >= 2 && is_upper(token[0]) && std::none_of(token.begin() + 1, token.end(), is_upper);
    const bool end_upper = n >= 2 && is_upper(token[n - 1]) && std::none_of(token.begin(), token.end() - 1, is_upper);
    if (start_upper || end_upper || !any_lower) return 2;
    const auto u = static_cast<double>(std::count_if(token.begin(), token.end(), is_upper));
    const auto l = static_cast<double>(std::count_if(token.begin(), token.end(), is_lower));
    double variations = 0;
    for (double i = 1; i <= std::min(u, l); ++i) variations += n_choose_k(u + l, i);
    return variations;
}

double l33t_variations(const Match& m, std::u32string_view token) {
    if (!m.l33t) return 1;
    const std::u32string lower = to_lower(token);
    double variations = 1;
    for (const auto& [subbed, unsubbed] : m.sub) {
        const auto s = static_cast<double>(std::count(lower.begin(), lower.end(), subbed));
        const auto u = static_cast<double>(std::count(lower.begin(), lower.end(), unsubbed));
        if (s == 0 || u == 0) {
            // Fully substituted (or not at all): twice the space.
            variations *= 2;
        } else {
            double possibilities = 0;
            for (double i = 1; i <= std::min(u, s); ++i) possibilities += n_choose_k(u + s, i);
            variations *= possibilities;
        }
    }
    return variations;
}

double dictionary_guesses(const Match& m, std::u32string_view token) {
    return static_cast<double>(m.rank) * uppercase_variations(token) * l33t_variations(m, token) *
           (m.reversed ? 2.0 : 1.0);
}

double spatial_guesses(const Match& m) {
    const auto all = graphs();
    const Graph& graph = all[m.graph];
    // Keypads share the numbers of the plain keypad, keyboards those of qwerty.
    const Graph& reference = graph.is_keyboard ? all[0] : all[2];
    const double s = reference.key_count;
    const double d = reference.average_degree;
    double guesses = 0;
    const int length = m.length();
    for (int i = 2; i <= length; ++i) {
        const int possible_turns = std::min(m.turns, i - 1);
        for (int j = 1; j <= possible_turns; ++j) {
            guesses += n_choose_k(i - 1, j - 1) * s * std::pow(d, j);
        }
    }
    if (m.shifted_count > 0) {
        const double shifted = m.shifted_count;
        const double unshifted = length - m.shifted_count;
        if (unshifted == 0) {
            guesses *= 2;
        } else {
            double variations = 0;
            for (double i = 1; i <= std::min(shifted, unshifted); ++i) variations += n_choose_k(shifted + unshifted, i);
            guesses *= variations;
        }
    }
    return guesses;
}

double sequence_guesses(const Match& m, std::u32string_view token) {
    const char32_t first = token.front();
    double base;
    if (first == U'a' || first == U'A' || first == U'z' || first == U'Z' || first == U'0' || first == U'1' ||
        first == U'9') {
        base = 4;  // obvious starting points
    } else if (first >= U'0' && first <= U'9') {
        base = 10;
    } else {
        base = 26;
    }
    if (!m.ascending) base *= 2;
    return base * static_cast<double>(token.size());
}

double year_space(int year) { return std::max(std::abs(year - kReferenceYear), kMinYearSpace); }

}  // namespace

double estimate_guesses(Match& m, std::u32string_view password) {
    if (m.guesses > 0) return m.guesses;
    double min_guesses = 1;
    if (static_cast<std::size_t>(m.length()) < password.size()) {
        min_guesses = m.length() == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar;
    }
    const std::u32string_view token = password.substr(static_cast<std::size_t>(m.i), static_cast<std::size_t>(m.length()));
    double guesses = 0;
    switch (m.pattern) {
        case Pattern::Bruteforce: guesses = bruteforce_guesses(m); break;
        case Pattern::Dictionary: guesses = dictionary_guesses(m, token); break;
        case Pattern::Spatial: guesses = spatial_guesses(m); break;
        case Pattern::Repeat: guesses = m.base_guesses * m.repeat_count; break;
        case Pattern::Sequence: guesses = sequence_guesses(m, token); break;
        case Pattern::Regex: guesses = year_space(m.year); break;
        case Pattern::Date: guesses = year_space(m.year) * 365 * (m.has_separator ? 4 : 1); break;
    }
    m.guesses = std::max(guesses, min_guesses);
    return m.guesses;
}

SearchResult most_guessable_match_sequence(std::u32string_view password, std::vector<Match>& matches) {
    const int n = static_cast<int>(password.size());
    if (n == 0) return {};

    // Matches by their last character; `matches` is sorted by (i, j), so each
    // list is sorted by i.
    std::vector<std::vector<int>> by_j(static_cast<std::size_t>(n));
    for (std::size_t idx = 0; idx < matches.size(); ++idx) {
        by_j[static_cast<std::size_t>(matches[idx].j)].push_back(static_cast<int>(idx));
    }

    // best[k][l]: the cheapest sequence of l matches covering password[0..k],
    // if no shorter sequence over the same prefix is at least as cheap.
    struct Cell {
        bool set = false;
        double g = 0;   // the quantity minimised: l! * pi + 10000^(l-1)
        double pi = 0;  // product of the matches' guesses
        int match = -1;  // index in `matches`, or -1 for brute force
        int bf_i = 0;    // start of the brute-force match when match is -1
    };
    std::vector<std::vector<Cell>> best(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) best[static_cast<std::size_t>(k)].resize(static_cast<std::size_t>(k) + 2);
    // The lengths present at each k, in the order they were first reached.
    // The pruning below depends on the order of the updates, and the reference
    // tables were made visiting lengths in that order.
    std::vector<std::vector<int>> lengths(static_cast<std::size_t>(n));

    // l! and 10000^(l-1) for every sequence length.
    std::vector<double> length_factor(static_cast<std::size_t>(n) + 2);
    std::vector<double> length_term(static_cast<std::size_t>(n) + 2);
    for (int l = 1; l <= n + 1; ++l) {
        length_factor[static_cast<std::size_t>(l)] = factorial(l);
        length_term[static_cast<std::size_t>(l)] = std::pow(kMinGuessesBeforeGrowingSequence, l - 1);
    }

    auto update = [&](int i, int k, double guesses, int match_index, int l) {
        double pi = guesses;
        if (l > 1) pi *= best[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(l - 1)].pi;
        const double g = length_factor[static_cast<std::size_t>(l)] * pi + length_term[static_cast<std::size_t>(l)];
        auto& row = best[static_cast<std::size_t>(k)];
        for (int cl = 1; cl <= l && cl < static_cast<int>(row.size()); ++cl) {
            const Cell& c = row[static_cast<std::size_t>(cl)];
            if (c.set && c.g <= g) return;
        }
        Cell& cell = row[static_cast<std::size_t>(l)];
        if (!cell.set) lengths[static_cast<std::size_t>(k)].push_back(l);
        cell.set = true;
        cell.g = g;
        cell.pi = pi;
        cell.match = match_index;
        cell.bf_i = i;
    };

    Match bf;
    bf.pattern = Pattern::Bruteforce;
    auto bruteforce_estimate = [&](int i, int k) {
        bf.i = i;
        bf.j = k;
        bf.guesses = 0;
        return estimate_guesses(bf, password);
    };

    for (int k = 0; k < n; ++k) {
        for (int idx : by_j[static_cast<std::size_t>(k)]) {
            Match& m = matches[static_cast<std::size_t>(idx)];
            const double guesses = estimate_guesses(m, password);
            if (m.i > 0) {
                for (int l : lengths[static_cast<std::size_t>(m.i - 1)]) update(m.i, k, guesses, idx, l + 1);
            } else {
                update(0, k, guesses, idx, 1);
            }
        }
        // Brute force over the whole prefix, or appended to a sequence that
        // does not already end in brute force (one longer brute-force match
        // is always cheaper than two adjacent ones).
        update(0, k, bruteforce_estimate(0, k), -1, 1);
        for (int i = 1; i <= k; ++i) {
            const double guesses = bruteforce_estimate(i, k);
            const auto& prev = best[static_cast<std::size_t>(i - 1)];
            for (int l : lengths[static_cast<std::size_t>(i - 1)]) {
                if (prev[static_cast<std::size_t>(l)].match < 0) continue;
                update(i, k, guesses, -1, l + 1);
            }
        }
    }

    // Unwind from the cheapest length at the end.
    const auto& last = best[static_cast<std::size_t>(n - 1)];
    int l = 0;
    double g = std::numeric_limits<double>::infinity();
    for (int cl : lengths[static_cast<std::size_t>(n - 1)]) {
        if (last[static_cast<std::size_t>(cl)].g < g) {
            l = cl;
            g = last[static_cast<std::size_t>(cl)].g;
        }
    }
    SearchResult result;
    result.guesses = g;
    int k = n - 1;
    while (k >= 0 && l > 0) {
        const Cell& c = best[static_cast<std::size_t>(k)][static_cast<std::size_t>(l)];
        Match m;
        if (c.match >= 0) {
            m = matches[static_cast<std::size_t>(c.match)];
        } else {
            m.pattern = Pattern::Bruteforce;
            m.i = c.bf_i;
            m.j = k;
            estimate_guesses(m, password);
        }
        k = m.i - 1;
        --l;
        result.sequence.push_back(std::move(m));
    }
    std::reverse(result.sequence.begin(), result.sequence.end());
    return result;
}

}  // namespace estimator::detail
