/*
 * Checks the password strength estimator against values from a reference method: score, warning
 * code, suggestion codes and guess count, with the count compared as a base-10 logarithm to within
 * 1e-9. A shared table of one password per pattern kind feeds three tests: the main check, the
 * feedback-text check and the bounded-search check, which runs the internal search directly with
 * and without a guess bound. Other tests reach into the internal helpers: UTF-8 decoding, decimal
 * digit values, lower-casing, case tests, the square finder behind repeat matching, very long
 * inputs and the guess-to-score thresholds. Two helpers flatten the feedback to plain strings, so
 * a whole expectation compares with one EXPECT_EQ.
 */
#include "estimator/estimator.h"
#include "estimator/internal.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using estimator::Pattern;

// Returns the warning code, or an empty string when the estimate has no feedback or has feedback
// without a warning, so "" in a case table means no warning.
std::string warning_code(const estimator::Estimate& e) {
    if (!e.feedback || !e.feedback->warning) return "";
    return std::string(e.feedback->warning->code);
}

// Collects suggestion codes in the order the estimator lists them, so the tests check order as
// well as content; no feedback gives the same empty list as a feedback with no suggestions.
std::vector<std::string> suggestion_codes(const estimator::Estimate& e) {
    std::vector<std::string> codes;
    if (e.feedback) {
        for (const auto& s : e.feedback->suggestions) codes.emplace_back(s.code);
    }
    return codes;
}

// One row of the shared table. The guess count is compared through its log10 to within 1e-9, about
// nine significant digits, so fractional counts such as the keypad walk's 2154.333333333333 must
// be written out in full.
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
    // Built once on first call and returned by reference, so all three tests that read it see the
    // same rows; a new row is checked by each of them, including the bounded-search comparison.
    static const std::vector<Case> all = {
        {"top-10 password", "password", 0, "top10_password", {"add_another_word"}, 3},
        {"top-100 password, all caps", "ZXCVBN", 0, "top100_password", {"add_another_word", "all_uppercase"}, 115},
        {"very common password", "qwsazx", 1, "common_password", {"add_another_word"}, 25212},
        {"dictionary word", "destruction", 1, "word_by_itself", {"add_another_word"}, 2178},
        {"capitalised word", "Destruction", 1, "word_by_itself", {"add_another_word", "capitalization"}, 4355},
        {"surname", "smith", 0, "name_by_itself", {"add_another_word"}, 2},
        {"name and surname", "johnsmith", 1, "common_names", {"add_another_word"}, 15000},
        {"l33t word", "p4ssw0rd", 0, "similar_to_common_password", {"add_another_word", "l33t_substitution"}, 9},
        {"two l33t words",
         "p4ssw@rd",
         1,
         "similar_to_common_password",
         {"add_another_word", "l33t_substitution"},
         41232},
        {"l33t with 1 read as l", "h3110w0r1d", 1, "", {"add_another_word", "l33t_substitution"}, 102305},
        {"l33t with 1 read as i",
         "1nf1n1ty",
         1,
         "similar_to_common_password",
         {"add_another_word", "l33t_substitution"},
         1069},
        {"reversed word", "drowssap", 0, "similar_to_common_password", {"add_another_word", "reversed_word"}, 5},
        {"keyboard row", "poiuytre", 1, "straight_row", {"add_another_word", "longer_keyboard_pattern"}, 3025},
        {"keyboard turns",
         "rfvbgt",
         1,
         "short_keyboard_pattern",
         {"add_another_word", "longer_keyboard_pattern"},
         203316.15799004078},
        {"keypad walk",
         "7410",
         1,
         "short_keyboard_pattern",
         {"add_another_word", "longer_keyboard_pattern"},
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

// Each row must match on all four outputs; SCOPED_TRACE names the kind and password so a failure
// points at its row.
TEST(EstimatorTest, ScoresWarningsAndGuessesByPatternKind) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.password);
        const estimator::Estimate e = estimator::estimate(c.password);
        EXPECT_EQ(e.score, c.score);
        EXPECT_EQ(warning_code(e), c.warning);
        EXPECT_EQ(suggestion_codes(e), c.suggestions);
        // Comparing logarithms rather than raw counts lets one tolerance serve every row, from 2
        // guesses up to about 2.1e20.
        EXPECT_NEAR(e.guesses_log10, std::log10(c.guesses), 1e-9);
        // Strong passwords get no feedback at all, weak ones always some.
        EXPECT_EQ(e.feedback.has_value(), c.score <= 2);
    }
}

