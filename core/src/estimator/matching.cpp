// The pattern matchers: every substring that looks like something an attacker
// would try before brute force.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <unordered_set>

#include "estimator/internal.h"
#include "utf8.h"

namespace estimator::detail {
namespace {

using Text = std::u32string_view;

// The password lowered as the reference lowers it for its dictionaries: whole,
// forwards and reversed, each cut to the password's length. A character that
// lowers to two (U+0130) shifts what follows, and the reference still reads
// its words at the same positions, against the original token.
struct Lowered {
    std::u32string forward;
    std::u32string reversed;
    // Positions no longer line up one to one, or a capital sigma lowers by
    // what surrounds it.
    bool irregular = false;
    // (position in forward, position in the password) of each capital sigma.
    std::vector<std::pair<int, int>> sigmas;
};

Lowered lower_password(Text password) {
    Lowered l;
    l.forward = to_lower(password);
    l.irregular = l.forward.size() != password.size();
    if (password.find(kCapitalSigma) != Text::npos) {
        l.irregular = true;
        int at = 0;
        for (std::size_t k = 0; k < password.size(); ++k) {
            if (password[k] == kCapitalSigma) l.sigmas.emplace_back(at, static_cast<int>(k));
            at += password[k] == kCapitalSigma ? 1 : static_cast<int>(to_lower(password.substr(k, 1)).size());
        }
    }
    l.forward.resize(password.size());
    if (l.irregular) {
        l.reversed = to_lower(std::u32string(password.rbegin(), password.rend()));
        l.reversed.resize(password.size());
    } else {
        l.reversed.assign(l.forward.rbegin(), l.forward.rend());
    }
    return l;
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
    first = std::partition_point(
        first, last, [&](const DictionaryWord& w) { return static_cast<unsigned char>(w.text[depth]) < key; });
    last = std::partition_point(
        first, last, [&](const DictionaryWord& w) { return static_cast<unsigned char>(w.text[depth]) == key; });
    lo = static_cast<std::size_t>(first - words.begin());
    hi = static_cast<std::size_t>(last - words.begin());
    return lo < hi;
}

// The dictionary words spelt, lowercased, from `at` on: forwards, or backwards
// (words spelt backwards, which end at `at`). By growing length, the built-in
// lists before the user's words for the same span.
void dictionary_at(const Lowered& lowered, int at, bool backwards, const UserDictionary& user,
                   std::vector<Match>& out) {
    const auto words = dictionary_words();
    const Text letters = backwards
                             ? Text(lowered.reversed).substr(lowered.reversed.size() - 1 - static_cast<std::size_t>(at))
                             : Text(lowered.forward).substr(static_cast<std::size_t>(at));
    const int room = static_cast<int>(letters.size());
    auto letter = [&](int depth) { return letters[static_cast<std::size_t>(depth)]; };
    auto add = [&](int length, std::uint8_t dictionary, std::uint32_t rank) {
        Match& m = out.emplace_back();
        m.pattern = Pattern::Dictionary;
        m.i = backwards ? at - length + 1 : at;
        m.j = backwards ? at : at + length - 1;
        m.dictionary = dictionary;
        m.rank = rank;
        m.reversed = backwards;
    };
    const std::size_t first = out.size();
    std::size_t lo = 0;
    std::size_t hi = words.size();
    for (int depth = 0; depth < room; ++depth) {
        if (!narrow(words, lo, hi, static_cast<std::size_t>(depth), letter(depth))) break;
        if (words[lo].length == depth + 1) add(depth + 1, words[lo].dictionary, words[lo].rank);
    }
    for (const auto& [word, rank] : user.words) {
        const int length = static_cast<int>(word.size());
        if (length == 0 || length > room) continue;
        int depth = 0;
        while (depth < length && word[static_cast<std::size_t>(depth)] == letter(depth)) ++depth;
        if (depth == length) add(length, kUserInputs, rank);
    }
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                     [](const Match& x, const Match& y) { return x.length() < y.length(); });
}

std::size_t longest_word(const UserDictionary& user) {
    static const std::size_t built_in = [] {
        std::size_t longest = 0;
        for (const auto& w : dictionary_words()) longest = std::max<std::size_t>(longest, w.length);
        return longest;
    }();
    std::size_t longest = built_in;
    for (const auto& entry : user.words) longest = std::max(longest, entry.first.size());
    return longest;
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
                              changed.ids.begin() + changed.size,
                              changed.ids.begin() + static_cast<std::ptrdiff_t>(dup));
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
// and matching it, without one dictionary pass per sub: the walk from a start
// branches at l33t characters and keeps the set of subs that agree with the
// letters chosen so far. The subs come from the l33t characters of the whole
// password, whichever start is walked. No lower case is a l33t character and
// l33t characters lower to themselves, so the walk reads the lowered password.
class L33tMatcher {
public:
    L33tMatcher(Text password, const Lowered& lowered, const UserDictionary& user)
        : password_(password), lowered_(lowered), user_(user), subs_(enumerate_l33t_subs(password)) {
        if (subs_.empty() || subs_.front().empty()) return;
        index_ = index_subs(subs_);
        all_.assign(index_.blocks, ~std::uint64_t{0});
        if (subs_.size() % 64 != 0) all_.back() = (std::uint64_t{1} << (subs_.size() % 64)) - 1;
        sets_.assign(longest_word(user) + 2, std::vector<std::uint64_t>(index_.blocks));
        active_ = true;
    }

