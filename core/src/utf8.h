// UTF-8 decoding shared by the engine and the GUI's text rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace utf8 {

// Decodes one scalar value at `pos`, advancing it; malformed input (bad lead
// or continuation bytes, overlong forms, surrogates, values past U+10FFFF)
// gives U+FFFD for one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);

}  // namespace utf8
