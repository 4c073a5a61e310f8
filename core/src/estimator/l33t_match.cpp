// Dictionary words read through l33t substitutions ("p4ssw0rd").
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <unordered_set>

#include "estimator/matchers.h"

namespace estimator::detail {
namespace {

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

}  // namespace

L33tMatcher::L33tMatcher(Text password, const Lowered& lowered, const UserDictionary& user)
    : password_(password), lowered_(lowered), user_(user), subs_(enumerate_l33t_subs(password)) {
    if (subs_.empty() || subs_.front().empty()) return;
    index_ = index_subs(subs_);
    all_.assign(index_.blocks, ~std::uint64_t{0});
    if (subs_.size() % 64 != 0) all_.back() = (std::uint64_t{1} << (subs_.size() % 64)) - 1;
    sets_.assign(longest_word(user) + 2, std::vector<std::uint64_t>(index_.blocks));
    active_ = true;
}

void L33tMatcher::at(int i, std::vector<Match>& out) {
    if (!active_) return;
    found_.clear();
    walk(i, i, 0, dictionary_words().size(), all_, false);
    user_words_at(i);
    std::stable_sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) {
        if (a.match.j != b.match.j) return a.match.j < b.match.j;
        if (a.sub != b.sub) return a.sub < b.sub;
        return a.match.dictionary < b.match.dictionary;
    });
    for (auto& f : found_) out.push_back(std::move(f.match));
}

// The reference keeps a word whose token, lowered on its own, differs from
// it. Where the lower case lines up one to one, that means a substitution
// inside the span.
template <class Word>
bool L33tMatcher::substituted_in_token(int i, int j, bool substituted, Word word) const {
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
void L33tMatcher::record(int i, int j, std::uint8_t dictionary, std::uint32_t rank,
                         const std::vector<std::uint64_t>& set) {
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

void L33tMatcher::walk(int i, int j, std::size_t lo, std::size_t hi, const std::vector<std::uint64_t>& set,
                       bool substituted) {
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
bool L33tMatcher::keep_sigma(std::vector<std::uint64_t>& set, int at, char32_t wanted) const {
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
void L33tMatcher::user_words_at(int i) {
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
}  // namespace estimator::detail
