/*
 * Exercises the password policy's public functions: the table that maps a score to a label, the
 * assessment that reports length in code points, score, warnings and suggestions, and validation
 * of a new password against its confirmation. Validation is expected to run its checks in a fixed
 * order (length, then score, then confirmation) and to return the first one that fails as a
 * PasswordPolicyError. The tests inspect that error's kind, numbers and French message. A
 * successful validation holds the same assessment that assess_password gives, so the two are
 * compared directly. Context words passed to the estimator are expected to lower the score, and an
 * empty context to change nothing.
 */
#include "password_policy.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <string>

namespace {

using password_policy::PasswordPolicyError;
using Kind = password_policy::PasswordPolicyError::Kind;

// Both weak fixtures are exactly 12 code points, the minimum, so they pass the length check and
// fail only on score; one has a warning from the estimator and the other has none.
constexpr const char* kStrong = "x7#Kq9!mZ2@v";           // score 4, no feedback
constexpr const char* kWeakNoWarning = "correcthorse";    // 12 characters, score 2, no warning
constexpr const char* kWeakWithWarning = "abcdefghijkl";  // 12 characters, score 0, sequence

TEST(PasswordPolicyTest, LabelsByScore) {
    // Six labels for scores 0 to 5, with 4 and 5 sharing the top label, so scores above 4 are
    // expected to map to the top label, as the check with 255 shows.
    const std::array<const char*, 6> labels = {"très faible", "faible", "moyen", "fort", "très fort", "très fort"};
    // score is a uint8_t, and the loop stops at 6, well inside its range; int(score) prints it as
    // a number rather than as a character.
    for (std::uint8_t score = 0; score < labels.size(); ++score) {
        EXPECT_EQ(password_policy::label_for_score(score), labels[score]) << int(score);
    }
    EXPECT_EQ(password_policy::label_for_score(255), "très fort");
}

TEST(PasswordPolicyTest, EmptyPasswordMeetsNeitherRuleAndIsTooShort) {
    // An empty password still gets a full assessment, score 0 with no warning, rather than an
    // error.
    const auto a = password_policy::assess_password("");
    EXPECT_EQ(a.score, 0);
    EXPECT_EQ(a.label, "très faible");
    EXPECT_FALSE(a.meets_length);
    EXPECT_FALSE(a.meets_score);
    EXPECT_FALSE(a.warning.has_value());
    EXPECT_FALSE(a.warning_code.has_value());

    // The empty confirmation matches the empty password, so only the length check can fail:
    // TooShort with length 0 and minimum 12, both echoed in the message.
    const auto r = password_policy::validate_new_password("", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::TooShort);
    EXPECT_EQ(r.error().length(), 0u);
    EXPECT_EQ(r.error().minimum(), 12u);
    EXPECT_EQ(r.error().message(), "mot de passe trop court : 0 caractère(s), minimum requis 12");
}

TEST(PasswordPolicyTest, LengthCountsCodePointsNotBytes) {
    std::string eleven;
    // Eleven "é" make 22 bytes; a byte count would pass the minimum of 12, but the policy is
    // expected to count 11 code points and refuse.
    for (int k = 0; k < 11; ++k) eleven += "é";  // 2 bytes each
    const std::string twelve = eleven + "à";
    // Checks the premise: 12 code points held in 24 bytes.
    ASSERT_EQ(twelve.size(), 24u);
    EXPECT_FALSE(password_policy::assess_password(eleven).meets_length);
    EXPECT_TRUE(password_policy::assess_password(twelve).meets_length);

    // A family emoji is 5 code points (3 people, 2 joiners), 18 bytes.
    const std::string family = "👨‍👩‍👧";
    // The emoji's 5 code points plus 6 letters give 11, and plus 7 give 12, while the byte counts
    // are 24 and 25.
    EXPECT_FALSE(password_policy::assess_password(family + "abcdef").meets_length);  // 11
    EXPECT_TRUE(password_policy::assess_password(family + "abcdefg").meets_length);  // 12

    // The length reported in the error is the code-point count, 11, not the 22 bytes.
    const auto r = password_policy::validate_new_password(eleven, eleven);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().length(), 11u);
    EXPECT_EQ(r.error().message(), "mot de passe trop court : 11 caractère(s), minimum requis 12");
}

