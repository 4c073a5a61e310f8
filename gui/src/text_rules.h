// Small UTF-8 helpers shared by the controller: Unicode white space, trimming
// and lossy conversion of OS bytes into valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace text_rules {

// The Unicode White_Space property (the set that trimming and the licence
// transforms treat as white space).
bool is_white_space(char32_t c);

// `text` without its leading (and trailing) Unicode white space.
std::string_view trim_start(std::string_view text);
std::string_view trim(std::string_view text);

// True when every code point of `text` is white space (the empty text too).
bool is_blank(std::string_view text);

// A text holding U+0000 names no file: the system reads a path only up to its
// first NUL, so such a path or name must be refused before it reaches a system call.
inline bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Valid UTF-8: invalid sequences are replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace text_rules
