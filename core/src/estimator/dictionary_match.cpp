// Dictionary words, spelt forwards or backwards, in the lowered password.
#include <algorithm>
#include <cstddef>

#include "estimator/matchers.h"

namespace estimator::detail {

// Lowers the password for matching. It is irregular when lowering changes the length or a capital
// sigma appears; then the reversed text is lowered separately instead of mirroring forward, since
// a sigma's form depends on its neighbours.
Lowered lower_password(Text password) {
    Lowered l;
    l.forward = to_lower(password);
    l.irregular = l.forward.size() != password.size();
    if (password.find(kCapitalSigma) != Text::npos) {
        l.irregular = true;
        int at = 0;
        for (std::size_t k = 0; k < password.size(); ++k) {
            // Records each capital sigma's position in the lowered text, counting what each
            // earlier code point lowers to, next to its position in the password.
            if (password[k] == kCapitalSigma) l.sigmas.emplace_back(at, static_cast<int>(k));
            at += password[k] == kCapitalSigma ? 1 : static_cast<int>(to_lower(password.substr(k, 1)).size());
        }
    }
    // Cut to the password's length, so both strings have one entry per password position.
    l.forward.resize(password.size());
    if (l.irregular) {
        l.reversed = to_lower(std::u32string(password.rbegin(), password.rend()));
        l.reversed.resize(password.size());
    } else {
        l.reversed.assign(l.forward.rbegin(), l.forward.rend());
    }
    return l;
}

// Narrows [lo, hi) of the byte-sorted list, whose words share their first depth bytes, to the
// words whose byte at depth is c; false when none remain.
bool narrow(std::span<const DictionaryWord> words, std::size_t& lo, std::size_t& hi, std::size_t depth, char32_t c) {
    if (c >= 128) return false;  // the lists are ASCII
    // A word equal to the shared prefix sorts first and cannot continue.
    if (lo < hi && words[lo].length == depth) ++lo;
    const auto key = static_cast<unsigned char>(c);
    auto first = words.begin() + static_cast<std::ptrdiff_t>(lo);
    auto last = words.begin() + static_cast<std::ptrdiff_t>(hi);
    // Two binary searches: the first word whose byte is not below the key, then the end of those
    // equal to it.
    first = std::partition_point(
        first, last, [&](const DictionaryWord& w) { return static_cast<unsigned char>(w.text[depth]) < key; });
    last = std::partition_point(
        first, last, [&](const DictionaryWord& w) { return static_cast<unsigned char>(w.text[depth]) == key; });
    lo = static_cast<std::size_t>(first - words.begin());
    hi = static_cast<std::size_t>(last - words.begin());
    return lo < hi;
}

void dictionary_at(const Lowered& lowered, int at, bool backwards, const UserDictionary& user,
                   std::vector<Match>& out) {
    const auto words = dictionary_words();
    // Reversed index size - 1 - at holds password position at, e.g. size 5 and at 3 give index 1,
    // so letters run from at back toward 0.
    const Text letters = backwards
                             ? Text(lowered.reversed).substr(lowered.reversed.size() - 1 - static_cast<std::size_t>(at))
                             : Text(lowered.forward).substr(static_cast<std::size_t>(at));
    const int room = static_cast<int>(letters.size());
    auto letter = [&](int depth) { return letters[static_cast<std::size_t>(depth)]; };
    auto add = [&](int length, std::uint8_t dictionary, std::uint32_t rank) {
        Match& m = out.emplace_back();
        m.pattern = Pattern::Dictionary;
        // A backwards match ends at at: at 5 and length 3 give i = 3, j = 5.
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
        // After narrowing, words[lo] is the shortest word left; if it ends at this depth, it is a
        // complete match.
        if (words[lo].length == depth + 1) add(depth + 1, words[lo].dictionary, words[lo].rank);
    }
    // User words are compared in full, code point by code point, with no prefix narrowing.
    for (const auto& [word, rank] : user.words) {
        const int length = static_cast<int>(word.size());
        if (length == 0 || length > room) continue;
        int depth = 0;
        while (depth < length && word[static_cast<std::size_t>(depth)] == letter(depth)) ++depth;
        if (depth == length) add(length, kUserInputs, rank);
    }
    // Sorts only this call's matches, shortest first; the stable sort keeps built-in words ahead
    // of user words of equal length.
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                     [](const Match& x, const Match& y) { return x.length() < y.length(); });
}

// The built-in longest is computed once; user words can raise it on each call.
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

}  // namespace estimator::detail