TEST(PasswordPolicyTest, LongPastesAreJudgedWhole) {
    // 5,000 times one letter: long enough, but a repeat all the same.
    std::string repeated;
    // 5,000 two-byte letters, 10,000 bytes: the whole string is expected to be scored, giving 1
    // for the repetition despite the length.
    for (int k = 0; k < 5000; ++k) repeated += "ü";
    const auto a = password_policy::assess_password(repeated);
    EXPECT_TRUE(a.meets_length);
    EXPECT_EQ(a.score, 1);
    const auto weak = password_policy::validate_new_password(repeated, repeated);
    ASSERT_FALSE(weak.has_value());
    EXPECT_EQ(weak.error().kind(), Kind::TooWeak);

    // 5,000 accented letters in no pattern: strong, and its confirmation is
    // compared to the last character.
    static constexpr const char* letters[] = {"à", "â", "ç", "é", "è", "ê", "ë", "î",
                                              "ï", "ô", "ù", "û", "ü", "ÿ", "æ", "œ"};
    std::string strong;
    std::uint32_t state = 12345;
    for (int k = 0; k < 5000; ++k) {
        // A linear congruential step from a fixed seed gives the same sequence on every run; the
        // bits above 16 pick one of the 16 letters.
        state = state * 1103515245u + 12345u;
        strong += letters[(state >> 16) % std::size(letters)];
    }
    EXPECT_TRUE(password_policy::validate_new_password(strong, strong).has_value());
    // The two strings share their first 10,000 bytes; only the appended "ü" tells them apart.
    const auto r = password_policy::validate_new_password(strong, strong + "ü");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Mismatch);
}

TEST(PasswordPolicyTest, ChecksComeInOrderShortThenWeakThenMismatch) {
    struct Case {
        const char* password;
        const char* confirmation;
        Kind expected;
    };
    // Where a case fails several checks, the expected kind shows which check runs first: "short"
    // also mismatches, and kWeakWithWarning is both weak and unconfirmed, yet reports TooWeak.
    const std::array<Case, 4> cases = {{
        {"short", "other", Kind::TooShort},
        {"Tr0ub4dor&3", "Tr0ub4dor&3", Kind::TooShort},  // strong (score 4) but 11 characters
        {kWeakWithWarning, "something else", Kind::TooWeak},
        {kWeakNoWarning, kWeakNoWarning, Kind::TooWeak},
    }};
    for (const auto& c : cases) {
        const auto r = password_policy::validate_new_password(c.password, c.confirmation);
        ASSERT_FALSE(r.has_value()) << c.password;
        EXPECT_EQ(r.error().kind(), c.expected) << c.password;
    }
}

TEST(PasswordPolicyTest, ConfirmationMustMatchByteForByte) {
    // The two show the same text in different Unicode normalization forms, so their bytes differ;
    // either order must be refused as a Mismatch, so no normalization takes place before the
    // comparison.
    const std::string nfc = "Ça-Va-Très-Bien-x7#q";          // "è" as one code point
    const std::string nfd = "Ça-Va-Tre\xCC\x80s-Bien-x7#q";  // "e" + combining grave accent
    struct Case {
        std::string password;
        std::string confirmation;
    };
    // A trailing space and a capital first letter are also refused, so the confirmation is neither
    // trimmed nor compared without case.
    const std::array<Case, 4> cases = {{
        {kStrong, std::string(kStrong) + " "},
        {kStrong, "X7#Kq9!mZ2@v"},
        {nfc, nfd},
        {nfd, nfc},
    }};
    for (const auto& c : cases) {
        const auto r = password_policy::validate_new_password(c.password, c.confirmation);
        ASSERT_FALSE(r.has_value()) << c.confirmation;
        EXPECT_EQ(r.error().kind(), Kind::Mismatch) << c.confirmation;
        EXPECT_EQ(r.error().message(), "les deux saisies du mot de passe ne correspondent pas");
        EXPECT_EQ(r.error().debug_name(), "Mismatch");
    }
}

