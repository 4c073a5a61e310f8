#include "extract/archive_path_rules.h"

#include "path_text.h"

namespace archive_path_rules {

namespace {

bool is_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The port number after COM or LPT: a digit 1-9, or a superscript 1, 2 or 3
// in UTF-8 (C2 B9, C2 B2, C2 B3), which Windows reserves as well.
bool is_port_number(std::string_view n) {
    if (n.size() == 1) return n[0] >= '1' && n[0] <= '9';
    return n.size() == 2 && n[0] == '\xC2' && (n[1] == '\xB9' || n[1] == '\xB2' || n[1] == '\xB3');
}

// Win32 opens a device for these names whatever follows their first dot, and
// ignores spaces before that dot: "nul.txt" and "Com1 .log" are devices.
// CONIN$ and CONOUT$ are the console itself: what is written there is shown.
bool is_device_name(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (equals_ignoring_case(stem, device)) return true;
    if (stem.size() < 4 || !is_port_number(stem.substr(3))) return false;
    return equals_ignoring_case(stem.substr(0, 3), "com") || equals_ignoring_case(stem.substr(0, 3), "lpt");
}

// A name Windows would store under another name, refuse, or open as a device.
bool windows_can_hold(std::string_view name) {
    if (path_text::win32_refuses_name(name)) return false;
    // Win32 drops a trailing dot or space: "a." would be restored as "a".
    if (name.back() == '.' || name.back() == ' ') return false;
    return !is_device_name(name);
}

}  // namespace

bool is_safe_relative_path(std::string_view path, PathStyle style) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    if (is_separator(path.front(), style)) return false;
    bool named = false;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = i;
        while (j < path.size() && !is_separator(path[j], style)) ++j;
        const std::string_view name = path.substr(i, j - i);
        i = j + 1;
        if (name.empty()) continue;  // repeated or trailing separator
        if (name == "..") return false;
        if (name == ".") {
            if (!named) return false;
            continue;
        }
        if (style == PathStyle::Windows && !windows_can_hold(name)) return false;
        named = true;
    }
    return named;  // not only separators and dots
}

}  // namespace archive_path_rules