    // The l33t words starting at i, in the order of translating by each sub in
    // turn: by end, then by the first sub that finds the word, then by dictionary.
    void at(int i, std::vector<Match>& out) {
        if (!active_) return;
        found_.clear();
        walk(i, i, 0, dictionary_words().size(), all_, false);
        user_words_at(i);
        std::stable_sort(found_.begin(), found_.end(), [](const L33tFound& a, const L33tFound& b) {
            if (a.match.j != b.match.j) return a.match.j < b.match.j;
            if (a.sub != b.sub) return a.sub < b.sub;
            return a.match.dictionary < b.match.dictionary;
        });
        for (auto& f : found_) out.push_back(std::move(f.match));
    }

private:
    // The reference keeps a word whose token, lowered on its own, differs from
    // it. Where the lower case lines up one to one, that means a substitution
    // inside the span.
    template <class Word>
    bool substituted_in_token(int i, int j, bool substituted, Word word) const {
        if (!lowered_.irregular) return substituted;
        const std::u32string token =
            to_lower(password_.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1)));
        return !std::equal(token.begin(), token.end(), word.begin(), word.end(),
                           [](char32_t a, auto b) { return a == static_cast<char32_t>(b); });
    }

    // One match per sub that reads the word; the subs of a set agree on every
    // l33t character of the span read, so they make the same match unless the
    // token reaches past it (after a character that lowers to two), where each
    // other reading of the token's l33t characters makes a match of its own.
    void record(int i, int j, std::uint8_t dictionary, std::uint32_t rank, const std::vector<std::uint64_t>& set) {
        if (j == i) return;  // "1" for "i" and "4" for "a" are noise
        const Text token = password_.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1));
        std::vector<Sub> made;
        for (std::size_t b = 0; b < set.size(); ++b) {
            for (std::uint64_t bits = set[b]; bits != 0; bits &= bits - 1) {
                const auto s = static_cast<int>(b * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
                Sub sub;
                for (const auto& pair : subs_[static_cast<std::size_t>(s)]) {
                    if (token.find(pair.first) != Text::npos) sub.push_back(pair);
                }
                if (lowered_.irregular) {
                    Sub sorted = sub;
                    std::sort(sorted.begin(), sorted.end());
                    if (std::find(made.begin(), made.end(), sorted) != made.end()) continue;
                    made.push_back(std::move(sorted));
                }
                Match m;
                m.pattern = Pattern::Dictionary;
                m.i = i;
                m.j = j;
                m.dictionary = dictionary;
                m.rank = rank;
                m.l33t = true;
                m.sub = std::move(sub);
                found_.push_back({std::move(m), s});
                if (!lowered_.irregular) return;
            }
        }
    }

    void walk(int i, int j, std::size_t lo, std::size_t hi, const std::vector<std::uint64_t>& set, bool substituted) {
        if (j >= static_cast<int>(lowered_.forward.size())) return;
        const auto words = dictionary_words();
        const char32_t c = lowered_.forward[static_cast<std::size_t>(j)];
        const int key = index_.key_of(c);
        const auto depth = static_cast<std::size_t>(j - i);
        auto step = [&](char32_t value, const std::vector<std::uint64_t>& next_set, bool next_substituted) {
            std::size_t l = lo;
            std::size_t h = hi;
            if (!narrow(words, l, h, depth, value)) return;
            if (words[l].length == depth + 1 &&
                substituted_in_token(i, j, next_substituted, std::string_view(words[l].text, words[l].length))) {
                record(i, j, words[l].dictionary, words[l].rank, next_set);
            }
            walk(i, j + 1, l, h, next_set, next_substituted);
        };
        if (key < 0) {
            step(c, set, substituted);
            return;
        }
        // One bit set per depth, reused across branches; a walk is never
        // longer than the longest word.
        auto& next = sets_[depth + 1];
        for (const auto& option : index_.options[static_cast<std::size_t>(key)]) {
            if (!intersect(set, option.subs, next)) continue;
            step(option.value, next, substituted || option.value != c);
        }
    }

    // Keeps in `set` the subs under which the capital sigma at password[at]
    // lowers to `wanted`: a l33t character read as a letter is cased, and may
    // make it final or not.
    bool keep_sigma(std::vector<std::uint64_t>& set, int at, char32_t wanted) const {
        for (std::size_t b = 0; b < set.size(); ++b) {
            for (std::uint64_t bits = set[b]; bits != 0; bits &= bits - 1) {
                const std::uint64_t bit = bits & (~bits + 1);
                const Sub& sub = subs_[b * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
                const bool final = final_sigma(password_, static_cast<std::size_t>(at), [&](std::size_t k) {
                    const char32_t c = password_[k];
                    return std::any_of(sub.begin(), sub.end(), [&](const auto& pair) { return pair.first == c; }) ||
                           is_cased(c);
                });
                if ((final ? kFinalSigma : kSmallSigma) != wanted) set[b] &= ~bit;
            }
        }
        return std::any_of(set.begin(), set.end(), [](std::uint64_t bits) { return bits != 0; });
    }

    // The user's words, checked position by position against the subs.
    void user_words_at(int i) {
        std::vector<std::uint64_t> set(index_.blocks);
        const Text lowered = lowered_.forward;
        for (const auto& entry : user_.words) {
            const std::u32string& word = entry.first;
            if (word.empty() || static_cast<std::size_t>(i) + word.size() > lowered.size()) continue;
            set = all_;
            bool ok = true;
            bool substituted = false;
            for (std::size_t p = 0; p < word.size() && ok; ++p) {
                const std::size_t q = static_cast<std::size_t>(i) + p;
                const char32_t c = lowered[q];
                const int key = index_.key_of(c);
                if (key < 0) {
                    const auto sigma = std::find_if(lowered_.sigmas.begin(), lowered_.sigmas.end(),
                                                    [&](const auto& at) { return at.first == static_cast<int>(q); });
                    ok = sigma == lowered_.sigmas.end() ? c == word[p] : keep_sigma(set, sigma->second, word[p]);
                    continue;
                }
                const auto& opts = index_.options[static_cast<std::size_t>(key)];
                auto it = std::find_if(opts.begin(), opts.end(), [&](const auto& o) { return o.value == word[p]; });
                ok = it != opts.end() && intersect(set, it->subs, set);
                substituted = substituted || (ok && it->value != c);
            }
            const int j = i + static_cast<int>(word.size()) - 1;
            if (ok && substituted_in_token(i, j, substituted, std::u32string_view(word))) {
                record(i, j, kUserInputs, entry.second, set);
            }
        }
    }

    Text password_;
    const Lowered& lowered_;
    const UserDictionary& user_;
    std::vector<Sub> subs_;
    SubIndex index_;
    bool active_ = false;
    std::vector<std::uint64_t> all_;
    std::vector<std::vector<std::uint64_t>> sets_;
    std::vector<L33tFound> found_;
};

