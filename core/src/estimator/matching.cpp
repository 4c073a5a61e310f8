// The pattern matchers: every substring that looks like something an attacker
// would try before brute force.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>

#include "estimator/internal.h"

namespace estimator::detail {
namespace {

using Text = std::u32string_view;

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

void sort_by_span(std::vector<Match>& matches) {
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
}

// ---------------------------------------------------------------- dictionary

// Every (i, j) whose lowercased substring is a word of a dictionary. Within one
// start position the matches come by growing end, the built-in lists before the
// user's words for the same span.
void dictionary_match(Text password, const UserDictionary& user, std::vector<Match>& out) {
    const std::u32string lower = to_lower(password);
    const auto words = dictionary_words();
    const int n = static_cast<int>(lower.size());
    std::vector<Match> at_start;
    for (int i = 0; i < n; ++i) {
        at_start.clear();
        std::size_t lo = 0;
        std::size_t hi = words.size();
        for (int j = i; j < n; ++j) {
            const char32_t c = lower[static_cast<std::size_t>(j)];
            if (c >= 128) break;  // the lists are ASCII
            const auto depth = static_cast<std::size_t>(j - i);
            // Words in [lo, hi) share the first `depth` characters; one equal to
            // that prefix sorts first and cannot continue.
            if (lo < hi && words[lo].length == depth) ++lo;
            const auto key = static_cast<unsigned char>(c);
            const auto first = words.begin() + static_cast<std::ptrdiff_t>(lo);
            const auto last = words.begin() + static_cast<std::ptrdiff_t>(hi);
            const auto range = std::equal_range(first, last, key, [depth](const auto& a, const auto& b) {
                if constexpr (std::is_same_v<std::decay_t<decltype(a)>, unsigned char>) {
                    return a < static_cast<unsigned char>(b.text[depth]);
                } else {
                    return static_cast<unsigned char>(a.text[depth]) < b;
                }
            });
            lo = static_cast<std::size_t>(range.first - words.begin());
            hi = static_cast<std::size_t>(range.second - words.begin());
            if (lo == hi) break;
            if (words[lo].length == depth + 1) {
                Match m;
                m.pattern = Pattern::Dictionary;
                m.i = i;
                m.j = j;
                m.dictionary = words[lo].dictionary;
                m.rank = words[lo].rank;
                at_start.push_back(std::move(m));
            }
        }
        const Text rest = Text(lower).substr(static_cast<std::size_t>(i));
        for (const auto& [word, rank] : user.words) {
            if (word.empty() || !rest.starts_with(word)) continue;
            Match m;
            m.pattern = Pattern::Dictionary;
            m.i = i;
            m.j = i + static_cast<int>(word.size()) - 1;
            m.dictionary = kUserInputs;
            m.rank = rank;
            at_start.push_back(std::move(m));
        }
        std::stable_sort(at_start.begin(), at_start.end(), [](const Match& a, const Match& b) { return a.j < b.j; });
        for (auto& m : at_start) out.push_back(std::move(m));
    }
}

void reverse_dictionary_match(Text password, const UserDictionary& user, std::vector<Match>& out) {
    const std::u32string reversed(password.rbegin(), password.rend());
    std::vector<Match> found;
    dictionary_match(reversed, user, found);
    const int n = static_cast<int>(password.size());
    for (auto& m : found) {
        const int i = n - 1 - m.j;
        const int j = n - 1 - m.i;
        m.i = i;
        m.j = j;
        m.reversed = true;
    }
    sort_by_span(found);
    for (auto& m : found) out.push_back(std::move(m));
}

// --------------------------------------------------------------------- l33t

struct L33tEntry {
    char32_t letter;
    std::u32string_view subs;
};
constexpr std::array<L33tEntry, 12> kL33tTable = {{
    {U'a', U"4@"},
    {U'b', U"8"},
    {U'c', U"({[<"},
    {U'e', U"3"},
    {U'g', U"69"},
    {U'i', U"1!|"},
    {U'l', U"1|7"},
    {U'o', U"0"},
    {U's', U"$5"},
    {U't', U"+7"},
    {U'x', U"%"},
    {U'z', U"2"},
}};

using Sub = std::vector<std::pair<char32_t, char32_t>>;  // (l33t character, letter)

// All the ways of reading the password's l33t characters as letters: each
// character stands for one letter at a time, and a letter may be left out.
std::vector<Sub> enumerate_l33t_subs(Text password) {
    std::vector<std::pair<char32_t, std::u32string>> table;
    for (const auto& entry : kL33tTable) {
        std::u32string present;
        for (char32_t s : entry.subs) {
            if (password.find(s) != Text::npos) present.push_back(s);
        }
        if (!present.empty()) table.emplace_back(entry.letter, std::move(present));
    }
    std::vector<Sub> subs(1);
    for (const auto& [letter, l33t_chars] : table) {
        std::vector<Sub> next;
        for (char32_t l33t_chr : l33t_chars) {
            for (const Sub& sub : subs) {
                auto dup = std::find_if(sub.begin(), sub.end(), [&](const auto& p) { return p.first == l33t_chr; });
                if (dup == sub.end()) {
                    Sub extended = sub;
                    extended.emplace_back(l33t_chr, letter);
                    next.push_back(std::move(extended));
                } else {
                    Sub alternative = sub;
                    alternative.erase(alternative.begin() + (dup - sub.begin()));
                    alternative.emplace_back(l33t_chr, letter);
                    next.push_back(sub);
                    next.push_back(std::move(alternative));
                }
            }
        }
        // Keep the first of the subs that map the same pairs.
        std::set<Sub> seen;
        subs.clear();
        for (auto& sub : next) {
            Sub key = sub;
            std::sort(key.begin(), key.end());
            if (seen.insert(std::move(key)).second) subs.push_back(std::move(sub));
        }
    }
    return subs;
}

void l33t_match(Text password, const UserDictionary& user, std::vector<Match>& out) {
    std::vector<Match> found;
    for (const Sub& sub : enumerate_l33t_subs(password)) {
        if (sub.empty()) break;
        std::u32string subbed(password);
        for (char32_t& c : subbed) {
            for (const auto& [l33t_chr, letter] : sub) {
                if (c == l33t_chr) {
                    c = letter;
                    break;
                }
            }
        }
        std::vector<Match> words;
        dictionary_match(subbed, user, words);
        for (auto& m : words) {
            const Text token = password.substr(static_cast<std::size_t>(m.i), static_cast<std::size_t>(m.length()));
            // Only matches that hold an actual substitution.
            if (to_lower(token) == to_lower(Text(subbed).substr(static_cast<std::size_t>(m.i),
                                                                static_cast<std::size_t>(m.length())))) {
                continue;
            }
            if (token.size() <= 1) continue;  // "1" for "i" and "4" for "a" are noise
            for (const auto& pair : sub) {
                if (token.find(pair.first) != Text::npos) m.sub.push_back(pair);
            }
            m.l33t = true;
            found.push_back(std::move(m));
        }
    }
    sort_by_span(found);
    for (auto& m : found) out.push_back(std::move(m));
}

// ------------------------------------------------------------------ spatial

constexpr std::u32string_view kShiftedKeys = U"~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?";

int position_in_cell(const char* cell, char32_t c) {
    if (cell == nullptr || c >= 128) return -1;
    for (int k = 0; cell[k] != '\0'; ++k) {
        if (static_cast<unsigned char>(cell[k]) == c) return k;
    }
    return -1;
}

void spatial_match_graph(Text password, const Graph& graph, std::uint8_t graph_index, std::vector<Match>& out) {
    const int n = static_cast<int>(password.size());
    int i = 0;
    while (i < n - 1) {
        int j = i + 1;
        int last_direction = -1;
        int turns = 0;
        int shifted_count =
            graph.is_keyboard && kShiftedKeys.find(password[static_cast<std::size_t>(i)]) != Text::npos ? 1 : 0;
        for (;;) {
            const char32_t prev = password[static_cast<std::size_t>(j - 1)];
            bool found = false;
            if (j < n && graph.has_key(prev)) {
                const char32_t cur = password[static_cast<std::size_t>(j)];
                for (int direction = 0; direction < graph.slots; ++direction) {
                    const int pos = position_in_cell(graph.neighbour(prev, direction), cur);
                    if (pos < 0) continue;
                    found = true;
                    if (pos == 1) ++shifted_count;  // second character of a key: shifted
                    if (last_direction != direction) {
                        ++turns;  // every walk starts with a turn
                        last_direction = direction;
                    }
                    break;
                }
            }
            if (found) {
                ++j;
                continue;
            }
            if (j - i > 2) {
                Match m;
                m.pattern = Pattern::Spatial;
                m.i = i;
                m.j = j - 1;
                m.graph = graph_index;
                m.turns = turns;
                m.shifted_count = shifted_count;
                out.push_back(std::move(m));
            }
            i = j;
            break;
        }
    }
}

void spatial_match(Text password, std::vector<Match>& out) {
    std::vector<Match> found;
    const auto all = graphs();
    for (std::size_t g = 0; g < all.size(); ++g) {
        spatial_match_graph(password, all[g], static_cast<std::uint8_t>(g), found);
    }
    sort_by_span(found);
    for (auto& m : found) out.push_back(std::move(m));
}

// ------------------------------------------------------------------- repeat

bool same_block(Text s, std::size_t a, std::size_t b, std::size_t len) {
    return s.substr(a, len) == s.substr(b, len);
}

// Number of consecutive copies of s[start, start+len) from `start` on.
std::size_t copies(Text s, std::size_t start, std::size_t len) {
    std::size_t k = 1;
    while (start + (k + 1) * len <= s.size() && same_block(s, start, start + k * len, len)) ++k;
    return k;
}

void repeat_match(Text password, const UserDictionary& user, std::vector<Match>& out) {
    const std::size_t n = password.size();
    std::size_t last_index = 0;
    while (last_index < n) {
        // The leftmost start of a block followed by at least one copy of
        // itself. The blocks never span a line break.
        std::size_t start = n;
        std::size_t shortest = 0;
        std::size_t longest = 0;
        for (std::size_t s = last_index; s < n && start == n; ++s) {
            std::size_t line_end = password.find(U'\n', s);
            if (line_end == Text::npos) line_end = n;
            const std::size_t max_len = (line_end - s) / 2;
            for (std::size_t len = 1; len <= max_len; ++len) {
                if (!same_block(password, s, s + len, len)) continue;
                if (shortest == 0) shortest = len;
                longest = len;
            }
            if (shortest != 0) start = s;
        }
        if (start == n) break;
        const std::size_t lazy_length = shortest * copies(password, start, shortest);
        const std::size_t greedy_length = longest * copies(password, start, longest);
        std::size_t length;
        std::size_t base_length;
        if (greedy_length > lazy_length) {
            // "aabaab": the longer block wins, and is itself reduced to its
            // shortest period ("aabaabaabaab" -> "aab").
            length = greedy_length;
            base_length = length;
            for (std::size_t p = 1; p <= length / 2; ++p) {
                if (length % p == 0 && copies(password, start, p) * p >= length) {
                    base_length = p;
                    break;
                }
            }
        } else {
            length = lazy_length;
            base_length = shortest;
        }
        const Text base = password.substr(start, base_length);
        std::vector<Match> base_matches = omnimatch(base, user);
        const SearchResult base_analysis = most_guessable_match_sequence(base, base_matches);

        Match m;
        m.pattern = Pattern::Repeat;
        m.i = static_cast<int>(start);
        m.j = static_cast<int>(start + length - 1);
        m.base_guesses = base_analysis.guesses;
        m.base_length = static_cast<int>(base_length);
        m.repeat_count = static_cast<double>(length) / static_cast<double>(base_length);
        out.push_back(std::move(m));
        last_index = start + length;
    }
}

// ----------------------------------------------------------------- sequence

constexpr int kMaxSequenceDelta = 5;

void sequence_match(Text password, std::vector<Match>& out) {
    const int n = static_cast<int>(password.size());
    if (n <= 1) return;
    auto update = [&](int i, int j, long delta) {
        if (!(j - i > 1 || std::labs(delta) == 1)) return;
        if (!(std::labs(delta) > 0 && std::labs(delta) <= kMaxSequenceDelta)) return;
        const Text token = password.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1));
        auto all = [&](auto pred) { return std::all_of(token.begin(), token.end(), pred); };
        Match m;
        m.pattern = Pattern::Sequence;
        m.i = i;
        m.j = j;
        if (all([](char32_t c) { return c >= U'a' && c <= U'z'; })) {
            m.sequence_kind = 0;
        } else if (all([](char32_t c) { return c >= U'A' && c <= U'Z'; })) {
            m.sequence_kind = 1;
        } else if (all(is_ascii_digit)) {
            m.sequence_kind = 2;
        } else {
            m.sequence_kind = 3;
        }
        m.ascending = delta > 0;
        out.push_back(std::move(m));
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
        if (delta == last_delta) continue;
        const int j = k - 1;
        update(i, j, last_delta);
        i = j;
        last_delta = delta;
    }
    update(i, n - 1, last_delta);
}

