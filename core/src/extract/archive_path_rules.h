// Which archive paths an extraction may create, as a pure text rule. The path
// style is a parameter, so the Windows rules run in every build's tests.
#pragma once

#include <string_view>

#include "path_style.h"

namespace archive_path_rules {

using path_style::NATIVE;
using path_style::PathStyle;

// True when `path` names an item below the extraction root, by relative
// names only: not empty, no NUL, no root, no ".." and no leading "."
// component ("." further on and repeated separators are harmless). On
// Windows "\" separates too, and every name must be one that Windows keeps
// as written: no drive or stream colon, none of < > " | ? * or control
// characters, no trailing dot or space, no device name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, COM and LPT followed by a superscript 1, 2 or 3, CONIN$,
// CONOUT$, in any case, with or without an extension, spaces before it too).
bool is_safe_relative_path(std::string_view path, PathStyle style);

}  // namespace archive_path_rules