// ------------------------------------------------------------------ spatial

// The characters typed with shift on a qwerty or dvorak keyboard.
constexpr std::array<bool, 128> kShifted = [] {
    std::array<bool, 128> shifted{};
    for (char c : std::string_view("~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?")) {
        shifted[static_cast<unsigned char>(c)] = true;
    }
    return shifted;
}();

int position_in_cell(const char* cell, char32_t c) {
    if (cell == nullptr || c >= 128) return -1;
    for (int k = 0; cell[k] != '\0'; ++k) {
        if (static_cast<unsigned char>(cell[k]) == c) return k;
    }
    return -1;
}

// What the whole-text matchers find, kept small until the search reaches the
// start: on a long text, most of these start where no sequence does.
struct Walk {  // keyboard walk, one list per layout
    int i, j, turns, shifted_count;
};
struct Repeat {
    int i, j, base_length;
};
struct Run {  // sequence
    int i, j;
    bool ascending;
    std::uint8_t kind;
};
struct Year {
    int i, year;
};

void spatial_match_graph(Text password, const Graph& graph, std::vector<Walk>& out) {
    const int n = static_cast<int>(password.size());
    int i = 0;
    while (i < n - 1) {
        int j = i + 1;
        int last_direction = -1;
        int turns = 0;
        const char32_t first = password[static_cast<std::size_t>(i)];
        int shifted_count = graph.is_keyboard && first < 128 && kShifted[first] ? 1 : 0;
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
            if (j - i > 2) out.push_back({i, j - 1, turns, shifted_count});
            i = j;
            break;
        }
    }
}

