#include "estimator/estimator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

using estimator::Pattern;

std::string warning_code(const estimator::Estimate& e) {
    if (!e.feedback || !e.feedback->warning) return "";
    return std::string(e.feedback->warning->code);
}

std::vector<std::string> suggestion_codes(const estimator::Estimate& e) {
    std::vector<std::string> codes;
    if (e.feedback) {
        for (const auto& s : e.feedback->suggestions) codes.emplace_back(s.code);
    }
    return codes;
}

struct Case {
    const char* kind;
    const char* password;
    int score;
    const char* warning;  // "" for none
    std::vector<std::string> suggestions;
    double guesses;  // as the reference method counts them
};

// One password per pattern kind; guess counts agree with the reference tables
// of the method, so a slip in any rank, multiplier or search step shows here.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"top-10 password", "password", 0, "top10_password", {"add_another_word"}, 3},
        {"top-100 password, all caps", "ZXCVBN", 0, "top100_password", {"add_another_word", "all_uppercase"}, 115},
        {"very common password", "qwsazx", 1, "common_password", {"add_another_word"}, 25212},
        {"dictionary word", "destruction", 1, "word_by_itself", {"add_another_word"}, 2178},
        {"capitalised word", "Destruction", 1, "word_by_itself", {"add_another_word", "capitalization"}, 4355},
        {"surname", "smith", 0, "name_by_itself", {"add_another_word"}, 2},
        {"name and surname", "johnsmith", 1, "common_names", {"add_another_word"}, 15000},
        {"l33t word", "p4ssw0rd", 0, "similar_to_common_password", {"add_another_word", "l33t_substitution"}, 9},
        {"two l33t words", "p4ssw@rd", 1, "similar_to_common_password", {"add_another_word", "l33t_substitution"},
         41232},
        {"l33t with 1 read as l", "h3110w0r1d", 1, "", {"add_another_word", "l33t_substitution"}, 102305},
        {"l33t with 1 read as i", "1nf1n1ty", 1, "similar_to_common_password",
         {"add_another_word", "l33t_substitution"}, 1069},
        {"reversed word", "drowssap", 0, "similar_to_common_password", {"add_another_word", "reversed_word"}, 5},
        {"keyboard row", "poiuytre", 1, "straight_row", {"add_another_word", "longer_keyboard_pattern"}, 3025},
        {"keyboard turns", "rfvbgt", 1, "short_keyboard_pattern", {"add_another_word", "longer_keyboard_pattern"},
         203316.15799004078},
        {"keypad walk", "7410", 1, "short_keyboard_pattern", {"add_another_word", "longer_keyboard_pattern"},
         2154.333333333333},
        {"repeated character", "aaaaaaaaaaaa", 0, "repeated_character", {"add_another_word", "avoid_repeats"}, 145},
        {"repeated block", "abcabcabcabc", 0, "repeated_pattern", {"add_another_word", "avoid_repeats"}, 53},
        {"repeated word", "passwordpassword", 0, "repeated_pattern", {"add_another_word", "avoid_repeats"}, 7},
        {"sequence", "jklmnop", 0, "sequence", {"add_another_word", "avoid_sequences"}, 183},
        {"stepped digits", "1357986", 1, "sequence", {"add_another_word", "avoid_sequences"}, 20000},
        {"year", "1987", 0, "recent_year", {"add_another_word", "avoid_recent_years", "avoid_personal_years"}, 31},
        {"word and year", "sunshine1987", 1, "similar_to_common_password", {"add_another_word"}, 15000},
        {"date with separators", "13/05/1987", 1, "date", {"add_another_word", "avoid_personal_dates"}, 43801},
        {"date without separators", "19870513", 1, "date", {"add_another_word", "avoid_personal_dates"}, 10951},
        {"two words", "correcthorse", 2, "", {"add_another_word"}, 1608280},
        {"passphrase", "correct horse battery staple", 4, "", {}, 2.13811968952e+20},
        {"random", "x7#Kq9!mZ2@v", 4, "", {}, 1000000000001.0},
        {"random, short", "kx9#mq", 1, "", {"add_another_word"}, 1000001},
    };
    return all;
}