// The table test checks only codes; this one makes sure every warning and suggestion produced for
// these passwords also carries a non-empty text for display.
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

// An empty password gets one guess (log10 of 0), no matches and score 0, yet still gets feedback:
// the starting advice, with no warning.
TEST(EstimatorTest, EmptyPasswordGetsTheStartingAdvice) {
    const estimator::Estimate e = estimator::estimate("");
    EXPECT_EQ(e.score, 0);
    EXPECT_EQ(e.guesses, 1);
    EXPECT_TRUE(e.sequence.empty());
    ASSERT_TRUE(e.feedback.has_value());
    EXPECT_FALSE(e.feedback->warning.has_value());
    EXPECT_EQ(suggestion_codes(e), (std::vector<std::string>{"use_few_words", "no_need_for_symbols"}));
}

// The text is ASCII, so positions counted in code points equal byte offsets and the last end can
// be compared with pw.size().
TEST(EstimatorTest, SequenceCoversThePasswordInOrder) {
    const std::string pw = "Tr0ub4dor&3 correct horse 1987 qwerty";
    const estimator::Estimate e = estimator::estimate(pw);
    ASSERT_FALSE(e.sequence.empty());
    // at holds where the next match must begin; each item must start exactly there and be
    // non-empty, so both gaps and overlaps fail.
    std::size_t at = 0;
    for (const auto& item : e.sequence) {
        EXPECT_EQ(item.begin, at);
        EXPECT_GT(item.end, item.begin);
        at = item.end;
    }
    EXPECT_EQ(at, pw.size());
}

// The same text is estimated twice. Alone it scores at least 3. With the lower-case input as a
// dictionary word, the whole text becomes one user_inputs match scoring 0, so inputs match without
// regard to letter case.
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

// "c0rv4nebleu" reads as the input "Corvane" over its first seven code points, with 0 for o and 4
// for a. A second match covers the rest, "bleu", and the total is 1,010,000 guesses for a score of
// 2.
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

// Decoding works per code point: a multi-byte sequence counts once. In these malformed cases each
// bad byte becomes its own U+FFFD rather than one per broken sequence, so an overlong pair gives
// two and an encoded surrogate gives three.
TEST(EstimatorTest, CharactersAreCodePoints) {
    EXPECT_EQ(estimator::count_code_points(""), 0u);
    EXPECT_EQ(estimator::count_code_points("é"), 1u);                   // 2 bytes
    EXPECT_EQ(estimator::count_code_points("\xF0\x9F\x98\x80"), 1u);    // one emoji, 4 bytes
    EXPECT_EQ(estimator::count_code_points("👨‍👩‍👧"), 5u);  // 3 emoji joined by 2 ZWJ
    // Malformed bytes each count once, as U+FFFD.
    EXPECT_EQ(estimator::decode_utf8("a\xFF\xC3"), (std::u32string{U'a', 0xFFFD, 0xFFFD}));
    EXPECT_EQ(estimator::decode_utf8("\xC0\xAF"), (std::u32string{0xFFFD, 0xFFFD}));              // overlong
    EXPECT_EQ(estimator::decode_utf8("\xED\xA0\x80"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD}));  // surrogate
}

// "αβγδεζ" is 12 bytes but a single 6-code-point sequence, so match ends are counted in code
// points; the second estimate surrounds a word with bytes that are not UTF-8.
TEST(EstimatorTest, NonAsciiPasswordsAreHandledPerCodePoint) {
    // Greek letters in order are a sequence, not a brute-force blob of bytes.
    const estimator::Estimate greek = estimator::estimate("αβγδεζ");
    ASSERT_EQ(greek.sequence.size(), 1u);
    EXPECT_EQ(greek.sequence[0].pattern, Pattern::Sequence);
    EXPECT_EQ(greek.sequence[0].end, 6u);
    // Malformed input never breaks the estimate.
    const estimator::Estimate junk = estimator::estimate("\xFF\xFE\x80password\xC3");
    // Only the top of the 0 to 4 range is checked; what matters is that the call returns a usable
    // estimate.
    EXPECT_LE(junk.score, 4);
}

