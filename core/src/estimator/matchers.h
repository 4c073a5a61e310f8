// The estimator's pattern matchers, one file each: every substring that looks
// like something an attacker would try before brute force. matching.cpp runs
// them for the search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "estimator/internal.h"

namespace estimator::detail {

using Text = std::u32string_view;

// ---------------------------------------------------------------- dictionary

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
Lowered lower_password(Text password);

// Narrows [lo, hi), the words sharing the first `depth` characters, to those
// that continue with `c`; false when none does.
bool narrow(std::span<const DictionaryWord> words, std::size_t& lo, std::size_t& hi, std::size_t depth, char32_t c);

// The dictionary words spelt, lowercased, from `at` on: forwards, or backwards
// (words spelt backwards, which end at `at`). By growing length, the built-in
// lists before the user's words for the same span.
void dictionary_at(const Lowered& lowered, int at, bool backwards, const UserDictionary& user, std::vector<Match>& out);

std::size_t longest_word(const UserDictionary& user);

// --------------------------------------------------------------------- l33t

using Sub = std::vector<std::pair<char32_t, char32_t>>;  // (l33t character, letter)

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

// Dictionary words readable in the password through one of the subs, with at
// least one substitution. The same as translating the password by each sub
// and matching it, without one dictionary pass per sub: the walk from a start
// branches at l33t characters and keeps the set of subs that agree with the
// letters chosen so far. The subs come from the l33t characters of the whole
// password, whichever start is walked. No lower case is a l33t character and
// l33t characters lower to themselves, so the walk reads the lowered password.
class L33tMatcher {
public:
    L33tMatcher(Text password, const Lowered& lowered, const UserDictionary& user);

    // The l33t words starting at i, in the order of translating by each sub in
    // turn: by end, then by the first sub that finds the word, then by dictionary.
    void at(int i, std::vector<Match>& out);

private:
    struct Found {
        Match match;
        int sub;  // the first sub that reads the token as this word
    };

    template <class Word>
    bool substituted_in_token(int i, int j, bool substituted, Word word) const;
    void record(int i, int j, std::uint8_t dictionary, std::uint32_t rank, const std::vector<std::uint64_t>& set);
    void walk(int i, int j, std::size_t lo, std::size_t hi, const std::vector<std::uint64_t>& set, bool substituted);
    bool keep_sigma(std::vector<std::uint64_t>& set, int at, char32_t wanted) const;
    void user_words_at(int i);

    Text password_;
    const Lowered& lowered_;
    const UserDictionary& user_;
    std::vector<Sub> subs_;
    SubIndex index_;
    bool active_ = false;
    std::vector<std::uint64_t> all_;
    std::vector<std::vector<std::uint64_t>> sets_;
    std::vector<Found> found_;
};

// ------------------------------------------------ the whole-text matchers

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

void spatial_match_graph(Text password, const Graph& graph, std::vector<Walk>& out);
void repeat_match(Text password, std::vector<Repeat>& out);
void sequence_match(Text password, std::vector<Run>& out);
// Years 1900-2019, as whole non-overlapping tokens from left to right: "19",
// "200" or "201" in ASCII, then decimal digits of any script.
void regex_match(Text password, std::vector<Year>& out);

// --------------------------------------------------------------------- date

// The longest date, "1991/11/11", spans this many characters.
inline constexpr int kLongestDate = 10;

// Every date starting at i, before the dates inside others are dropped:
// without separators, then with, each by growing end.
void raw_dates_at(Text password, int i, std::vector<Match>& found);

}  // namespace estimator::detail
