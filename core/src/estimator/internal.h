// Shared between the estimator's matching, scoring and feedback sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "estimator/estimator.h"

namespace estimator::detail {

// Dictionaries in tie-breaking order; user inputs come last.
enum DictionaryId : std::uint8_t {
    kPasswords = 0,
    kEnglishWikipedia = 1,
    kFemaleNames = 2,
    kSurnames = 3,
    kUsTvAndFilm = 4,
    kMaleNames = 5,
    kUserInputs = 6,
};
std::string_view dictionary_name(std::uint8_t id);

struct DictionaryWord {
    const char* text;
    std::uint8_t length;
    std::uint8_t dictionary;
    std::uint16_t rank;
};
std::span<const DictionaryWord> dictionary_words();  // sorted by bytes

struct GraphData {
    const char* name;
    int slots;                      // neighbour slots per key
    const char* keys;               // every key of the layout
    const char* const* neighbours;  // keys x slots, nullptr where there is no key
};

// A keyboard layout with a lookup table by character.
struct Graph {
    std::string_view name;
    bool is_keyboard = false;  // qwerty and dvorak, as opposed to keypads
    int slots = 0;
    int key_count = 0;
    double average_degree = 0;
    std::int16_t row_of[128] = {};  // -1 when the character is not on the layout
    const char* const* neighbours = nullptr;
    // The neighbour cell of `key` in direction `slot`, or nullptr.
    const char* neighbour(char32_t key, int slot) const;
    bool has_key(char32_t key) const { return key < 128 && row_of[key] >= 0; }
};
std::span<const Graph> graphs();

// The user's own words, lowercased, each once with the rank of its last
// occurrence in the list.
struct UserDictionary {
    std::vector<std::pair<std::u32string, std::uint32_t>> words;
};
UserDictionary make_user_dictionary(std::span<const std::string_view> inputs);

struct Match {
    Pattern pattern = Pattern::Bruteforce;
    int i = 0;  // first code point, inclusive
    int j = 0;  // last code point, inclusive
    // Dictionary matches.
    std::uint8_t dictionary = 0;
    std::uint32_t rank = 0;
    bool reversed = false;
    bool l33t = false;
    std::vector<std::pair<char32_t, char32_t>> sub;  // l33t character -> letter, those in the token
    // Spatial matches.
    std::uint8_t graph = 0;
    int turns = 0;
    int shifted_count = 0;
    // Repeat matches.
    double base_guesses = 0;
    int base_length = 0;
    double repeat_count = 0;
    // Sequence matches.
    bool ascending = false;
    std::uint8_t sequence_kind = 0;  // 0 lower, 1 upper, 2 digits, 3 other
    // Regex (recent year) and date matches.
    int year = 0;
    int month = 0;
    int day = 0;
    bool has_separator = false;
    // Cached guess estimate; 0 until computed.
    double guesses = 0;

    int length() const { return j - i + 1; }
};

// Where squares (a block immediately followed by a copy of itself) start:
// for each position, the shortest and the longest block length, 0 where none
// starts. A square never spans a line break.
struct Squares {
    std::vector<int> shortest;
    std::vector<int> longest;
};
Squares find_squares(std::u32string_view text);

// The squares starting at the positions asked for, in increasing order: each
// checked directly against the later places of its first character, which is
// quick on the texts people type or paste; past `budget` characters compared
// (many near misses), all squares are found at once instead.
class SquareScan {
public:
    SquareScan(std::u32string_view text, std::size_t budget);
    // The shortest and the longest block length of the squares starting at s,
    // {0, 0} where none does.
    std::pair<int, int> at(std::size_t s);

private:
    std::u32string_view text_;
    std::size_t budget_;
    std::size_t work_ = 0;
    std::size_t line_end_ = 0;
    std::unordered_map<char32_t, std::vector<int>> positions_;  // by character
    std::vector<int> rank_;                                     // index of each position in its character's list
    std::optional<Squares> all_;
};

// The matches of one password, made as the search reaches them. The local
// matchers (dictionary words, l33t, dates) only look at the positions the
// search can go on from, so a long text costs little beyond its few cheap
// prefixes; the others (keyboard walks, repeats, sequences, years) run over
// the whole text, as their matches depend on what comes before.
class Matcher {
public:
    Matcher(std::u32string_view password, const UserDictionary& user);
    ~Matcher();
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // A sequence may go on at `i`: makes the matches starting there. Called in
    // increasing order; matches starting at other positions are never returned.
    void start_at(int i);
    // The matches ending at `k` from the positions passed to start_at, by
    // start, matcher order kept for equal spans. Called once for each k, in
    // increasing order, after start_at for every start up to k.
    std::vector<Match> take_ending_at(int k);

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct SearchResult {
    bool found = true;  // false when no sequence stays below the bound
    double guesses = 1;
    std::vector<Match> sequence;
};

// The match sequence covering `password` that needs the fewest guesses. With a
// finite `bound`, only sequences below it are searched, which is exact for any
// result below the bound and far cheaper on long texts.
SearchResult most_guessable_match_sequence(std::u32string_view password, const UserDictionary& user,
                                           double bound = std::numeric_limits<double>::infinity());

double estimate_guesses(Match& match, std::u32string_view password);

inline constexpr int kReferenceYear = 2017;
inline constexpr int kMinYearSpace = 20;

// What the reference's Python makes of characters (Unicode 14.0, its version).
// The value of a decimal digit, which its patterns' \d match and int() reads
// (Arabic-Indic, fullwidth...), or -1 for any other character.
int non_ascii_digit_value(char32_t c);
inline int digit_value(char32_t c) {
    if (c < 128) return c >= U'0' && c <= U'9' ? static_cast<int>(c - U'0') : -1;
    return non_ascii_digit_value(c);
}
inline bool is_digit(char32_t c) { return digit_value(c) >= 0; }
// str.isupper() and str.islower() of one character.
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);
// The reference's own [A-Z] and [a-z].
inline bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
inline bool is_ascii_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
inline constexpr char32_t kCapitalSigma = 0x3A3;
inline constexpr char32_t kSmallSigma = 0x3C3;
inline constexpr char32_t kFinalSigma = 0x3C2;
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);
// Whether the capital sigma at text[at] lowers to the final form: after a
// cased character and not before one, case-ignorable characters between left
// out. cased(k) tells whether text[k] is cased, for texts read through a l33t sub.
template <class Cased>
bool final_sigma(std::u32string_view text, std::size_t at, Cased cased) {
    std::size_t j = at;
    while (j > 0 && is_case_ignorable(text[j - 1])) --j;
    if (j == 0 || !cased(j - 1)) return false;
    j = at + 1;
    while (j < text.size() && is_case_ignorable(text[j])) ++j;
    return j == text.size() || !cased(j);
}
// str.lower(): the full lower-case mapping, which may lengthen the text (U+0130
// becomes "i" and a combining dot), a capital sigma final or not by what
// surrounds it in `text`.
std::u32string to_lower(std::u32string_view text);

std::optional<Feedback> feedback_for(std::uint8_t score, const std::vector<Match>& sequence,
                                     std::u32string_view password);

}  // namespace estimator::detail
