/*
 * Converts between UTF-8, UTF-16 and code points, and tells Unicode white space apart. Decoding
 * never fails: each bad or unpaired unit becomes U+FFFD and is skipped, so a caller can always
 * advance. from_utf16 joins the two directions, decoding surrogate pairs with next_utf16 and
 * encoding each result with append_code_point.
 */
#include "utf8.h"

namespace utf8 {

// `pos` must be below s.size(), since the lead byte is read unchecked. Any bad sequence moves
// `pos` by one byte only, so the next call starts again at the byte after the bad lead.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // A lead byte whose sequence would run past the end of `s`.
    if (pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(pos + k);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms through `min` (C0 80 gives cp 0, below 0x80), surrogates, and values
    // past U+10FFFF.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        // The run U+2000 to U+200A, which the cases above leave out.
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// Example: U+00E9 takes the two-byte branch: 0xE9 >> 6 = 3 gives C3, and 0xE9 & 0x3F = 0x29 gives
// A9.
void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace {

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes the scalar value at `pos`, advancing it; an unpaired surrogate gives
// U+FFFD for one unit, and `ok` is cleared.
char32_t next_utf16(std::u16string_view s, std::size_t& pos, bool& ok) {
    const char16_t u = s[pos++];
    if (is_high_surrogate(u) && pos < s.size() && is_low_surrogate(s[pos]))
        return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[pos++]) - 0xDC00);
    if (is_high_surrogate(u) || is_low_surrogate(u)) {
        ok = false;
        return 0xFFFD;
    }
    return u;
}

}  // namespace

bool is_well_formed_utf16(std::u16string_view s) {
    bool ok = true;
    // Stops at the first unpaired surrogate.
    for (std::size_t pos = 0; pos < s.size() && ok;) next_utf16(s, pos, ok);
    return ok;
}

std::string from_utf16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    bool ok = true;
    // `ok` is ignored here, so each unpaired surrogate is written as U+FFFD rather than failing
    // the conversion.
    for (std::size_t pos = 0; pos < s.size();) append_code_point(out, next_utf16(s, pos, ok));
    return out;
}

}  // namespace utf8