// -------------------------------------------------------------------- regex

// Years 1900-2019, as whole non-overlapping tokens from left to right.
void regex_match(Text password, std::vector<Match>& out) {
    const std::size_t n = password.size();
    std::size_t p = 0;
    while (p + 4 <= n) {
        const Text t = password.substr(p, 4);
        const bool year = is_ascii_digit(t[2]) && is_ascii_digit(t[3]) &&
                          ((t[0] == U'1' && t[1] == U'9') ||
                           (t[0] == U'2' && t[1] == U'0' && (t[2] == U'0' || t[2] == U'1')));
        if (!year) {
            ++p;
            continue;
        }
        Match m;
        m.pattern = Pattern::Regex;
        m.i = static_cast<int>(p);
        m.j = static_cast<int>(p + 3);
        m.year = static_cast<int>((t[0] - U'0') * 1000 + (t[1] - U'0') * 100 + (t[2] - U'0') * 10 + (t[3] - U'0'));
        out.push_back(std::move(m));
        p += 4;
    }
}

// --------------------------------------------------------------------- date

constexpr int kDateMinYear = 1000;
constexpr int kDateMaxYear = 2050;

struct Dmy {
    int year;
    int month;
    int day;
};

std::optional<std::pair<int, int>> map_ints_to_dm(int a, int b) {
    if (a >= 1 && a <= 31 && b >= 1 && b <= 12) return std::pair{a, b};  // day, month
    if (b >= 1 && b <= 31 && a >= 1 && a <= 12) return std::pair{b, a};
    return std::nullopt;
}