// Digits of other scripts and letters with special lower cases, next to what
// the reference gives: its \d takes any decimal digit and int() reads it, and
// it lowers with the full mapping (U+0130 becomes two code points, shifting
// the words read after it) and the final-sigma rule.
TEST(EstimatorTest, DigitsAndCaseFollowTheReference) {
    // Like the shared Case but with a context list passed as user inputs, since several rows
    // depend on a context word.
    struct UnicodeCase {
        const char* kind;
        const char* password;
        std::vector<std::string_view> context;
        int score;
        const char* warning;
        std::vector<std::string> suggestions;
        double guesses;
    };
    const std::vector<UnicodeCase> cases = {
        {"Arabic-Indic date",
         "seinfeld\u0661\u0665\u0660\u0663\u0666\u0666",
         {},
         2,
         "similar_to_common_password",
         {"add_another_word"},
         47105950},
        {"fullwidth date",
         "titanic\uFF11\uFF10\uFF10\uFF18\uFF12\uFF10\uFF12\uFF17",
         {},
         2,
         "date",
         {"add_another_word", "avoid_personal_dates"},
         8565600},
        {"fullwidth date with separators",
         "love\uFF11\uFF12/\uFF10\uFF15/\uFF11\uFF19\uFF18\uFF17",
         {},
         2,
         "date",
         {"add_another_word", "avoid_personal_dates"},
         5791600},
        {"fullwidth year",
         "summer\uFF11\uFF19\uFF19\uFF11",
         {},
         2,
         "similar_to_common_password",
         {"add_another_word"},
         1017400},
        {"year in two scripts",
         "19\u0668\u0667",
         {},
         0,
         "recent_year",
         {"add_another_word", "avoid_recent_years", "avoid_personal_years"},
         31},
        {"Arabic-Indic sequence",
         "\u0661\u0662\u0663\u0664\u0665",
         {},
         0,
         "sequence",
         {"add_another_word", "avoid_sequences"},
         51},
        {"Kelvin sign in a word",
         "lokistarbuc\u212A",
         {},
         2,
         "similar_to_common_password",
         {"add_another_word"},
         16947620},
        {"Kelvin sign in capitals",
         "\u212ARASOTKA1",
         {},
         1,
         "similar_to_common_password",
         {"add_another_word", "all_uppercase"},
         191544},
        {"dotted capital I alone", "\u0130", {}, 0, "", {"add_another_word", "all_uppercase"}, 3},
        {"dotted capital I shifts the words after it",
         "\u0130password",
         {},
         1,
         "similar_to_common_password",
         {"add_another_word", "reversed_word"},
         28080},
        {"two dotted capitals", "\u0130\u0130mypassword2024", {}, 4, "", {}, 23254000000},
        // The token "4rtini1" is read as "martini", its last character outside
        // the span read: the reference tries 1 as i and as l, and keeps the cheaper.
        {"l33t token past the span read",
         "\u0130m4rtini1",
         {},
         1,
         "similar_to_common_password",
         {"add_another_word", "l33t_substitution"},
         999600},
        // The token "aSsworDé" counts é among the lower-case letters.
        {"letters counted by case",
         "\u0130PaSsworD\u00E9",
         {},
         1,
         "similar_to_common_password",
         {"add_another_word"},
         24400},
        {"context word with a final sigma",
         "\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03B1\u03C22024",
         {"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u0391\u03A3"},
         1,
         "",
         {"add_another_word"},
         740000},
        {"reversed, the sigma final once reversed",
         "\u03A3\u0391\u0395\u03A3\u03A3\u03A5\u0394\u039F",
         {"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u0391\u03A3"},
         0,
         "",
         {"add_another_word", "all_uppercase", "reversed_word"},
         3},
        // Read as "AΣa", the sigma is no longer final.
        {"sigma beside a l33t character",
         "A\u03A34",
         {"a\u03C3a"},
         0,
         "",
         {"add_another_word", "capitalization", "l33t_substitution"},
         5},
    };
    // Each row passes its own context; rows with an empty context pass no inputs.
    for (const UnicodeCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.password);
        const estimator::Estimate e = estimator::estimate(c.password, c.context);
        EXPECT_EQ(e.score, c.score);
        EXPECT_EQ(warning_code(e), c.warning);
        EXPECT_EQ(suggestion_codes(e), c.suggestions);
        // As in the shared table, the guess count is checked on the log10 scale, so fractional
        // reference counts must be given in full.
        EXPECT_NEAR(e.guesses_log10, std::log10(c.guesses), 1e-9);
    }
}

