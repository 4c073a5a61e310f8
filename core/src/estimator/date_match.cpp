// Dates of digits, with or without separators.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "estimator/matchers.h"

#include "utf8.h"

namespace estimator::detail {
namespace {

// Together with kDateMaxYear, the only span accepted as a full year; a value from 100 to 999
// cannot be any part of a date.
constexpr int kDateMinYear = 1000;
constexpr int kDateMaxYear = 2050;

struct Dmy {
    int year;
    int month;
    int day;
};

// Tries a as the day first: (3, 12) gives day 3, month 12; (13, 5) fails that and gives day 13,
// month 5; (32, 5) gives nothing.
std::optional<std::pair<int, int>> map_ints_to_dm(int a, int b) {
    if (a >= 1 && a <= 31 && b >= 1 && b <= 12) return std::pair{a, b};  // day, month
    if (b >= 1 && b <= 31 && a >= 1 && a <= 12) return std::pair{b, a};
    return std::nullopt;
}

// E.g. 91 becomes 1991, 50 becomes 2050, 7 becomes 2007, and 1991 stays as it is.
int two_to_four_digit_year(int year) {
    if (year > 99) return year;
    if (year > 50) return year + 1900;
    return year + 2000;
}

// Reads three numbers as a day, a month and a year (first or last), or not.
std::optional<Dmy> map_ints_to_dmy(const std::array<int, 3>& ints) {
    // The middle number is always the day or the month, so it must be 1 to 31.
    if (ints[1] > 31 || ints[1] <= 0) return std::nullopt;
    int over_12 = 0;
    int over_31 = 0;
    int under_1 = 0;
    for (int v : ints) {
        if ((v > 99 && v < kDateMinYear) || v > kDateMaxYear) return std::nullopt;
        if (v > 31) ++over_31;
        if (v > 12) ++over_12;
        if (v <= 0) ++under_1;
    }
    // Two values over 31 leave no day, three over 12 leave no month, and two zeros leave neither a
    // day nor a month.
    if (over_31 >= 2 || over_12 == 3 || under_1 >= 2) return std::nullopt;

    const std::array<std::pair<int, std::pair<int, int>>, 2> splits = {{
        {ints[2], {ints[0], ints[1]}},  // year last
        {ints[0], {ints[1], ints[2]}},  // year first
    }};
    // The first split whose year is in range decides the result, even when its day and month do
    // not fit.
    for (const auto& [y, rest] : splits) {
        if (y >= kDateMinYear && y <= kDateMaxYear) {
            // A four-digit year with no day and month beside it is no date.
            const auto dm = map_ints_to_dm(rest.first, rest.second);
            if (!dm) return std::nullopt;
            return Dmy{y, dm->second, dm->first};
        }
    }
    // Otherwise the two-digit year, still trying year last first: {1, 2, 91} gives day 1, month 2,
    // 1991.
    for (const auto& [y, rest] : splits) {
        if (const auto dm = map_ints_to_dm(rest.first, rest.second)) {
            return Dmy{two_to_four_digit_year(y), dm->second, dm->first};
        }
    }
    return std::nullopt;
}

// What int() makes of decimal digits, whatever their script.
int parse_digits(Text digits) {
    int v = 0;
    // Each code point contributes its own digit value, so non-ASCII decimal digits read like ASCII
    // ones; callers pass only digits.
    for (char32_t c : digits) v = v * 10 + digit_value(c);
    return v;
}

bool is_date_separator(char32_t c) {
    switch (c) {
        case U'/':
        case U'\\':
        case U'_':
        case U'.':
        case U'-': return true;
        // What Python's \s matches: White_Space and the four separators U+001C-U+001F.
        default: return (c >= 0x1C && c <= 0x1F) || utf8::is_white_space(c);
    }
}

// A reading of 4 to 8 digits: the one whose year is closest to the reference year.
std::optional<Dmy> date_of_digits(Text token) {
    // For each length, the split points (k, l) that cut the token into [0, k), [k, l) and [l,
    // len): length 6 with {2, 4} reads "111291" as 11, 12, 91.
    static constexpr std::array<std::array<std::pair<int, int>, 4>, 9> kSplits = {{
        {},
        {},
        {},
        {},
        {{{1, 2}, {2, 3}}},                  // 1 1 91, 91 1 1
        {{{1, 3}, {2, 3}}},                  // 1 11 91, 11 1 91
        {{{1, 2}, {2, 4}, {4, 5}}},          // 1 1 1991, 11 11 91, 1991 1 1
        {{{1, 3}, {2, 3}, {4, 5}, {4, 6}}},  // 1 11 1991, 11 1 1991, 1991 1 11, 1991 11 1
        {{{2, 4}, {4, 6}}},                  // 11 11 1991, 1991 11 11
    }};
    // How many entries of kSplits are used for each length; lengths 0 to 3 have none.
    static constexpr std::array<int, 9> kSplitCount = {0, 0, 0, 0, 2, 2, 3, 4, 2};

    if (!std::all_of(token.begin(), token.end(), is_digit)) return std::nullopt;
    const std::size_t len = token.size();
    std::optional<Dmy> best;
    int best_distance = 0;
    for (int s = 0; s < kSplitCount[len]; ++s) {
        const auto [k, l] = kSplits[len][static_cast<std::size_t>(s)];
        const auto dmy =
            map_ints_to_dmy({parse_digits(token.substr(0, static_cast<std::size_t>(k))),
                             parse_digits(token.substr(static_cast<std::size_t>(k), static_cast<std::size_t>(l - k))),
                             parse_digits(token.substr(static_cast<std::size_t>(l)))});
        if (!dmy) continue;
        // Ties keep the earlier split, since only a strictly smaller distance replaces best.
        const int distance = std::abs(dmy->year - kReferenceYear);
        if (!best || distance < best_distance) {
            best = dmy;
            best_distance = distance;
        }
    }
    return best;
}

// d{1,4} sep d{1,2} sep d{1,4}, both separators equal.
std::optional<Dmy> date_with_separators(Text token) {
    // E.g. "1991-12-31": p1 = 4 at '-', p2 = 7 at '-', p3 = 10, the token's size, giving {1991,
    // 12, 31}.
    std::size_t p1 = 0;
    while (p1 < token.size() && is_digit(token[p1])) ++p1;
    if (p1 < 1 || p1 > 4 || p1 >= token.size() || !is_date_separator(token[p1])) return std::nullopt;
    std::size_t p2 = p1 + 1;
    while (p2 < token.size() && is_digit(token[p2])) ++p2;
    // The second separator must equal the first, so "1.2-3" is rejected.
    if (p2 - p1 - 1 < 1 || p2 - p1 - 1 > 2 || p2 >= token.size() || token[p2] != token[p1]) return std::nullopt;
    std::size_t p3 = p2 + 1;
    while (p3 < token.size() && is_digit(token[p3])) ++p3;
    if (p3 != token.size() || p3 - p2 - 1 < 1 || p3 - p2 - 1 > 4) return std::nullopt;
    return map_ints_to_dmy({parse_digits(token.substr(0, p1)), parse_digits(token.substr(p1 + 1, p2 - p1 - 1)),
                            parse_digits(token.substr(p2 + 1))});
}

// Builds a Date match spanning i to j inclusive.
Match date_match(int i, int j, const Dmy& d, bool separator) {
    Match m;
    m.pattern = Pattern::Date;
    m.i = i;
    m.j = j;
    m.year = d.year;
    m.month = d.month;
    m.day = d.day;
    m.has_separator = separator;
    return m;
}

}  // namespace

// Appends every date reading starting at i: 4 to 8 digits without separators, then 6 to
// kLongestDate code points with them.
void raw_dates_at(Text password, int i, std::vector<Match>& found) {
    const int n = static_cast<int>(password.size());
    auto token = [&](int j) {
        return password.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1));
    };
    // Without separators: 4 to 8 digits.
    if (i + 3 < n) {
        // j is the inclusive end, so j = i + 3 is a 4-code-point token.
        for (int j = i + 3; j <= i + 7 && j < n; ++j) {
            if (const auto dmy = date_of_digits(token(j))) found.push_back(date_match(i, j, *dmy, false));
        }
    }
    if (i + 5 < n) {
        // The shortest separated date, such as "1-1-91", is 6 code points.
        for (int j = i + 5; j <= i + kLongestDate - 1 && j < n; ++j) {
            if (const auto dmy = date_with_separators(token(j))) found.push_back(date_match(i, j, *dmy, true));
        }
    }
}

}  // namespace estimator::detail