int two_to_four_digit_year(int year) {
    if (year > 99) return year;
    if (year > 50) return year + 1900;
    return year + 2000;
}

// Reads three numbers as a day, a month and a year (first or last), or not.
std::optional<Dmy> map_ints_to_dmy(const std::array<int, 3>& ints) {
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
    if (over_31 >= 2 || over_12 == 3 || under_1 >= 2) return std::nullopt;

    const std::array<std::pair<int, std::pair<int, int>>, 2> splits = {{
        {ints[2], {ints[0], ints[1]}},  // year last
        {ints[0], {ints[1], ints[2]}},  // year first
    }};
    for (const auto& [y, rest] : splits) {
        if (y >= kDateMinYear && y <= kDateMaxYear) {
            // A four-digit year with no day and month beside it is no date.
            const auto dm = map_ints_to_dm(rest.first, rest.second);
            if (!dm) return std::nullopt;
            return Dmy{y, dm->second, dm->first};
        }
    }
    for (const auto& [y, rest] : splits) {
        if (const auto dm = map_ints_to_dm(rest.first, rest.second)) {
            return Dmy{two_to_four_digit_year(y), dm->second, dm->first};
        }
    }
    return std::nullopt;
}

int parse_digits(Text digits) {
    int v = 0;
    for (char32_t c : digits) v = v * 10 + static_cast<int>(c - U'0');
    return v;
}