// The generated tables at the edges of their runs.
TEST(EstimatorTest, UnicodeTablesAnswerAsTheReferencesPython) {
    using estimator::detail::digit_value;
    // digit_value gives the decimal value of a digit of any script and -1 for anything else; the
    // pairs probe both sides of a run's edge, such as U+0669 then U+066A.
    EXPECT_EQ(digit_value(U'0'), 0);
    EXPECT_EQ(digit_value(U'/'), -1);
    EXPECT_EQ(digit_value(0x0669), 9);    // Arabic-Indic nine
    EXPECT_EQ(digit_value(0x066A), -1);   // Arabic percent sign, after it
    EXPECT_EQ(digit_value(0x1D7FF), 9);   // last mathematical digit
    EXPECT_EQ(digit_value(0x1FBF9), 9);   // last digit of all
    EXPECT_EQ(digit_value(0x00B2), -1);   // superscript two: a digit, not a decimal one
    EXPECT_EQ(digit_value(0x11F50), -1);  // Kawi zero, of Unicode 15.0
    using estimator::detail::to_lower;
    // One call lowers several special letters at once, and the result is longer than the input
    // (five code points in, six out), so callers cannot assume lowering keeps positions.
    EXPECT_EQ(to_lower(U"\u0130\u212A\u2126\u1E9E\u01C5"), U"i\u0307k\u03C9\u00DF\u01C6");
    // A sigma is final after a letter and not before one; an apostrophe is skipped.
    EXPECT_EQ(to_lower(U"\u03A3A\u03A3 A\u03A3'A A'\u03A3'"), U"\u03C3a\u03C2 a\u03C3'a a'\u03C2'");
    // is_lowercase is what the "letters counted by case" row relies on when it counts é among the
    // lower-case letters.
    EXPECT_TRUE(estimator::detail::is_lowercase(0x00E9));
    EXPECT_FALSE(estimator::detail::is_lowercase(0xA7F2));  // lower case only since Unicode 15.0
    EXPECT_TRUE(estimator::detail::is_uppercase(0x212A));
    EXPECT_FALSE(estimator::detail::is_uppercase(U'a'));
}

// Repeats block and cuts the result to exactly length characters: repeated("abc", 7) grows to
// "abcabcabc", then resize trims it to "abcabca".
std::string repeated(std::string_view block, std::size_t length) {
    std::string out;
    while (out.size() < length) out += block;
    out.resize(length);
    return out;
}

// Long weak passwords score as the reference method scores them, however long:
// the whole text is matched, not a prefix.
TEST(EstimatorTest, LongWeakPasswordsScoreAsTheReferenceDoes) {
    // The 27-character phrase is appended until the text reaches at least 10,000 characters: 370
    // copies give 9,990, so it takes 371 copies, or 10,017 characters, the count used in the
    // expected value.
    std::string lorem;
    while (lorem.size() < 10000) lorem += "lorem ipsum dolor sit amet ";
    struct Long {
        const char* kind;
        std::string password;
        int score;
        const char* warning;
        double log10;  // the reference's
    };
    // Cut at 101, "password" repeated is 12 whole copies plus "passw"; cut at 100 it is 12 copies
    // plus "pass". That one extra character moves the score from 1 to 2.
    const std::vector<Long> cases = {
        {"100 letters", std::string(100, 'a'), 1, "repeated_character", 3.0795430074029055},
        {"105 letters", std::string(105, 'a'), 1, "repeated_character", 3.1007150865730817},
        {"110 letters", std::string(110, 'a'), 1, "repeated_character", 3.120902817614527},
        {"password repeated, cut at 101", repeated("password", 101), 2, "repeated_pattern", 6.383905086976908},
        {"password repeated, cut at 100", repeated("password", 100), 1, "repeated_pattern", 4.20682587603185},
        // The 27-character block alone takes 1.46e26 guesses: 371 copies of it
        // are strong, but no stronger than the block times the count.
        {"10,017 characters of lorem ipsum", lorem, 4, "", std::log10(371 * 146016000000001e12 + 1)},
    };
    // Besides the reference's score, warning and log10, each estimate must open with a Repeat
    // match and its last match must end at the text's length; these texts are ASCII, so that
    // length is in code points too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const estimator::Estimate e = estimator::estimate(c.password);
        EXPECT_EQ(e.score, c.score);
        EXPECT_EQ(warning_code(e), c.warning);
        EXPECT_NEAR(e.guesses_log10, c.log10, 1e-9);
        ASSERT_FALSE(e.sequence.empty());
        EXPECT_EQ(e.sequence.front().pattern, Pattern::Repeat);
        EXPECT_EQ(e.sequence.back().end, c.password.size());
    }
}

