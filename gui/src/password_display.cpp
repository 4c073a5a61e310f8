/*
 * Recomputes every password-screen field from the current texts on each call: strength assessment,
 * checklist, confirmation match and whether the user may go on. The rule for going on depends on
 * the App's encrypt mode.
 */
#include "password_display.h"

#include "password_policy.h"
#include "ui_text.h"

namespace controller {

void update_password_display(App& app, const PasswordUiState& passwords) {
    const auto assessment = password_policy::assess_password(passwords.password_text.view());
    app.set_password_score(assessment.score);
    app.set_password_score_label(qtext(assessment.label));
    app.set_password_meets_length(assessment.meets_length);
    app.set_password_meets_score(assessment.meets_score);
    app.set_password_warning(qtext(assessment.warning.value_or("")));
    const bool has_confirm = !passwords.confirm_text.empty();
    const bool match = has_confirm && passwords.confirm_text.view() == passwords.password_text.view();
    app.set_password_confirm_has_content(has_confirm);
    app.set_password_match_ok(match);
    // Each update clears any earlier validation error.
    app.set_password_validation_error(QString());
    // Encryption needs a matching confirmation, enough length and enough score. Decryption needs
    // only a non-empty password.
    if (app.get_is_encrypt_mode())
        app.set_password_acceptable(match && assessment.meets_length && assessment.meets_score);
    else
        app.set_password_acceptable(!passwords.password_text.empty());
}

}  // namespace controller