bool is_date_separator(char32_t c) {
    switch (c) {
        case U'/': case U'\\': case U'_': case U'.': case U'-':
        case U' ': case U'\t': case U'\n': case U'\r': case U'\f': case U'\v':
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

void date_match(Text password, std::vector<Match>& out) {
    static constexpr std::array<std::array<std::pair<int, int>, 4>, 9> kSplits = {{
        {}, {}, {}, {},
        {{{1, 2}, {2, 3}}},                  // 1 1 91, 91 1 1
        {{{1, 3}, {2, 3}}},                  // 1 11 91, 11 1 91
        {{{1, 2}, {2, 4}, {4, 5}}},          // 1 1 1991, 11 11 91, 1991 1 1
        {{{1, 3}, {2, 3}, {4, 5}, {4, 6}}},  // 1 11 1991, 11 1 1991, 1991 1 11, 1991 11 1
        {{{2, 4}, {4, 6}}},                  // 11 11 1991, 1991 11 11
    }};
    static constexpr std::array<int, 9> kSplitCount = {0, 0, 0, 0, 2, 2, 3, 4, 2};

    std::vector<Match> found;
    const int n = static_cast<int>(password.size());
    auto push = [&](int i, int j, const Dmy& d, bool separator) {
        Match m;
        m.pattern = Pattern::Date;
        m.i = i;
        m.j = j;
        m.year = d.year;
        m.month = d.month;
        m.day = d.day;
        m.has_separator = separator;
        found.push_back(std::move(m));
    };

    // Without separators: 4 to 8 digits.
    for (int i = 0; i + 3 < n; ++i) {
        for (int j = i + 3; j <= i + 7 && j < n; ++j) {
            const Text token = password.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1));
            if (!std::all_of(token.begin(), token.end(), is_ascii_digit)) continue;
            const std::size_t len = token.size();
            std::optional<Dmy> best;
            int best_distance = 0;
            for (int s = 0; s < kSplitCount[len]; ++s) {
                const auto [k, l] = kSplits[len][static_cast<std::size_t>(s)];
                const auto dmy = map_ints_to_dmy({parse_digits(token.substr(0, static_cast<std::size_t>(k))),
                                                  parse_digits(token.substr(static_cast<std::size_t>(k),
                                                                            static_cast<std::size_t>(l - k))),
                                                  parse_digits(token.substr(static_cast<std::size_t>(l)))});
                if (!dmy) continue;
                // Prefer the reading whose year is closest to the reference year.
                const int distance = std::abs(dmy->year - kReferenceYear);
                if (!best || distance < best_distance) {
                    best = dmy;
                    best_distance = distance;
                }
            }
            if (best) push(i, j, *best, false);
        }
    }

    // With separators: d{1,4} sep d{1,2} sep d{1,4}, both separators equal.
    for (int i = 0; i + 5 < n; ++i) {
        for (int j = i + 5; j <= i + 9 && j < n; ++j) {
            const Text token = password.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1));
            std::size_t p1 = 0;
            while (p1 < token.size() && is_ascii_digit(token[p1])) ++p1;
            if (p1 < 1 || p1 > 4 || p1 >= token.size() || !is_date_separator(token[p1])) continue;
            std::size_t p2 = p1 + 1;
            while (p2 < token.size() && is_ascii_digit(token[p2])) ++p2;
            if (p2 - p1 - 1 < 1 || p2 - p1 - 1 > 2 || p2 >= token.size() || token[p2] != token[p1]) continue;
            std::size_t p3 = p2 + 1;
            while (p3 < token.size() && is_ascii_digit(token[p3])) ++p3;
            if (p3 != token.size() || p3 - p2 - 1 < 1 || p3 - p2 - 1 > 4) continue;
            const auto dmy = map_ints_to_dmy({parse_digits(token.substr(0, p1)),
                                              parse_digits(token.substr(p1 + 1, p2 - p1 - 1)),
                                              parse_digits(token.substr(p2 + 1))});
            if (dmy) push(i, j, *dmy, true);
        }
    }

    // Drop dates inside other dates ("2015_06_04" also holds "15_06_04"...).
    std::vector<Match> kept;
    for (std::size_t a = 0; a < found.size(); ++a) {
        bool inside = false;
        for (std::size_t b = 0; b < found.size() && !inside; ++b) {
            inside = a != b && found[b].i <= found[a].i && found[b].j >= found[a].j;
        }
        if (!inside) kept.push_back(found[a]);
    }
    sort_by_span(kept);
    for (auto& m : kept) out.push_back(std::move(m));
}

}  // namespace