TEST(PasswordPolicyTest, TooWeakShowsTheWarningOnlyWhenThereIsOne) {
    // The expected warning is read from assess_password rather than written out, so the test
    // follows whatever text the estimator gives; the error appends it after " — ".
    const auto with = password_policy::validate_new_password(kWeakWithWarning, kWeakWithWarning);
    ASSERT_FALSE(with.has_value());
    const auto a = password_policy::assess_password(kWeakWithWarning);
    ASSERT_TRUE(a.warning.has_value());
    EXPECT_EQ(with.error().score(), 0);
    EXPECT_EQ(with.error().minimum(), 3u);
    EXPECT_EQ(with.error().feedback(), " — " + *a.warning);
    EXPECT_EQ(with.error().message(), "mot de passe trop faible (score 0/4, minimum requis 3/4) — " + *a.warning);
    EXPECT_EQ(with.error().debug_name(), "TooWeak");

    const auto without = password_policy::validate_new_password(kWeakNoWarning, kWeakNoWarning);
    ASSERT_FALSE(without.has_value());
    EXPECT_FALSE(password_policy::assess_password(kWeakNoWarning).warning.has_value());
    // With no warning, feedback is empty and the message ends at the closing parenthesis, with no
    // separator left hanging.
    EXPECT_EQ(without.error().feedback(), "");
    EXPECT_EQ(without.error().message(), "mot de passe trop faible (score 2/4, minimum requis 3/4)");
}

TEST(PasswordPolicyTest, WeakPasswordCarriesTheEstimatorsFeedback) {
    // "P4ssw0rd" is 8 code points; the codes are compared as an ordered list, and the readable
    // suggestions must match them one for one and none may be empty.
    const auto a = password_policy::assess_password("P4ssw0rd");
    EXPECT_EQ(a.score, 0);
    EXPECT_EQ(a.label, "très faible");
    ASSERT_TRUE(a.warning.has_value());
    EXPECT_EQ(a.warning_code, "similar_to_common_password");
    EXPECT_EQ(a.suggestion_codes,
              (std::vector<std::string>{"add_another_word", "capitalization", "l33t_substitution"}));
    ASSERT_EQ(a.suggestions.size(), a.suggestion_codes.size());
    for (const auto& s : a.suggestions) EXPECT_FALSE(s.empty());
}

TEST(PasswordPolicyTest, StrongPasswordIsAcceptedWithoutFeedback) {
    const auto a = password_policy::assess_password(kStrong);
    EXPECT_EQ(a.score, 4);
    EXPECT_EQ(a.label, "très fort");
    EXPECT_TRUE(a.meets_length);
    EXPECT_TRUE(a.meets_score);
    EXPECT_FALSE(a.warning.has_value());
    EXPECT_FALSE(a.warning_code.has_value());
    EXPECT_TRUE(a.suggestions.empty());
    EXPECT_TRUE(a.suggestion_codes.empty());

    const auto r = password_policy::validate_new_password(kStrong, kStrong);
    ASSERT_TRUE(r.has_value());
    // On success the value held is the assessment itself, equal to what assess_password returned.
    EXPECT_EQ(*r, a);
}

TEST(PasswordPolicyTest, ContextWordsLowerTheScore) {
    const std::string pw = "QuillonbriskVardemont";
    // The context words differ in case from their spelling in the password, yet the score is still
    // expected to drop below the policy's minimum.
    const std::array<std::string_view, 2> context = {"quillonbrisk", "VARDEMONT"};
    const auto plain = password_policy::assess_password(pw);
    const auto with_context = password_policy::assess_password_with_context(pw, context);
    EXPECT_TRUE(plain.meets_score);
    EXPECT_LT(with_context.score, plain.score);
    EXPECT_FALSE(with_context.meets_score);
    // An empty context must give exactly the plain assessment.
    EXPECT_EQ(password_policy::assess_password_with_context(pw, {}), plain);
}

}  // namespace
