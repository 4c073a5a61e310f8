// Shared between the estimator's matching, scoring and feedback sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
    int slots;             // neighbour slots per key
    const char* keys;      // every key of the layout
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

// Every match in `password`, sorted by (i, j), matcher order kept for equal spans.
std::vector<Match> omnimatch(std::u32string_view password, const UserDictionary& user);

struct SearchResult {
    double guesses = 1;
    std::vector<Match> sequence;
};

// The match sequence covering `password` that needs the fewest guesses.
SearchResult most_guessable_match_sequence(std::u32string_view password, std::vector<Match>& matches);

double estimate_guesses(Match& match, std::u32string_view password);

inline constexpr int kReferenceYear = 2017;
inline constexpr int kMinYearSpace = 20;

char32_t to_lower(char32_t c);
std::u32string to_lower(std::u32string_view text);

std::optional<Feedback> feedback_for(std::uint8_t score, const std::vector<Match>& sequence,
                                     std::u32string_view password);

}  // namespace estimator::detail