TEST(EstimatorTest, LongStrongPasswordsStopAtTheBound) {
    // 150 random characters: no sequence below the bound, so the bound itself
    // (far above the top score's threshold) and nothing to say.
    const std::string random =
        "q8#Vn2!zLp7@Wd4$Rk9^Tm3&Yx6*Hb1(Jc5)Fs0-Gu8_Ea2=Ko7+Ni4[Ql9]Zr3{Xw6}Cv1|Bt5;Md0:Py8,Oh2.Ue7<Ij4>Af9?Sg3~"
        "Lk6`Dn1'Wq5\"Rz0/Tx8#Vm2!Hp7@Jb4$Fc9^Gs3&";
    // The rest of the test means something only if the text is longer than the exhaustive length,
    // where the bound applies.
    ASSERT_GT(random.size(), estimator::kFullSearchLength);
    const estimator::Estimate e = estimator::estimate(random);
    EXPECT_EQ(e.score, 4);
    // The guess count equals the bound exactly, not a value near it, and the match sequence is
    // left empty.
    EXPECT_EQ(e.guesses, estimator::kLongPasswordBound);
    EXPECT_NEAR(e.guesses_log10, std::log10(estimator::kLongPasswordBound), 1e-12);
    EXPECT_TRUE(e.sequence.empty());
    EXPECT_FALSE(e.feedback.has_value());
    // Within the exhaustive length the same kind of text gets its full count.
    const estimator::Estimate full = estimator::estimate(random.substr(0, estimator::kFullSearchLength));
    // The prefix of exactly kFullSearchLength characters is searched in full and counts above the
    // bound, so the bound does not cap what a full search can report.
    EXPECT_GT(full.guesses_log10, std::log10(estimator::kLongPasswordBound));
    EXPECT_FALSE(full.sequence.empty());
}

// Under a bound the search gives the same sequence as the exhaustive one
// whenever that one is below the bound, and reports nothing otherwise.
TEST(EstimatorTest, BoundedSearchIsExactBelowItsBound) {
    namespace detail = estimator::detail;
    // The shared table's passwords plus mixed texts; some use the user inputs below, so
    // user_inputs matches also take part.
    std::vector<std::string> passwords;
    for (const Case& c : cases()) passwords.emplace_back(c.password);
    for (const char* pw : {"Tr0ub4dor&3 correct horse 1987 qwerty", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                           "abcabcabcabcXYZXYZXYZ1234", "p4$$w0rd1p4$$w0rd1", "1|7!1|7!1|7!", "19870513.2001/12/24",
                           "qwertyuiop asdfghjkl 12345", "MarieDupont1985marie"}) {
        passwords.emplace_back(pw);
    }
    const std::array<std::string_view, 2> inputs = {"marie", "dupont"};
    // The dictionary is built once from both inputs and shared by every search in the loop.
    const detail::UserDictionary user = detail::make_user_dictionary(inputs);
    for (const auto& pw : passwords) {
        const std::u32string text = estimator::decode_utf8(pw);
        // The unbounded search is the reference that each bounded run is compared with.
        const detail::SearchResult full = detail::most_guessable_match_sequence(text, user);
        // Bounds from 1e3 to 1e32 put most passwords above some bounds and below others, so both
        // the found and the not-found branch run.
        for (const double bound : {1e3, 1e5, 1e8, 1e12, 1e20, 1e32}) {
            SCOPED_TRACE(pw + " under " + std::to_string(bound));
            const detail::SearchResult bounded = detail::most_guessable_match_sequence(text, user, bound);
            // found must be true exactly when the full count is strictly below the bound; a count
            // equal to the bound counts as not found.
            ASSERT_EQ(bounded.found, full.guesses < bound);
            if (!bounded.found) continue;
            // When found, the bounded result must be the same sequence match by match (pattern,
            // span i to j, and guesses), not just the same total.
            EXPECT_EQ(bounded.guesses, full.guesses);
            ASSERT_EQ(bounded.sequence.size(), full.sequence.size());
            for (std::size_t k = 0; k < full.sequence.size(); ++k) {
                EXPECT_EQ(bounded.sequence[k].pattern, full.sequence[k].pattern);
                EXPECT_EQ(bounded.sequence[k].i, full.sequence[k].i);
                EXPECT_EQ(bounded.sequence[k].j, full.sequence[k].j);
                EXPECT_EQ(bounded.sequence[k].guesses, full.sequence[k].guesses);
            }
        }
    }
}

