/*
 * Checks a candidate password against a minimum length in code points and a minimum strength score
 * from the estimator, and reports failures as PasswordPolicyError values with French messages.
 * assess_password_with_context collects the score, label and estimator feedback without refusing
 * anything. validate_new_password applies the rules in a fixed order (length, then score, then
 * confirmation) and returns the first one that fails.
 */
#include "password_policy.h"

#include <utility>

#include "estimator/estimator.h"

namespace password_policy {

// minimum_ holds a length here but a score in too_weak; each factory sets only the fields its
// kind's message reads.
PasswordPolicyError PasswordPolicyError::too_short(std::size_t length, std::size_t minimum) {
    PasswordPolicyError e(Kind::TooShort);
    e.length_ = length;
    e.minimum_ = minimum;
    return e;
}

PasswordPolicyError PasswordPolicyError::too_weak(std::uint8_t score, std::uint8_t minimum, std::string feedback) {
    PasswordPolicyError e(Kind::TooWeak);
    e.score_ = score;
    e.minimum_ = minimum;
    e.feedback_ = std::move(feedback);
    return e;
}

PasswordPolicyError PasswordPolicyError::mismatch() { return PasswordPolicyError(Kind::Mismatch); }

std::string PasswordPolicyError::message() const {
    switch (kind_) {
        case Kind::TooShort:
            return "mot de passe trop court : " + std::to_string(length_) + " caractère(s), minimum requis " +
                   std::to_string(minimum_);
        case Kind::TooWeak:
            // For example, score 1 with minimum 3 gives "(score 1/4, minimum requis 3/4)" followed
            // by feedback_, which already carries its own leading separator or is empty.
            return "mot de passe trop faible (score " + std::to_string(score_) + "/4, minimum requis " +
                   std::to_string(minimum_) + "/4)" + feedback_;
        case Kind::Mismatch: return "les deux saisies du mot de passe ne correspondent pas";
    }
    return {};
}

std::string_view PasswordPolicyError::debug_name() const {
    switch (kind_) {
        case Kind::TooShort: return "TooShort";
        case Kind::TooWeak: return "TooWeak";
        case Kind::Mismatch: return "Mismatch";
    }
    return {};
}

std::string_view label_for_score(std::uint8_t score) {
    switch (score) {
        case 0: return "très faible";
        case 1: return "faible";
        case 2: return "moyen";
        case 3: return "fort";
        // Scores run from 0 to 4; anything above 3, including out-of-range values, gets the
        // strongest label.
        default: return "très fort";
    }
}

PasswordAssessment assess_password(std::string_view password) { return assess_password_with_context(password, {}); }

PasswordAssessment assess_password_with_context(std::string_view password,
                                                std::span<const std::string_view> context_words) {
    // Counts code points, not bytes, so "é" counts once toward MIN_PASSWORD_LENGTH.
    const std::size_t count = estimator::count_code_points(password);
    const estimator::Estimate estimate = estimator::estimate(password, context_words);

    PasswordAssessment a;
    a.score = estimate.score;
    a.label = std::string(label_for_score(a.score));
    a.meets_length = count >= MIN_PASSWORD_LENGTH;
    a.meets_score = a.score >= MIN_PASSWORD_SCORE;
    if (estimate.feedback) {
        if (const auto& w = estimate.feedback->warning) {
            a.warning = std::string(w->text);
            a.warning_code = std::string(w->code);
        }
        for (const auto& s : estimate.feedback->suggestions) {
            a.suggestions.emplace_back(s.text);
            a.suggestion_codes.emplace_back(s.code);
        }
    }
    return a;
}

std::expected<PasswordAssessment, PasswordPolicyError> validate_new_password(std::string_view password,
                                                                             std::string_view confirmation) {
    PasswordAssessment a = assess_password(password);
    // The confirmation is compared last, so a short or weak password is reported even when the two
    // entries also differ. The length is counted again only for the message.
    if (!a.meets_length) {
        return std::unexpected(
            PasswordPolicyError::too_short(estimator::count_code_points(password), MIN_PASSWORD_LENGTH));
    }
    if (!a.meets_score) {
        std::string feedback = a.warning ? " — " + *a.warning : std::string();
        return std::unexpected(PasswordPolicyError::too_weak(a.score, MIN_PASSWORD_SCORE, std::move(feedback)));
    }
    // This is a byte comparison, so the same text in two Unicode normalization forms counts as a
    // mismatch.
    if (password != confirmation) return std::unexpected(PasswordPolicyError::mismatch());
    return a;
}

}  // namespace password_policy
