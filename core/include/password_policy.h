// Password rules for new containers: at least 12 characters, an estimator
// score of at least 3 out of 4, and a confirmation typed identically. Also the
// strength description shown while the user types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace password_policy {

inline constexpr std::size_t MIN_PASSWORD_LENGTH = 12;  // Unicode code points
inline constexpr std::uint8_t MIN_PASSWORD_SCORE = 3;   // on the estimator's 0-4 scale

struct PasswordAssessment {
    std::uint8_t score = 0;
    std::string label;  // French label of the score
    bool meets_length = false;
    bool meets_score = false;
    std::optional<std::string> warning;       // English, from the estimator
    std::optional<std::string> warning_code;  // present exactly when `warning` is
    std::vector<std::string> suggestions;
    std::vector<std::string> suggestion_codes;  // same order as `suggestions`
    bool operator==(const PasswordAssessment&) const = default;
};

class PasswordPolicyError {
public:
    enum class Kind { TooShort, TooWeak, Mismatch };

    static PasswordPolicyError too_short(std::size_t length, std::size_t minimum);
    static PasswordPolicyError too_weak(std::uint8_t score, std::uint8_t minimum, std::string feedback);
    static PasswordPolicyError mismatch();

    Kind kind() const { return kind_; }
    std::size_t length() const { return length_; }    // TooShort: the character count
    std::size_t minimum() const { return minimum_; }  // TooShort: 12; TooWeak: 3
    std::uint8_t score() const { return score_; }     // TooWeak
    // TooWeak: " — " and the estimator's warning, or empty without a warning.
    const std::string& feedback() const { return feedback_; }

    std::string message() const;
    std::string_view debug_name() const;
    bool operator==(const PasswordPolicyError&) const = default;

private:
    explicit PasswordPolicyError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::size_t length_ = 0;
    std::size_t minimum_ = 0;
    std::uint8_t score_ = 0;
    std::string feedback_;
};

// French label of a score: "très faible", "faible", "moyen", "fort", "très fort".
std::string_view label_for_score(std::uint8_t score);

// Borrowed UTF-8 text; nothing is kept or copied beyond the call.
PasswordAssessment assess_password(std::string_view password);
PasswordAssessment assess_password_with_context(std::string_view password,
                                                std::span<const std::string_view> context_words);
std::expected<PasswordAssessment, PasswordPolicyError> validate_new_password(std::string_view password,
                                                                             std::string_view confirmation);

}  // namespace password_policy