TEST(EstimatorTest, ScoresWarningsAndGuessesByPatternKind) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.password);
        const estimator::Estimate e = estimator::estimate(c.password);
        EXPECT_EQ(e.score, c.score);
        EXPECT_EQ(warning_code(e), c.warning);
        EXPECT_EQ(suggestion_codes(e), c.suggestions);
        EXPECT_NEAR(e.guesses_log10, std::log10(c.guesses), 1e-9);
        // Strong passwords get no feedback at all, weak ones always some.
        EXPECT_EQ(e.feedback.has_value(), c.score <= 2);
    }
}

TEST(EstimatorTest, EveryWarningAndSuggestionHasText) {
    for (const Case& c : cases()) {
        const estimator::Estimate e = estimator::estimate(c.password);
        if (!e.feedback) continue;
        if (e.feedback->warning) {
            EXPECT_FALSE(e.feedback->warning->text.empty()) << c.password;
        }
        for (const auto& s : e.feedback->suggestions) EXPECT_FALSE(s.text.empty()) << s.code;
    }
}

TEST(EstimatorTest, EmptyPasswordGetsTheStartingAdvice) {
    const estimator::Estimate e = estimator::estimate("");
    EXPECT_EQ(e.score, 0);
    EXPECT_EQ(e.guesses, 1);
    EXPECT_TRUE(e.sequence.empty());
    ASSERT_TRUE(e.feedback.has_value());
    EXPECT_FALSE(e.feedback->warning.has_value());
    EXPECT_EQ(suggestion_codes(e), (std::vector<std::string>{"use_few_words", "no_need_for_symbols"}));
}

TEST(EstimatorTest, SequenceCoversThePasswordInOrder) {
    const std::string pw = "Tr0ub4dor&3 correct horse 1987 qwerty";
    const estimator::Estimate e = estimator::estimate(pw);
    ASSERT_FALSE(e.sequence.empty());
    std::size_t at = 0;
    for (const auto& item : e.sequence) {
        EXPECT_EQ(item.begin, at);
        EXPECT_GT(item.end, item.begin);
        at = item.end;
    }
    EXPECT_EQ(at, pw.size());
}

TEST(EstimatorTest, UserInputsCountAsADictionary) {
    const std::string pw = "Corvanexylophage";
    const std::array<std::string_view, 2> inputs = {"someone@example.org", "corvanexylophage"};
    const estimator::Estimate plain = estimator::estimate(pw);
    const estimator::Estimate with_context = estimator::estimate(pw, inputs);
    EXPECT_GE(plain.score, 3);
    EXPECT_EQ(with_context.score, 0);
    ASSERT_EQ(with_context.sequence.size(), 1u);
    EXPECT_EQ(with_context.sequence[0].detail, "user_inputs");
    // Rank 2 in the list, doubled for the capital letter.
    EXPECT_DOUBLE_EQ(with_context.sequence[0].guesses, 4);
}

TEST(EstimatorTest, UserInputsAreMatchedThroughL33t) {
    const std::array<std::string_view, 1> inputs = {"Corvane"};
    const estimator::Estimate e = estimator::estimate("c0rv4nebleu", inputs);
    EXPECT_EQ(e.score, 2);
    EXPECT_NEAR(e.guesses_log10, std::log10(1010000.0), 1e-9);
    ASSERT_EQ(e.sequence.size(), 2u);
    EXPECT_EQ(e.sequence[0].detail, "user_inputs");
    EXPECT_TRUE(e.sequence[0].l33t);
    EXPECT_EQ(e.sequence[0].end, 7u);
}

