// Paths as UTF-8 text and the names they end in.
#include "path_text.h"

#include <system_error>

#include "utf8.h"

namespace path_text {

namespace fs = std::filesystem;

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        // The decoder marks a malformed sequence with U+FFFD for one byte; a
        // real U+FFFD takes three.
        if (utf8::next_code_point(s, pos) == 0xFFFD && pos - start == 1) return false;
    }
    return true;
}

fs::path strip_trailing_dots(const fs::path& p) {
    fs::path t = p;
    while (!t.empty() && t.has_relative_path() && (!t.has_filename() || t.filename() == ".")) t = t.parent_path();
    if (t.empty() && !p.empty()) return fs::path(".");
    return t;
}

std::optional<fs::path> final_name(const fs::path& p) {
    fs::path t = strip_trailing_dots(p);
    if (t == ".") {
        // The current folder has a name of its own.
        std::error_code ec;
        t = fs::absolute(t, ec);
        if (ec) return std::nullopt;
        t = strip_trailing_dots(t);
    }
    // A root ("/", "C:\", "C:", a share) has no relative part.
    if (t.empty() || !t.has_relative_path()) return std::nullopt;
    fs::path name = t.filename();
    if (name.empty() || name == "..") return std::nullopt;
    return name;
}

fs::path path_from_utf8(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8_text(const fs::path& p) {
    const auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::optional<std::string> name_utf8(const fs::path& name) {
#ifdef _WIN32
    const std::u16string w = utf8::utf16_of(name.native());
    if (!utf8::is_well_formed_utf16(w)) return std::nullopt;
    return utf8::from_utf16(w);
#else
    const std::string& s = name.native();
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
#endif
}

fs::path parent_or_current(const fs::path& target) {
    fs::path parent = target.parent_path();
    if (parent.empty()) return fs::path(".");
    return parent;
}

fs::path child_path(const fs::path& folder, const fs::path& name) {
    fs::path::string_type text = folder.native();
#ifdef _WIN32
    const bool bare_drive = text.size() == 2 && text[1] == L':';
    if (!text.empty() && text.back() != L'\\' && text.back() != L'/' && !bare_drive) text += L'\\';
#else
    if (!text.empty() && text.back() != '/') text += '/';
#endif
    text += name.native();
    return fs::path(std::move(text));
}

}  // namespace path_text
