// What the start-up reads of the environment for the demonstration
// variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace controller {

// Environment lookup for the demonstration variables: unset or not valid Unicode
// (bad UTF-8 bytes, or UTF-16 with an unpaired surrogate on Windows) gives none.
std::optional<std::string> system_getenv(const char* name);

// CORVANE_GUI_DEMO_SCREEN: an optional sign and decimal digits only, in int range.
std::optional<int> parse_demo_screen(std::string_view value);

}  // namespace controller