TEST(EstimatorTest, CharactersAreCodePoints) {
    EXPECT_EQ(estimator::count_code_points(""), 0u);
    EXPECT_EQ(estimator::count_code_points("é"), 1u);                     // 2 bytes
    EXPECT_EQ(estimator::count_code_points("\xF0\x9F\x98\x80"), 1u);      // one emoji, 4 bytes
    EXPECT_EQ(estimator::count_code_points("👨‍👩‍👧"), 5u);                    // 3 emoji joined by 2 ZWJ
    // Malformed bytes each count once, as U+FFFD.
    EXPECT_EQ(estimator::decode_utf8("a\xFF\xC3"), (std::u32string{U'a', 0xFFFD, 0xFFFD}));
    EXPECT_EQ(estimator::decode_utf8("\xC0\xAF"), (std::u32string{0xFFFD, 0xFFFD}));          // overlong
    EXPECT_EQ(estimator::decode_utf8("\xED\xA0\x80"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD}));  // surrogate
}

TEST(EstimatorTest, NonAsciiPasswordsAreHandledPerCodePoint) {
    // Greek letters in order are a sequence, not a brute-force blob of bytes.
    const estimator::Estimate greek = estimator::estimate("αβγδεζ");
    ASSERT_EQ(greek.sequence.size(), 1u);
    EXPECT_EQ(greek.sequence[0].pattern, Pattern::Sequence);
    EXPECT_EQ(greek.sequence[0].end, 6u);
    // Malformed input never breaks the estimate.
    const estimator::Estimate junk = estimator::estimate("\xFF\xFE\x80password\xC3");
    EXPECT_LE(junk.score, 4);
}

TEST(EstimatorTest, LongInputIsMatchedOnAPrefixAndTheRestCountsAsBruteForce) {
    // Within the prefix the full method applies.
    EXPECT_EQ(estimator::estimate(std::string(estimator::kMatchedPrefixLength, 'a')).score, 1);
    // One more character beyond it is one brute-force match after the prefix.
    const estimator::Estimate one_more = estimator::estimate(std::string(estimator::kMatchedPrefixLength + 1, 'a'));
    ASSERT_EQ(one_more.sequence.size(), 2u);
    EXPECT_EQ(one_more.sequence[0].pattern, Pattern::Repeat);
    EXPECT_EQ(one_more.sequence[1].pattern, Pattern::Bruteforce);
    EXPECT_EQ(one_more.sequence[1].begin, estimator::kMatchedPrefixLength);
    EXPECT_EQ(one_more.sequence[1].end, estimator::kMatchedPrefixLength + 1);
    EXPECT_LE(one_more.score, 2);

    // A pasted text far beyond the prefix: finite log, top score, no feedback.
    std::string text;
    while (text.size() < 10000) text += "lorem ipsum dolor sit amet ";
    const estimator::Estimate e = estimator::estimate(text);
    EXPECT_EQ(e.score, 4);
    EXPECT_TRUE(std::isfinite(e.guesses_log10));
    EXPECT_GT(e.guesses_log10, 9000);
    EXPECT_FALSE(e.feedback.has_value());
    EXPECT_EQ(e.sequence.back().end, text.size());
}

TEST(EstimatorTest, ScoreThresholdsKeepTheMethodsMargin) {
    struct Threshold {
        double guesses;
        int score;
    };
    for (const auto [guesses, score] : std::array<Threshold, 8>{{
             {1e3 + 4, 0}, {1e3 + 5, 1}, {1e6 + 4, 1}, {1e6 + 5, 2},
             {1e8 + 4, 2}, {1e8 + 5, 3}, {1e10 + 4, 3}, {1e10 + 5, 4},
         }}) {
        EXPECT_EQ(estimator::score_from_guesses(guesses), score) << guesses;
    }
    EXPECT_EQ(estimator::score_from_guesses(INFINITY), 4);
}

}  // namespace