// ------------------------------------------------------------------- repeat

bool same_block(Text s, std::size_t a, std::size_t b, std::size_t len) { return s.substr(a, len) == s.substr(b, len); }

// Number of consecutive copies of s[start, start+len) from `start` on.
std::size_t copies(Text s, std::size_t start, std::size_t len) {
    std::size_t k = 1;
    while (start + (k + 1) * len <= s.size() && same_block(s, start, start + k * len, len)) ++k;
    return k;
}

// z[i]: length of the longest common prefix of s and s[i..]; z[0] is 0.
void z_function(std::u32string_view s, std::vector<int>& z) {
    const int n = static_cast<int>(s.size());
    z.assign(static_cast<std::size_t>(n), 0);
    for (int i = 1, l = 0, r = 0; i < n; ++i) {
        int& zi = z[static_cast<std::size_t>(i)];
        if (i < r) zi = std::min(r - i, z[static_cast<std::size_t>(i - l)]);
        while (i + zi < n && s[static_cast<std::size_t>(zi)] == s[static_cast<std::size_t>(i + zi)]) ++zi;
        if (i + zi > r) {
            l = i;
            r = i + zi;
        }
    }
}

// Squares of one block length whose starts form an interval.
struct SquareFamily {
    int length;
    int first;
    int last;
};

// Never a decoded code point.
constexpr char32_t kSeparator = 0xFFFFFFFF;

// Buffers shared by every step of the recursion: a step fills them only after
// its halves are done.
struct SquareScratch {
    std::u32string text;
    std::vector<int> z_ru, z_v_u, z_ru_rv, z_v;
    std::vector<SquareFamily> first_inside, first_across, families;
    std::vector<int> next;
};

// Sets out[offset + x], for every x of a family, to the block length of the
// first family in `families` that holds x, unless `better` keeps the old value.
template <class Better>
void paint(std::span<const SquareFamily> families, int offset, int size, std::vector<int>& next, std::vector<int>& out,
           Better better) {
    next.resize(static_cast<std::size_t>(size) + 1);
    for (int x = 0; x <= size; ++x) next[static_cast<std::size_t>(x)] = x;  // the first unpainted position from x on
    auto find = [&](int x) {
        while (next[static_cast<std::size_t>(x)] != x) {
            next[static_cast<std::size_t>(x)] = next[static_cast<std::size_t>(next[static_cast<std::size_t>(x)])];
            x = next[static_cast<std::size_t>(x)];
        }
        return x;
    };
    for (const SquareFamily& f : families) {
        for (int x = find(f.first); x <= f.last; x = find(x + 1)) {
            int& value = out[static_cast<std::size_t>(offset + x)];
            if (value == 0 || better(f.length, value)) value = f.length;
            next[static_cast<std::size_t>(x)] = x + 1;
        }
    }
}