char32_t to_lower(char32_t c) {
    if (c < 128) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;  // Latin-1
    if (c >= 0x100 && c <= 0x17F) {                             // Latin Extended-A
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
    if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

std::u32string to_lower(std::u32string_view text) {
    std::u32string out(text);
    for (char32_t& c : out) c = to_lower(c);
    return out;
}

UserDictionary make_user_dictionary(std::span<const std::string_view> inputs) {
    std::map<std::u32string, std::uint32_t> ranks;
    std::uint32_t rank = 1;
    for (std::string_view input : inputs) {
        ranks[to_lower(decode_utf8(input))] = rank++;
    }
    UserDictionary dict;
    for (auto& [word, r] : ranks) {
        if (!word.empty()) dict.words.emplace_back(word, r);
    }
    return dict;
}

std::vector<Match> omnimatch(std::u32string_view password, const UserDictionary& user) {
    std::vector<Match> matches;
    dictionary_match(password, user, matches);
    reverse_dictionary_match(password, user, matches);
    l33t_match(password, user, matches);
    spatial_match(password, matches);
    repeat_match(password, user, matches);
    sequence_match(password, matches);
    regex_match(password, matches);
    date_match(password, matches);
    sort_by_span(matches);
    return matches;
}

}  // namespace estimator::detail
