/*
 * Trims and tests Unicode white space by walking code points with utf8::next_code_point, and
 * rewrites undecodable bytes as U+FFFD so that the result is valid UTF-8.
 */
#include "text_rules.h"

#include "utf8.h"

namespace text_rules {

bool is_white_space(char32_t c) { return utf8::is_white_space(c); }

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        // `next` is committed to pos only for a white-space code point, so the first other code
        // point stops the scan with pos at its start.
        if (!is_white_space(utf8::next_code_point(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim(std::string_view text) {
    text = trim_start(text);
    // Scan forward, remembering where the last non-space code point ends.
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = utf8::next_code_point(text, pos);
        if (!is_white_space(c)) end = pos;
    }
    // For " a b ", trim_start leaves "a b " and end stops at 3, just after b. An empty or
    // all-space text keeps end at 0.
    return text.substr(0, end);
}

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        const char32_t c = utf8::next_code_point(bytes, pos);
        // Only a lone byte of 0x80 or above decoded as U+FFFD is invalid. A real U+FFFD in the
        // input spans three bytes and is copied unchanged.
        if (c == 0xFFFD && pos - start == 1 && static_cast<unsigned char>(bytes[start]) >= 0x80)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(start, pos - start));
    }
    return out;
}

}  // namespace text_rules
