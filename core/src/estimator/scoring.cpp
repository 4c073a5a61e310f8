// Guess estimates per match and the search for the cheapest match sequence.
#include <algorithm>
#include <cmath>
#include <deque>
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

double bruteforce_guesses(const Match& m) {
    double guesses = std::pow(kBruteforceCardinality, m.length());
    if (std::isinf(guesses)) guesses = std::numeric_limits<double>::max();
    // One more than the smallest submatch estimate, so that a real pattern over
    // the same span wins a tie.
    const double min_guesses = m.length() == 1 ? kMinSubmatchGuessesSingleChar + 1 : kMinSubmatchGuessesMultiChar + 1;
    return std::max(guesses, min_guesses);
}

// The patterns look at ASCII capitals; the counts, at every cased letter.
double uppercase_variations(std::u32string_view token) {
    const bool any_upper = std::any_of(token.begin(), token.end(), is_ascii_upper);
    if (!any_upper) return 1;
    const bool any_lower = std::any_of(token.begin(), token.end(), is_ascii_lower);
    const std::size_t n = token.size();
    // Capitalised, end-capitalised and all-caps words only double the space.
    const bool start_upper =
        n >= 2 && is_ascii_upper(token[0]) && std::none_of(token.begin() + 1, token.end(), is_ascii_upper);
    const bool end_upper =
        n >= 2 && is_ascii_upper(token[n - 1]) && std::none_of(token.begin(), token.end() - 1, is_ascii_upper);
    if (start_upper || end_upper || !any_lower) return 2;
    const auto u = static_cast<double>(std::count_if(token.begin(), token.end(), is_uppercase));
    const auto l = static_cast<double>(std::count_if(token.begin(), token.end(), is_lowercase));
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
    } else if (is_digit(first)) {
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
    const std::u32string_view token =
        password.substr(static_cast<std::size_t>(m.i), static_cast<std::size_t>(m.length()));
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

namespace {

// The longest match sequence worth searching: a sequence of l matches costs
// at least 10000^(l-1), so under a bound only the lengths below it are kept;
// 0 when none is.
int longest_sequence(int n, double bound) {
    if (!std::isfinite(bound)) return n + 1;
    int max_length = 0;
    while (max_length < n && std::pow(kMinGuessesBeforeGrowingSequence, max_length) < bound) ++max_length;
    return max_length;
}

// The search for the cheapest match sequence, position by position: the
// matches ending at each one, then brute force, then the unwinding from the end.
class SequenceSearch {
public:
    SequenceSearch(std::u32string_view password, const UserDictionary& user, double bound, int max_length);

    SearchResult run() {
        Matcher matcher(password_, user_);
        for (int k = 0; k < n_; ++k) {
            // Matches start only where a sequence can go on.
            if (k == 0 || reached(k - 1)) matcher.start_at(k);
            add_matches(k, matcher.take_ending_at(k));
            add_bruteforce(k);
        }
        return unwind();
    }

private:
    // best[k][l]: the cheapest sequence of l matches covering password[0..k],
    // if no shorter sequence over the same prefix is at least as cheap.
    struct Cell {
        bool set = false;
        double g = 0;                                            // the quantity minimised: l! * pi + 10000^(l-1)
        double pi = 0;                                           // product of the matches' guesses
        int match = -1;                                          // index in `taken_`, or -1 for brute force
        int bf_i = 0;                                            // start of the brute-force match when match is -1
        double least = std::numeric_limits<double>::infinity();  // least g over the lengths up to this one
    };
    struct Row {
        std::vector<Cell> cells;  // by l
        // The lengths present, in the order they were first reached. The
        // pruning in update depends on the order of the updates, and the
        // reference tables were made visiting lengths in that order.
        std::vector<int> lengths;
    };

    bool reached(int k) const { return row_of_[static_cast<std::size_t>(k)] >= 0; }
    const Row& row_at(int k) const {
        static const Row kNoRow;
        const int r = row_of_[static_cast<std::size_t>(k)];
        return r < 0 ? kNoRow : rows_[static_cast<std::size_t>(r)];
    }
    double bruteforce(int len) const { return bf_guesses_[static_cast<std::size_t>(std::min(len, kLongestDistinct))]; }

    void update(int i, int k, double guesses, int match_index, int l);
    void add_matches(int k, std::vector<Match> ending);
    void add_bruteforce(int k);
    SearchResult unwind() const;

    // Past 308 characters the brute-force guesses stay at the largest double.
    static constexpr int kLongestDistinct = 309;

    std::u32string_view password_;
    const UserDictionary& user_;
    double bound_;
    bool bounded_;
    int n_;
    int max_length_;
    // Rows only for the positions that some sequence reaches; under a bound,
    // most positions of a long text are reached by none.
    // A deque, so that rows stay in place while new ones are added.
    std::vector<int> row_of_;
    std::deque<Row> rows_;
    std::vector<Match> taken_;  // the matches the search has looked at
    // l! and 10000^(l-1) for every sequence length.
    std::vector<double> length_factor_;
    std::vector<double> length_term_;
    // Brute-force guesses by length, and the least that a brute-force match of
    // that length costs after at least one other match: 2 * guesses + 10000.
    std::vector<double> bf_guesses_;
    std::vector<double> bf_after_;
};

SequenceSearch::SequenceSearch(std::u32string_view password, const UserDictionary& user, double bound, int max_length)
    : password_(password),
      user_(user),
      bound_(bound),
      bounded_(std::isfinite(bound)),
      n_(static_cast<int>(password.size())),
      max_length_(max_length),
      row_of_(password.size(), -1),
      length_factor_(static_cast<std::size_t>(max_length) + 1),
      length_term_(static_cast<std::size_t>(max_length) + 1),
      bf_guesses_(static_cast<std::size_t>(std::min(n_, kLongestDistinct)) + 1),
      bf_after_(bf_guesses_.size()) {
    for (int l = 1; l <= max_length_; ++l) {
        length_factor_[static_cast<std::size_t>(l)] = factorial(l);
        length_term_[static_cast<std::size_t>(l)] = std::pow(kMinGuessesBeforeGrowingSequence, l - 1);
    }
    Match bf;
    bf.pattern = Pattern::Bruteforce;
    for (std::size_t len = 1; len < bf_guesses_.size(); ++len) {
        bf.j = static_cast<int>(len) - 1;
        bf.guesses = 0;
        bf_guesses_[len] = estimate_guesses(bf, password_);
        bf_after_[len] = 2 * bf_guesses_[len] + kMinGuessesBeforeGrowingSequence;
    }
}

// Offers password[i..k] with `guesses` as the l-th match of a sequence.
void SequenceSearch::update(int i, int k, double guesses, int match_index, int l) {
    if (l > max_length_) return;
    double pi = guesses;
    if (l > 1) pi *= row_at(i - 1).cells[static_cast<std::size_t>(l - 1)].pi;
    const double g = length_factor_[static_cast<std::size_t>(l)] * pi + length_term_[static_cast<std::size_t>(l)];
    if (bounded_ && !(g < bound_)) return;
    int& r = row_of_[static_cast<std::size_t>(k)];
    if (r < 0) {
        r = static_cast<int>(rows_.size());
        rows_.emplace_back().cells.resize(static_cast<std::size_t>(std::min(k + 2, max_length_ + 1)));
    }
    Row& row = rows_[static_cast<std::size_t>(r)];
    auto& cells = row.cells;
    const int size = static_cast<int>(cells.size());
    // A sequence of at most l matches over the same prefix is at least as cheap.
    if (cells[static_cast<std::size_t>(std::min(l, size - 1))].least <= g) return;
    for (int cl = l; cl < size && cells[static_cast<std::size_t>(cl)].least > g; ++cl) {
        cells[static_cast<std::size_t>(cl)].least = g;
    }
    Cell& cell = cells[static_cast<std::size_t>(l)];
    if (!cell.set) row.lengths.push_back(l);
    cell.set = true;
    cell.g = g;
    cell.pi = pi;
    cell.match = match_index;
    cell.bf_i = i;
}

// The matches ending at k, each after every sequence that reaches its start.
void SequenceSearch::add_matches(int k, std::vector<Match> ending) {
    for (Match& m : ending) {
        if (m.pattern == Pattern::Repeat && m.base_guesses == 0) {
            // A repeat is no cheaper than its base times the count: the
            // base is searched under what is left of the bound.
            const auto base = password_.substr(static_cast<std::size_t>(m.i), static_cast<std::size_t>(m.base_length));
            const SearchResult r = most_guessable_match_sequence(base, user_, bound_ / m.repeat_count);
            m.base_guesses = r.found ? r.guesses : std::numeric_limits<double>::infinity();
        }
        const double guesses = estimate_guesses(m, password_);
        const int index = static_cast<int>(taken_.size());
        taken_.push_back(std::move(m));
        if (taken_.back().i > 0) {
            for (int l : row_at(taken_.back().i - 1).lengths) update(taken_.back().i, k, guesses, index, l + 1);
        } else {
            update(0, k, guesses, index, 1);
        }
    }
}

// Brute force over the whole prefix, or appended to a sequence that does not
// already end in brute force (one longer brute-force match is always cheaper
// than two adjacent ones). A tail that costs at least the best single match
// over the prefix, or the bound, cannot win.
void SequenceSearch::add_bruteforce(int k) {
    update(0, k, bruteforce(k + 1), -1, 1);
    double cap = bound_;
    if (reached(k)) {
        const Cell& single = row_at(k).cells[1];
        if (single.set) cap = std::min(cap, single.g);
    }
    const auto longest_tail =
        std::partition_point(bf_after_.begin() + 1, bf_after_.end(), [&](double least) { return least < cap; }) -
        (bf_after_.begin() + 1);
    for (int i = std::max(1, k + 1 - static_cast<int>(longest_tail)); i <= k; ++i) {
        const Row& prev = row_at(i - 1);
        if (prev.lengths.empty()) continue;
        const double guesses = bruteforce(k - i + 1);
        for (int l : prev.lengths) {
            if (prev.cells[static_cast<std::size_t>(l)].match < 0) continue;
            update(i, k, guesses, -1, l + 1);
        }
    }
}

// Unwinds from the cheapest length at the end.
SearchResult SequenceSearch::unwind() const {
    const Row& last = row_at(n_ - 1);
    int l = 0;
    double g = std::numeric_limits<double>::infinity();
    for (int cl : last.lengths) {
        if (last.cells[static_cast<std::size_t>(cl)].g < g) {
            l = cl;
            g = last.cells[static_cast<std::size_t>(cl)].g;
        }
    }
    if (l == 0) return {false, bound_, {}};
    SearchResult result;
    result.guesses = g;
    int k = n_ - 1;
    while (k >= 0 && l > 0) {
        const Cell& c = row_at(k).cells[static_cast<std::size_t>(l)];
        Match m;
        if (c.match >= 0) {
            m = taken_[static_cast<std::size_t>(c.match)];
        } else {
            m.pattern = Pattern::Bruteforce;
            m.i = c.bf_i;
            m.j = k;
            estimate_guesses(m, password_);
        }
        k = m.i - 1;
        --l;
        result.sequence.push_back(std::move(m));
    }
    std::reverse(result.sequence.begin(), result.sequence.end());
    return result;
}

}  // namespace

SearchResult most_guessable_match_sequence(std::u32string_view password, const UserDictionary& user, double bound) {
    const int n = static_cast<int>(password.size());
    if (n == 0) return {};
    const int max_length = longest_sequence(n, bound);
    if (max_length == 0) return {false, bound, {}};
    return SequenceSearch(password, user, bound, max_length).run();
}

}  // namespace estimator::detail
