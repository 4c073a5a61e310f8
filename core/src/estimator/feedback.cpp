// Warnings and suggestions for weak passwords, tied to the longest pattern.
#include <algorithm>
#include <cmath>

#include "estimator/internal.h"

namespace estimator::detail {
namespace {

// Each message pairs a stable key with its English text.
constexpr Message kTop10 = {"top10_password", "This is one of the 10 most common passwords."};
constexpr Message kTop100 = {"top100_password", "This is one of the 100 most common passwords."};
constexpr Message kCommon = {"common_password", "This is a very common password."};
constexpr Message kSimilar = {"similar_to_common_password", "This is close to a commonly used password."};
constexpr Message kWordAlone = {"word_by_itself", "A single word on its own is easy to guess."};
constexpr Message kNameAlone = {"name_by_itself", "A name or a surname on its own is easy to guess."};
constexpr Message kCommonNames = {"common_names", "Common names and surnames are easy to guess."};
constexpr Message kStraightRow = {"straight_row", "Keys in a straight row are easy to guess."};
constexpr Message kKeyboardPattern = {"short_keyboard_pattern", "Short patterns on the keyboard are easy to guess."};
constexpr Message kRepeatedChar = {"repeated_character", "Repeated characters such as \"aaa\" are easy to guess."};
constexpr Message kRepeatedBlock = {"repeated_pattern",
                                    "Repeated blocks such as \"abcabcabc\" are barely harder to guess than \"abc\"."};
constexpr Message kSequence = {"sequence", "Sequences such as \"abc\" or \"6543\" are easy to guess."};
constexpr Message kRecentYear = {"recent_year", "Recent years are easy to guess."};
constexpr Message kDate = {"date", "Dates are often easy to guess."};

constexpr Message kUseWords = {"use_few_words", "Use several words, and avoid common phrases."};
constexpr Message kNoSymbolsNeeded = {"no_need_for_symbols", "Symbols, digits and capitals are not required."};
constexpr Message kAddWord = {"add_another_word", "Add another word or two; uncommon words are better."};
constexpr Message kCapitalization = {"capitalization", "Capitalising the first letter does not help much."};
constexpr Message kAllUppercase = {"all_uppercase", "All capitals are almost as easy to guess as all lower case."};
constexpr Message kReversed = {"reversed_word", "Words spelt backwards are not much harder to guess."};
constexpr Message kL33t = {"l33t_substitution", "Predictable substitutions such as '@' for 'a' do not help much."};
constexpr Message kLongerKeyboard = {"longer_keyboard_pattern", "Use a longer keyboard pattern with more turns."};
constexpr Message kAvoidRepeats = {"avoid_repeats", "Avoid repeated words and characters."};
constexpr Message kAvoidSequences = {"avoid_sequences", "Avoid sequences."};
constexpr Message kAvoidRecentYears = {"avoid_recent_years", "Avoid recent years."};
constexpr Message kAvoidPersonalYears = {"avoid_personal_years", "Avoid years that are associated with you."};
constexpr Message kAvoidPersonalDates = {"avoid_personal_dates", "Avoid dates and years that are associated with you."};

// Picks a warning from the dictionary the word came from, then adds suggestions from the token's
// casing, reversal and l33t.
Feedback dictionary_feedback(const Match& m, bool sole, std::u32string_view token) {
    Feedback f;
    switch (m.dictionary) {
        case kPasswords:
            if (sole && !m.l33t && !m.reversed) {
                // Rank 10 gives kTop10, 11 gives kTop100, and 101 gives kCommon.
                f.warning = m.rank <= 10 ? kTop10 : m.rank <= 100 ? kTop100 : kCommon;
            } else if (std::log10(m.guesses) <= 4) {
                f.warning = kSimilar;
            }
            break;
        case kEnglishWikipedia:
            if (sole) f.warning = kWordAlone;
            break;
        case kSurnames:
        case kMaleNames:
        case kFemaleNames: f.warning = sole ? kNameAlone : kCommonNames; break;
        default: break;
    }
    const std::size_t n = token.size();
    // At least two code points with an ASCII capital first and no ASCII capital after: "Password"
    // qualifies, "PAssword" does not.
    bool rest_lower = n >= 2 && is_ascii_upper(token[0]);
    for (std::size_t k = 1; k < n && rest_lower; ++k) rest_lower = !is_ascii_upper(token[k]);
    if (rest_lower) {
        f.suggestions.push_back(kCapitalization);
    } else if (std::none_of(token.begin(), token.end(), is_ascii_lower) && to_lower(token) != token) {
        // No a-z, and some letter has a lower case (a Kelvin sign, an É).
        f.suggestions.push_back(kAllUppercase);
    }
    // Reversal is pointed out only for tokens of four or more code points.
    if (m.reversed && n >= 4) f.suggestions.push_back(kReversed);
    if (m.l33t) f.suggestions.push_back(kL33t);
    return f;
}

// Feedback for one match, judged on its own span of the password; sole says whether it covers the
// whole sequence.
std::optional<Feedback> match_feedback(const Match& m, bool sole, std::u32string_view password) {
    const std::u32string_view token =
        password.substr(static_cast<std::size_t>(m.i), static_cast<std::size_t>(m.length()));
    switch (m.pattern) {
        case Pattern::Dictionary: return dictionary_feedback(m, sole, token);
        // One turn means the keys lie in a straight row.
        case Pattern::Spatial: return Feedback{m.turns == 1 ? kStraightRow : kKeyboardPattern, {kLongerKeyboard}};
        case Pattern::Repeat: return Feedback{m.base_length == 1 ? kRepeatedChar : kRepeatedBlock, {kAvoidRepeats}};
        case Pattern::Sequence: return Feedback{kSequence, {kAvoidSequences}};
        case Pattern::Regex: return Feedback{kRecentYear, {kAvoidRecentYears, kAvoidPersonalYears}};
        case Pattern::Date: return Feedback{kDate, {kAvoidPersonalDates}};
        // A bruteforce match has no feedback of its own.
        case Pattern::Bruteforce: break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Feedback> feedback_for(std::uint8_t score, const std::vector<Match>& sequence,
                                     std::u32string_view password) {
    // With no matches at all, only general advice is given, with no warning.
    if (sequence.empty()) return Feedback{std::nullopt, {kUseWords, kNoSymbolsNeeded}};
    // Scores 3 and 4 get no feedback.
    if (score > 2) return std::nullopt;

    // Only a strictly longer match replaces the current one, so the first of equally long matches
    // wins.
    const Match* longest = &sequence.front();
    for (const Match& m : sequence) {
        if (m.length() > longest->length()) longest = &m;
    }
    // value_or turns the bruteforce case into empty feedback, which still gets kAddWord.
    Feedback f = match_feedback(*longest, sequence.size() == 1, password).value_or(Feedback{});
    // kAddWord always comes first, ahead of the match's own suggestions.
    f.suggestions.insert(f.suggestions.begin(), kAddWord);
    return f;
}

}  // namespace estimator::detail