// Main and Lorentz: the squares inside each half, found recursively, and those
// across the middle, found for each block length from the common extensions
// around the middle. O(n log n) for a text of n characters.
void squares_across(Text s, int offset, Squares& out, SquareScratch& scratch) {
    const int n = static_cast<int>(s.size());
    if (n < 2) return;
    const int nu = n / 2;
    const int nv = n - nu;
    const Text u = s.substr(0, static_cast<std::size_t>(nu));
    const Text v = s.substr(static_cast<std::size_t>(nu));
    squares_across(u, offset, out, scratch);
    squares_across(v, offset + nu, out, scratch);

    std::u32string& joined = scratch.text;
    joined.assign(u.rbegin(), u.rend());
    z_function(joined, scratch.z_ru);
    joined.push_back(kSeparator);
    joined.append(v.rbegin(), v.rend());
    z_function(joined, scratch.z_ru_rv);
    joined.assign(v);
    z_function(joined, scratch.z_v);
    joined.push_back(kSeparator);
    joined.append(u);
    z_function(joined, scratch.z_v_u);
    const auto& z_ru = scratch.z_ru;
    const auto& z_v_u = scratch.z_v_u;
    const auto& z_ru_rv = scratch.z_ru_rv;
    const auto& z_v = scratch.z_v;

    // The first block inside u: s[nu-l] faces s[nu]; t characters of the block
    // lie before that pair, and the square starts at nu-l-t.
    auto& inside = scratch.first_inside;
    inside.clear();
    for (int l = 1; l <= nu; ++l) {
        const int before = l < nu ? z_ru[static_cast<std::size_t>(l)] : 0;   // common suffix of s[..nu-l) and s[..nu)
        const int after = z_v_u[static_cast<std::size_t>(nv + 1 + nu - l)];  // common prefix of s[nu-l..nu) and v
        const int lo = std::max(0, l - after);
        const int hi = std::min(l - 1, before);
        if (lo <= hi) inside.push_back({l, nu - l - hi, nu - l - lo});
    }
    // The first block across the middle: s[nu-1] faces s[nu-1+l]; t characters
    // of the block lie before that pair, and the square starts at nu-1-t.
    auto& across = scratch.first_across;
    across.clear();
    for (int l = 2; l <= nv; ++l) {
        const int before = z_ru_rv[static_cast<std::size_t>(nu + 1 + nv - l)];  // common suffix, the pair included
        const int after = l < nv ? z_v[static_cast<std::size_t>(l)] : 0;        // common prefix of v and v[l..]
        const int lo = std::max(0, l - 1 - after);
        const int hi = std::min(l - 2, before - 1);
        if (lo <= hi) across.push_back({l, nu - 1 - hi, nu - 1 - lo});
    }
    auto& families = scratch.families;
    families.clear();
    std::merge(inside.begin(), inside.end(), across.begin(), across.end(), std::back_inserter(families),
               [](const SquareFamily& a, const SquareFamily& b) { return a.length < b.length; });
    if (families.empty()) return;
    paint(families, offset, n, scratch.next, out.shortest, std::less<int>());
    std::reverse(families.begin(), families.end());
    paint(families, offset, n, scratch.next, out.longest, std::greater<int>());
}

}  // namespace

SquareScan::SquareScan(std::u32string_view text, std::size_t budget) : text_(text), budget_(budget) {
    for (std::size_t p = 0; p < text.size(); ++p) {
        auto& list = positions_[text[p]];
        rank_.push_back(static_cast<int>(list.size()));
        list.push_back(static_cast<int>(p));
    }
}

