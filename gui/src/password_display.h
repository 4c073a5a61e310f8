// The typed password and confirmation, and what the password screen shows of
// them while the user types.
#pragma once

#include "app.h"
#include "wiped_text.h"

namespace controller {

struct PasswordUiState {
    WipedText password_text;
    WipedText confirm_text;
};

// Score, label, warning, checklist, match and whether "Continuer" is allowed.
void update_password_display(App& app, const PasswordUiState& passwords);

}  // namespace controller
