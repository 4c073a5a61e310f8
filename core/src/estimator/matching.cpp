// The pattern matchers: every substring that looks like something an attacker
// would try before brute force.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <unordered_set>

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

// Narrows [lo, hi), the words sharing the first `depth` characters, to those
// that continue with `c`; false when none does.
bool narrow(std::span<const DictionaryWord> words, std::size_t& lo, std::size_t& hi, std::size_t depth, char32_t c) {
    if (c >= 128) return false;  // the lists are ASCII
    // A word equal to the shared prefix sorts first and cannot continue.
    if (lo < hi && words[lo].length == depth) ++lo;
    const auto key = static_cast<unsigned char>(c);
    auto first = words.begin() + static_cast<std::ptrdiff_t>(lo);
    auto last = words.begin() + static_cast<std::ptrdiff_t>(hi);
    first = std::partition_point(first, last, [&](const DictionaryWord& w) {
        return static_cast<unsigned char>(w.text[depth]) < key;
    });
    last = std::partition_point(first, last, [&](const DictionaryWord& w) {
        return static_cast<unsigned char>(w.text[depth]) == key;
    });
    lo = static_cast<std::size_t>(first - words.begin());
    hi = static_cast<std::size_t>(last - words.begin());
    return lo < hi;
}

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
            const auto depth = static_cast<std::size_t>(j - i);
            if (!narrow(words, lo, hi, depth, lower[static_cast<std::size_t>(j)])) break;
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
// Built letter by letter; a character already taken by an earlier letter gives
// two readings, the old one and one where the new letter takes it over.
std::vector<Sub> enumerate_l33t_subs(Text password) {
    // The (character, letter) pairs present in the password, numbered; a sub is
    // a list of pair numbers in the order they were added.
    std::vector<std::pair<char32_t, char32_t>> pairs;
    std::vector<std::vector<std::uint8_t>> by_letter;
    for (const auto& entry : kL33tTable) {
        std::vector<std::uint8_t> ids;
        for (char32_t c : entry.subs) {
            if (password.find(c) == Text::npos) continue;
            ids.push_back(static_cast<std::uint8_t>(pairs.size()));
            pairs.emplace_back(c, entry.letter);
        }
        if (!ids.empty()) by_letter.push_back(std::move(ids));
    }
    struct Compact {
        std::array<std::uint8_t, kL33tTable.size()> ids;
        std::uint8_t size = 0;
        std::uint32_t mask = 0;  // the set of pairs, for removing duplicates
    };
    std::vector<Compact> subs(1);
    std::vector<Compact> next;
    std::unordered_set<std::uint32_t> seen;
    for (const auto& ids : by_letter) {
        next.clear();
        seen.clear();
        auto add = [&](const Compact& c) {
            if (seen.insert(c.mask).second) next.push_back(c);
        };
        for (std::uint8_t id : ids) {
            const char32_t l33t_chr = pairs[id].first;
            for (const Compact& sub : subs) {
                std::size_t dup = sub.size;
                for (std::size_t k = 0; k < sub.size; ++k) {
                    if (pairs[sub.ids[k]].first == l33t_chr) {
                        dup = k;
                        break;
                    }
                }
                Compact changed = sub;
                if (dup < sub.size) {
                    add(sub);
                    changed.mask &= ~(std::uint32_t{1} << changed.ids[dup]);
                    std::copy(changed.ids.begin() + static_cast<std::ptrdiff_t>(dup) + 1,
                              changed.ids.begin() + changed.size, changed.ids.begin() + static_cast<std::ptrdiff_t>(dup));
                    --changed.size;
                }
                changed.ids[changed.size++] = id;
                changed.mask |= std::uint32_t{1} << id;
                add(changed);
            }
        }
        std::swap(subs, next);
    }
    std::vector<Sub> result;
    result.reserve(subs.size());
    for (const Compact& c : subs) {
        Sub sub;
        for (std::size_t k = 0; k < c.size; ++k) sub.push_back(pairs[c.ids[k]]);
        result.push_back(std::move(sub));
    }
    return result;
}

// The subs as bit sets: for each l33t character, which subs read it as which
// letter, and which leave it as it is.
struct SubIndex {
    std::size_t blocks = 0;
    std::vector<char32_t> keys;
    struct Option {
        char32_t value;  // the letter, or the character itself when left alone
        std::vector<std::uint64_t> subs;
    };
    std::vector<std::vector<Option>> options;  // by key

    int key_of(char32_t c) const {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (keys[k] == c) return static_cast<int>(k);
        }
        return -1;
    }
};

SubIndex index_subs(const std::vector<Sub>& subs) {
    SubIndex index;
    index.blocks = (subs.size() + 63) / 64;
    for (const Sub& sub : subs) {
        for (const auto& pair : sub) {
            if (index.key_of(pair.first) < 0) index.keys.push_back(pair.first);
        }
    }
    index.options.resize(index.keys.size());
    for (std::size_t s = 0; s < subs.size(); ++s) {
        for (std::size_t k = 0; k < index.keys.size(); ++k) {
            char32_t value = index.keys[k];
            for (const auto& pair : subs[s]) {
                if (pair.first == index.keys[k]) value = pair.second;
            }
            auto& opts = index.options[k];
            auto it = std::find_if(opts.begin(), opts.end(), [&](const auto& o) { return o.value == value; });
            if (it == opts.end()) {
                opts.push_back({value, std::vector<std::uint64_t>(index.blocks, 0)});
                it = opts.end() - 1;
            }
            it->subs[s / 64] |= std::uint64_t{1} << (s % 64);
        }
    }
    return index;
}

