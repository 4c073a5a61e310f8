// UTF-8 decoding shared by the engine and the GUI's text rules, and the
// UTF-16 side of the Windows API (names, messages, environment values).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// Decodes one scalar value at `pos`, advancing it; malformed input (bad lead
// or continuation bytes, overlong forms, surrogates, values past U+10FFFF)
// gives U+FFFD for one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Appends the UTF-8 form of one scalar value.
void append_code_point(std::string& out, char32_t c);

// True when every high surrogate is followed by a low one and no low
// surrogate stands alone, i.e. the text is valid Unicode.
bool is_well_formed_utf16(std::u16string_view s);

// UTF-8 form of UTF-16 text; each unpaired surrogate becomes U+FFFD.
std::string from_utf16(std::u16string_view s);

#ifdef _WIN32
// wchar_t text of the Windows API is UTF-16.
inline std::u16string utf16_of(std::wstring_view w) { return std::u16string(w.begin(), w.end()); }
#endif

}  // namespace utf8