// The repeat matcher looks for squares (a block followed by a copy of itself);
// both ways of finding them agree with the definition.
TEST(EstimatorTest, SquaresAreFoundAsDefined) {
    // The seed is fixed, so the 3,000 random texts are the same on every run.
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        std::u32string text;
        const int length = 1 + static_cast<int>(rng() % 24);
        const int letters = 1 + static_cast<int>(rng() % 3);
        // Drawing from one to three letters among a, b and c makes repeats frequent; about one
        // character in eleven is a newline, which no square's block may contain.
        for (int k = 0; k < length; ++k) text.push_back(rng() % 11 == 0 ? U'\n' : U'a' + rng() % letters);
        const auto all = estimator::detail::find_squares(text);
        // The two scanners are built with different second arguments, and both must agree with
        // find_squares and with the brute force below.
        estimator::detail::SquareScan direct(text, 1u << 30);
        estimator::detail::SquareScan switching(text, 8);  // finds them all after a few starts
        for (int s = 0; s < length; ++s) {
            int shortest = 0;
            int longest = 0;
            // Brute force: from start s, try every block length l whose copy still fits, keeping
            // the first match as shortest and the last as longest, with 0 meaning none. For "aaaa"
            // at s=0, l=1 and l=2 both match, giving (1, 2); at s=1 only l=1 fits, giving (1, 1).
            for (int l = 1; s + 2 * l <= length; ++l) {
                const std::u32string_view block = std::u32string_view(text).substr(s, l);
                const std::u32string_view copy = std::u32string_view(text).substr(s + l, l);
                if (block.find(U'\n') == std::u32string_view::npos && block == copy) {
                    if (shortest == 0) shortest = l;
                    longest = l;
                }
            }
            const std::pair<int, int> expected{shortest, longest};
            ASSERT_EQ(std::make_pair(all.shortest[s], all.longest[s]), expected) << "at " << s;
            ASSERT_EQ(direct.at(s), expected) << "at " << s;
            ASSERT_EQ(switching.at(s), expected) << "at " << s;
        }
    }
}

// Each threshold sits 5 guesses above its power of ten: 1e3+4 guesses score 0 and 1e3+5 score 1,
// and likewise at 1e6, 1e8 and 1e10.
TEST(EstimatorTest, ScoreThresholdsKeepTheMethodsMargin) {
    struct Threshold {
        double guesses;
        int score;
    };
    for (const auto [guesses, score] : std::array<Threshold, 8>{{
             {1e3 + 4, 0},
             {1e3 + 5, 1},
             {1e6 + 4, 1},
             {1e6 + 5, 2},
             {1e8 + 4, 2},
             {1e8 + 5, 3},
             {1e10 + 4, 3},
             {1e10 + 5, 4},
         }}) {
        EXPECT_EQ(estimator::score_from_guesses(guesses), score) << guesses;
    }
    // An infinite count still maps to the top score of 4.
    EXPECT_EQ(estimator::score_from_guesses(INFINITY), 4);
}

}  // namespace