std::pair<int, int> SquareScan::at(std::size_t s) {
    if (all_) return {all_->shortest[s], all_->longest[s]};
    if (line_end_ <= s) {
        line_end_ = text_.find(U'\n', s);
        if (line_end_ == std::u32string_view::npos) line_end_ = text_.size();
    }
    const auto max_length = static_cast<int>((line_end_ - s) / 2);
    // Block lengths where the character at s comes again, the only ones a
    // square can have.
    const std::vector<int>& same = positions_.at(text_[s]);
    const auto first = same.begin() + rank_[s] + 1;
    const auto last = std::upper_bound(first, same.end(), static_cast<int>(s) + max_length);
    auto square = [&](int length) {
        int k = 0;
        const auto at = [&](int offset) { return text_[s + static_cast<std::size_t>(offset)]; };
        while (k < length && at(k) == at(length + k)) ++k;
        work_ += static_cast<std::size_t>(k) + 1;
        return k == length;
    };
    int shortest = 0;
    for (auto q = first; q != last && shortest == 0; ++q) {
        if (square(*q - static_cast<int>(s))) shortest = *q - static_cast<int>(s);
    }
    int longest = shortest;
    for (auto q = last; shortest != 0 && q != first && *(q - 1) - static_cast<int>(s) > shortest; --q) {
        if (square(*(q - 1) - static_cast<int>(s))) {
            longest = *(q - 1) - static_cast<int>(s);
            break;
        }
    }
    if (work_ > budget_) all_ = find_squares(text_);
    return {shortest, longest};
}

namespace {

void repeat_match(Text password, std::vector<Repeat>& out) {
    const std::size_t n = password.size();
    // Direct checks while they cost under about 64 comparisons a character.
    SquareScan squares(password, 64 * n + 256);
    std::size_t last_index = 0;
    while (last_index < n) {
        // The leftmost start of a block followed by at least one copy of itself.
        std::size_t start = last_index;
        std::pair<int, int> found;
        while (start < n && (found = squares.at(start)).first == 0) ++start;
        if (start == n) break;
        const auto shortest = static_cast<std::size_t>(found.first);
        const auto longest = static_cast<std::size_t>(found.second);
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
        out.push_back({static_cast<int>(start), static_cast<int>(start + length - 1), static_cast<int>(base_length)});
        last_index = start + length;
    }
}

// ----------------------------------------------------------------- sequence

constexpr int kMaxSequenceDelta = 5;

void sequence_match(Text password, std::vector<Run>& out) {
    const int n = static_cast<int>(password.size());
    if (n <= 1) return;
    auto update = [&](int i, int j, long delta) {
        if (!(j - i > 1 || std::labs(delta) == 1)) return;
        if (!(std::labs(delta) > 0 && std::labs(delta) <= kMaxSequenceDelta)) return;
        const Text token = password.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1));
        auto all = [&](auto pred) { return std::all_of(token.begin(), token.end(), pred); };
        std::uint8_t kind = 3;
        if (all([](char32_t c) { return c >= U'a' && c <= U'z'; })) {
            kind = 0;
        } else if (all([](char32_t c) { return c >= U'A' && c <= U'Z'; })) {
            kind = 1;
        } else if (all(is_digit)) {
            kind = 2;
        }
        out.push_back({i, j, delta > 0, kind});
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

// Years 1900-2019, as whole non-overlapping tokens from left to right: "19",
// "200" or "201" in ASCII, then decimal digits of any script.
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
        out.push_back({static_cast<int>(p), digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3)});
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

