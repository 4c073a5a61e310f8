// Password-strength estimator of the zxcvbn kind (Wheeler, "zxcvbn: Low-Budget
// Password Strength Estimation", USENIX Security 2016): the password is covered
// by the sequence of patterns (dictionary words, keyboard walks, repeats,
// sequences, years, dates, brute force) that an attacker would need the fewest
// guesses to find, and the guess count gives a score from 0 to 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace estimator {

// Up to this many characters the search for the cheapest match sequence is
// exhaustive; its cost grows with the square of the length.
inline constexpr std::size_t kFullSearchLength = 100;
// Past that length only sequences below this many guesses are searched, which
// keeps a pasted text fast: the result is the exhaustive one whenever that lies
// below the bound, as every score below 4 does. A longer password with no such
// sequence is given this guess count, never more than the exhaustive search
// would give, and an empty sequence.
inline constexpr double kLongPasswordBound = 1e32;

enum class Pattern : std::uint8_t {
    Dictionary,
    Spatial,
    Repeat,
    Sequence,
    Regex,
    Date,
    Bruteforce,
};

std::string_view pattern_name(Pattern pattern);

// One piece of feedback: a stable identifier and its English text.
struct Message {
    std::string_view code;
    std::string_view text;
    bool operator==(const Message&) const = default;
};

struct Feedback {
    std::optional<Message> warning;
    std::vector<Message> suggestions;
};

// One element of the cheapest match sequence, for diagnostics and tools.
struct SequenceItem {
    Pattern pattern = Pattern::Bruteforce;
    std::size_t begin = 0;  // code point index of the first character
    std::size_t end = 0;    // one past the last character
    double guesses = 0;
    std::string_view detail;  // dictionary name, graph name, sequence or regex kind
    bool reversed = false;
    bool l33t = false;
};

struct Estimate {
    std::uint8_t score = 0;  // 0..4
    double guesses = 1;
    double guesses_log10 = 0;
    // None when the password is strong enough that nothing needs saying.
    std::optional<Feedback> feedback;
    std::vector<SequenceItem> sequence;
};

// `password` and `user_inputs` are UTF-8; invalid bytes count as U+FFFD.
// User inputs (names, e-mail addresses...) are matched like a dictionary of
// their own, ranked by their order.
Estimate estimate(std::string_view password, std::span<const std::string_view> user_inputs = {});

// Score thresholds of the method on the guess count.
std::uint8_t score_from_guesses(double guesses);

// UTF-8 decoding shared with the password policy, so both count characters
// the same way: one element per Unicode scalar value.
std::u32string decode_utf8(std::string_view text);
std::size_t count_code_points(std::string_view text);

}  // namespace estimator