int first_sub(const std::vector<std::uint64_t>& set) {
    for (std::size_t b = 0; b < set.size(); ++b) {
        if (set[b] != 0) return static_cast<int>(b * 64 + static_cast<std::size_t>(std::countr_zero(set[b])));
    }
    return -1;
}

bool intersect(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
               std::vector<std::uint64_t>& out) {
    bool any = false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        out[k] = a[k] & b[k];
        any = any || out[k] != 0;
    }
    return any;
}

struct L33tFound {
    Match match;
    int sub;  // the first sub that reads the token as this word
};

// Dictionary words readable in the password through one of the subs, with at
// least one substitution. The same as translating the password by each sub
// and matching it, without one dictionary pass per sub: the walk from each
// start branches at l33t characters and keeps the set of subs that agree with
// the letters chosen so far.
void l33t_match(Text password, const UserDictionary& user, std::vector<Match>& out) {
    const std::vector<Sub> subs = enumerate_l33t_subs(password);
    if (subs.empty() || subs.front().empty()) return;
    const SubIndex index = index_subs(subs);
    const auto words = dictionary_words();
    const int n = static_cast<int>(password.size());
    std::vector<L33tFound> found;

    auto record = [&](int i, int j, std::uint8_t dictionary, std::uint32_t rank, const std::vector<std::uint64_t>& set) {
        if (j == i) return;  // "1" for "i" and "4" for "a" are noise
        const int s = first_sub(set);
        Match m;
        m.pattern = Pattern::Dictionary;
        m.i = i;
        m.j = j;
        m.dictionary = dictionary;
        m.rank = rank;
        m.l33t = true;
        const Text token = password.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1));
        for (const auto& pair : subs[static_cast<std::size_t>(s)]) {
            if (token.find(pair.first) != Text::npos) m.sub.push_back(pair);
        }
        found.push_back({std::move(m), s});
    };

    const std::vector<std::uint64_t> all(index.blocks, ~std::uint64_t{0});
    // One bit set per depth, reused across branches.
    std::vector<std::vector<std::uint64_t>> sets(static_cast<std::size_t>(n) + 1,
                                                 std::vector<std::uint64_t>(index.blocks));

    auto walk = [&](auto& self, int i, int j, std::size_t lo, std::size_t hi, const std::vector<std::uint64_t>& set,
                    bool substituted) -> void {
        if (j >= n) return;
        const char32_t c = password[static_cast<std::size_t>(j)];
        const int key = index.key_of(c);
        const auto depth = static_cast<std::size_t>(j - i);
        auto step = [&](char32_t value, const std::vector<std::uint64_t>& next_set, bool next_substituted) {
            std::size_t l = lo;
            std::size_t h = hi;
            if (!narrow(words, l, h, depth, to_lower(value))) return;
            if (next_substituted && words[l].length == depth + 1) {
                record(i, j, words[l].dictionary, words[l].rank, next_set);
            }
            self(self, i, j + 1, l, h, next_set, next_substituted);
        };
        if (key < 0) {
            step(c, set, substituted);
            return;
        }
        auto& next = sets[static_cast<std::size_t>(j) + 1];
        for (const auto& option : index.options[static_cast<std::size_t>(key)]) {
            if (!intersect(set, option.subs, next)) continue;
            step(option.value, next, substituted || option.value != c);
        }
    };
    for (int i = 0; i < n; ++i) walk(walk, i, i, 0, words.size(), all, false);

    // The user's words, checked position by position against the subs.
    std::vector<std::uint64_t> set(index.blocks);
    for (int i = 0; i < n; ++i) {
        for (const auto& entry : user.words) {
            const std::u32string& word = entry.first;
            if (word.empty() || static_cast<std::size_t>(i) + word.size() > password.size()) continue;
            set = all;
            bool ok = true;
            bool substituted = false;
            for (std::size_t p = 0; p < word.size() && ok; ++p) {
                const char32_t c = password[static_cast<std::size_t>(i) + p];
                const int key = index.key_of(c);
                if (key < 0) {
                    ok = to_lower(c) == word[p];
                    continue;
                }
                const auto& opts = index.options[static_cast<std::size_t>(key)];
                auto it = std::find_if(opts.begin(), opts.end(), [&](const auto& o) { return to_lower(o.value) == word[p]; });
                ok = it != opts.end() && intersect(set, it->subs, set);
                substituted = substituted || (ok && it->value != c);
            }
            if (ok && substituted) record(i, i + static_cast<int>(word.size()) - 1, kUserInputs, entry.second, set);
        }
    }

    // The order of translating by each sub in turn: by span, then by the first
    // sub that finds the word, then by dictionary.
    std::stable_sort(found.begin(), found.end(), [](const L33tFound& a, const L33tFound& b) {
        if (a.match.i != b.match.i) return a.match.i < b.match.i;
        if (a.match.j != b.match.j) return a.match.j < b.match.j;
        if (a.sub != b.sub) return a.sub < b.sub;
        return a.match.dictionary < b.match.dictionary;
    });
    for (auto& f : found) out.push_back(std::move(f.match));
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