// What int() makes of decimal digits, whatever their script.
int parse_digits(Text digits) {
    int v = 0;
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

// The longest date, "1991/11/11", spans this many characters.
constexpr int kLongestDate = 10;

// Every date starting at i, before the dates inside others are dropped:
// without separators, then with, each by growing end.
void raw_dates_at(Text password, int i, std::vector<Match>& found) {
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
    static constexpr std::array<int, 9> kSplitCount = {0, 0, 0, 0, 2, 2, 3, 4, 2};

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
    if (i + 3 < n) {
        for (int j = i + 3; j <= i + 7 && j < n; ++j) {
            const Text token = password.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1));
            if (!std::all_of(token.begin(), token.end(), is_digit)) continue;
            const std::size_t len = token.size();
            std::optional<Dmy> best;
            int best_distance = 0;
            for (int s = 0; s < kSplitCount[len]; ++s) {
                const auto [k, l] = kSplits[len][static_cast<std::size_t>(s)];
                const auto dmy = map_ints_to_dmy(
                    {parse_digits(token.substr(0, static_cast<std::size_t>(k))),
                     parse_digits(token.substr(static_cast<std::size_t>(k), static_cast<std::size_t>(l - k))),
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
    if (i + 5 < n) {
        for (int j = i + 5; j <= i + kLongestDate - 1 && j < n; ++j) {
            const Text token = password.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i + 1));
            std::size_t p1 = 0;
            while (p1 < token.size() && is_digit(token[p1])) ++p1;
            if (p1 < 1 || p1 > 4 || p1 >= token.size() || !is_date_separator(token[p1])) continue;
            std::size_t p2 = p1 + 1;
            while (p2 < token.size() && is_digit(token[p2])) ++p2;
            if (p2 - p1 - 1 < 1 || p2 - p1 - 1 > 2 || p2 >= token.size() || token[p2] != token[p1]) continue;
            std::size_t p3 = p2 + 1;
            while (p3 < token.size() && is_digit(token[p3])) ++p3;
            if (p3 != token.size() || p3 - p2 - 1 < 1 || p3 - p2 - 1 > 4) continue;
            const auto dmy =
                map_ints_to_dmy({parse_digits(token.substr(0, p1)), parse_digits(token.substr(p1 + 1, p2 - p1 - 1)),
                                 parse_digits(token.substr(p2 + 1))});
            if (dmy) push(i, j, *dmy, true);
        }
    }
}

}  // namespace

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

Squares find_squares(std::u32string_view text) {
    const std::size_t n = text.size();
    Squares squares;
    squares.shortest.assign(n, 0);
    squares.longest.assign(n, 0);
    SquareScratch scratch;
    for (std::size_t line = 0; line < n;) {
        std::size_t end = text.find(U'\n', line);
        if (end == std::u32string_view::npos) end = n;
        squares_across(text.substr(line, end - line), static_cast<int>(line), squares, scratch);
        line = end + 1;
    }
    return squares;
}

namespace {

// Position of a matcher in the reference order, which settles ties between
// equal spans.
int matcher_rank(const Match& m) {
    if (m.pattern == Pattern::Dictionary) return m.reversed ? 1 : m.l33t ? 2 : 0;
    return 2 + static_cast<int>(m.pattern);
}

}  // namespace

struct Matcher::State {
    State(Text pw, const UserDictionary& u)
        : password(pw),
          user(u),
          longest(longest_word(u)),
          lowered(lower_password(pw)),
          l33t(pw, lowered, u),
          pending(std::max<std::size_t>(longest, kLongestDate)),
          started(pw.size(), 0) {}

    // Every date starting at i, kept for the starts that may still hold a
    // date around a later one.
    const std::vector<Match>& dates_from(int i) {
        auto& slot = raw_dates[static_cast<std::size_t>(i) % raw_dates.size()];
        if (slot.first != i) {
            slot.first = i;
            slot.second.clear();
            raw_dates_at(password, i, slot.second);
        }
        return slot.second;
    }

    // Dates starting at i that lie inside no other date ("2015_06_04" also
    // holds "15_06_04").
    void dates_at(int i, std::vector<Match>& out) {
        for (const Match& d : dates_from(i)) {
            bool inside = false;
            for (int start = std::max(0, d.j - kLongestDate + 1); start <= i && !inside; ++start) {
                for (const Match& other : dates_from(start)) {
                    if (other.j >= d.j && (other.i != d.i || other.j != d.j)) inside = true;
                }
            }
            if (!inside) out.push_back(d);
        }
    }

    Text password;
    const UserDictionary& user;
    std::size_t longest;  // longest dictionary word
    Lowered lowered;
    L33tMatcher l33t;
    // The whole-text matchers' matches, each list by last character, one per
    // end, with the next one to take.
    std::vector<std::pair<std::vector<Walk>, std::size_t>> walks;  // by layout
    std::pair<std::vector<Repeat>, std::size_t> repeats;
    std::pair<std::vector<Run>, std::size_t> runs;
    std::pair<std::vector<Year>, std::size_t> years;
    // Matches from start_at, by last character modulo the slot count: they end
    // less than a slot count after their start, and no start lies after k.
    std::vector<std::vector<Match>> pending;
    std::vector<char> started;
    int last_started = -1;
    std::array<std::pair<int, std::vector<Match>>, kLongestDate> raw_dates{};
};

Matcher::Matcher(std::u32string_view password, const UserDictionary& user)
    : state_(std::make_unique<State>(password, user)) {
    State& st = *state_;
    for (const Graph& graph : graphs()) spatial_match_graph(password, graph, st.walks.emplace_back().first);
    repeat_match(password, st.repeats.first);
    sequence_match(password, st.runs.first);
    regex_match(password, st.years.first);
    for (auto& slot : st.raw_dates) slot.first = -1;
}

Matcher::~Matcher() = default;

void Matcher::start_at(int i) {
    State& st = *state_;
    st.started[static_cast<std::size_t>(i)] = 1;
    st.last_started = i;
    std::vector<Match> found;
    dictionary_at(st.lowered, i, false, st.user, found);
    st.l33t.at(i, found);
    st.dates_at(i, found);
    for (auto& m : found) st.pending[static_cast<std::size_t>(m.j) % st.pending.size()].push_back(std::move(m));
}

std::vector<Match> Matcher::take_ending_at(int k) {
    State& st = *state_;
    std::vector<Match> out;
    // The whole-text matches ending at k, in the matchers' order, those from a
    // start the search reaches made into matches.
    auto take = [&](auto& list, auto end_of, auto make) {
        auto& [found, next] = list;
        if (next == found.size() || end_of(found[next]) != k) return;
        const auto& f = found[next++];
        if (!st.started[static_cast<std::size_t>(f.i)]) return;
        Match& m = out.emplace_back();
        m.i = f.i;
        m.j = k;
        make(f, m);
    };
    for (std::size_t g = 0; g < st.walks.size(); ++g) {
        take(
            st.walks[g], [](const Walk& w) { return w.j; },
            [&](const Walk& w, Match& m) {
                m.pattern = Pattern::Spatial;
                m.graph = static_cast<std::uint8_t>(g);
                m.turns = w.turns;
                m.shifted_count = w.shifted_count;
            });
    }
    take(
        st.repeats, [](const Repeat& r) { return r.j; },
        [](const Repeat& r, Match& m) {
            // The base is scored only when the search looks at the match.
            m.pattern = Pattern::Repeat;
            m.base_length = r.base_length;
            m.repeat_count = static_cast<double>(m.length()) / static_cast<double>(r.base_length);
        });
    take(
        st.runs, [](const Run& r) { return r.j; },
        [](const Run& r, Match& m) {
            m.pattern = Pattern::Sequence;
            m.ascending = r.ascending;
            m.sequence_kind = r.kind;
        });
    take(
        st.years, [](const Year& y) { return y.i + 3; },
        [](const Year& y, Match& m) {
            m.pattern = Pattern::Regex;
            m.year = y.year;
        });
    auto& slot = st.pending[static_cast<std::size_t>(k) % st.pending.size()];
    for (auto& m : slot) out.push_back(std::move(m));
    slot.clear();
    // Words spelt backwards, read from k down, when a start lies within reach.
    if (st.last_started >= 0 && static_cast<std::size_t>(k - st.last_started) < st.longest) {
        std::vector<Match> found;
        dictionary_at(st.lowered, k, true, st.user, found);
        for (auto& m : found) {
            if (st.started[static_cast<std::size_t>(m.i)]) out.push_back(std::move(m));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Match& a, const Match& b) {
        return a.i != b.i ? a.i < b.i : matcher_rank(a) < matcher_rank(b);
    });
    return out;
}

}  // namespace estimator::detail
