/*
 * Cuts path text into components by Windows or POSIX rules, and derives parent, file name, stem,
 * extension and join from them. parse_head finds the prefix and whether a separator follows it.
 * components then walks the names and records each one's end offset, which parent uses to cut the
 * original text. Under verbatim prefixes only the backslash separates.
 */
#include "path_rules.h"

namespace path_rules {

namespace {

enum class PrefixKind { None, Disk, Unc, DeviceNs, Verbatim, VerbatimDisk, VerbatimUnc };

// prefix_len counts the bytes of the prefix. physical_root means a separator follows it directly.
struct Head {
    PrefixKind prefix = PrefixKind::None;
    std::size_t prefix_len = 0;
    bool physical_root = false;

    bool verbatim() const {
        return prefix == PrefixKind::Verbatim || prefix == PrefixKind::VerbatimDisk ||
               prefix == PrefixKind::VerbatimUnc;
    }
    // Share and device prefixes stand for a root even without a separator.
    bool implicit_root() const { return prefix != PrefixKind::None && prefix != PrefixKind::Disk && !verbatim(); }
    bool has_root() const { return physical_root || implicit_root(); }
};

bool is_drive(std::string_view s) {
    return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Length of the next name and of what follows it up to the next name.
std::size_t next_name(std::string_view s, bool verbatim) {
    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '\\' || (!verbatim && s[i] == '/'))) ++i;
    return i;
}

Head parse_head(std::string_view path, PathStyle style) {
    Head h;
    if (style == PathStyle::Posix) {
        h.physical_root = !path.empty() && path[0] == '/';
        return h;
    }
    const auto sep = [](char c) { return c == '\\' || c == '/'; };
    // Two leading separators start a verbatim, device or UNC prefix.
    if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
        std::string_view rest = path.substr(2);
        if (rest.size() >= 2 && rest[0] == '?' && rest[1] == '\\') {
            rest = rest.substr(2);
            if (rest.size() >= 4 && rest.substr(0, 4) == "UNC\\") {
                std::string_view after = rest.substr(4);
                const std::size_t server = next_name(after, true);
                // "\\?\" and "UNC\" are 4 bytes each. For "\\?\UNC\srv\share\x" the server is 3,
                // the share 5, and len = 4+4+3+1+5 = 17, ending after "share".
                std::size_t len = 4 + 4 + server;
                if (server < after.size()) {
                    const std::size_t share = next_name(after.substr(server + 1), true);
                    len += 1 + share;
                }
                h.prefix = PrefixKind::VerbatimUnc;
                h.prefix_len = len;
            } else {
                const std::size_t n = next_name(rest, true);
                std::string_view name = rest.substr(0, n);
                // "\\?\C:" becomes VerbatimDisk with prefix_len 6; any other name gives a plain
                // Verbatim prefix.
                h.prefix = (n == 2 && is_drive(name)) ? PrefixKind::VerbatimDisk : PrefixKind::Verbatim;
                h.prefix_len = 4 + n;
            }
        } else if (rest.size() >= 2 && rest[0] == '.' && sep(rest[1])) {
            const std::size_t n = next_name(rest.substr(2), false);
            h.prefix = PrefixKind::DeviceNs;
            h.prefix_len = 4 + n;
        } else {
            const std::size_t server = next_name(rest, false);
            // A UNC prefix needs a non-empty server, a separator and a non-empty share.
            // "\\srv\share\x" gives 2+3+1+5 = 11, while "\\srv" or "\\srv\" gets no prefix.
            if (server > 0 && server < rest.size()) {
                const std::size_t share = next_name(rest.substr(server + 1), false);
                if (share > 0) {
                    h.prefix = PrefixKind::Unc;
                    h.prefix_len = 2 + server + 1 + share;
                }
            }
        }
    } else if (is_drive(path)) {
        h.prefix = PrefixKind::Disk;
        h.prefix_len = 2;
    }
    // Only the byte right after the prefix can make a root, so "C:foo" stays drive-relative.
    if (h.prefix_len < path.size()) {
        const char c = path[h.prefix_len];
        h.physical_root = h.verbatim() ? c == '\\' : sep(c);
    }
    return h;
}

}  // namespace

bool is_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

char separator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

std::vector<Component> components(std::string_view path, PathStyle style) {
    std::vector<Component> out;
    const Head h = parse_head(path, style);
    std::size_t pos = 0;
    if (h.prefix != PrefixKind::None) {
        out.push_back({ComponentKind::Prefix, path.substr(0, h.prefix_len), h.prefix_len});
        pos = h.prefix_len;
    }
    const std::string_view root_text = style == PathStyle::Windows ? "\\" : "/";
    if (h.physical_root) {
        // The root consumes its one separator, so its end is just past it.
        ++pos;
        out.push_back({ComponentKind::RootDir, root_text, pos});
    } else if (h.implicit_root()) {
        out.push_back({ComponentKind::RootDir, root_text, pos});
    }
    const auto sep = [&](char c) { return h.verbatim() ? c == '\\' : is_separator(c, style); };
    // A leading "." of a relative path is kept: "./x" is not "x".
    if (!h.has_root() && pos < path.size() && path[pos] == '.' && (pos + 1 == path.size() || sep(path[pos + 1]))) {
        ++pos;
        out.push_back({ComponentKind::CurDir, path.substr(pos - 1, 1), pos});
    }
    while (pos < path.size()) {
        std::size_t end = pos;
        while (end < path.size() && !sep(path[end])) ++end;
        const std::string_view name = path.substr(pos, end - pos);
        // Repeated separators produce empty names, which are skipped. A "." is skipped too, except
        // under a verbatim prefix.
        if (name == "..")
            out.push_back({ComponentKind::ParentDir, name, end});
        else if (name == "." && h.verbatim())
            out.push_back({ComponentKind::CurDir, name, end});
        else if (!name.empty() && name != ".")
            out.push_back({ComponentKind::Normal, name, end});
        pos = end < path.size() ? end + 1 : end;
    }
    return out;
}

std::optional<std::string> parent(std::string_view path, PathStyle style) {
    const std::vector<Component> comps = components(path, style);
    if (comps.empty()) return std::nullopt;
    const ComponentKind last = comps.back().kind;
    // A bare root or prefix has no parent.
    if (last == ComponentKind::Prefix || last == ComponentKind::RootDir) return std::nullopt;
    // A single relative name such as "a" has the empty text as parent.
    if (comps.size() == 1) return std::string();
    // The cut is at the end of the second-to-last component: "/a/b" gives "/a", and "/a" gives
    // "/".
    return std::string(path.substr(0, comps[comps.size() - 2].end));
}

std::optional<std::string> file_name(std::string_view path, PathStyle style) {
    const std::vector<Component> comps = components(path, style);
    if (comps.empty() || comps.back().kind != ComponentKind::Normal) return std::nullopt;
    return std::string(comps.back().text);
}

std::optional<std::string> file_stem(std::string_view path, PathStyle style) {
    std::optional<std::string> name = file_name(path, style);
    if (!name) return std::nullopt;
    const std::size_t dot = name->rfind('.');
    // A leading dot is part of the name: ".bashrc" keeps its whole name, and "a.tar.gz" gives
    // "a.tar".
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

std::optional<std::string> extension(std::string_view path, PathStyle style) {
    std::optional<std::string> name = file_name(path, style);
    if (!name) return std::nullopt;
    const std::size_t dot = name->rfind('.');
    // "a." gives the empty extension, and ".bashrc" gives none.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

std::string join(std::string_view base, std::string_view more, PathStyle style) {
    const Head bh = parse_head(base, style);
    const Head mh = parse_head(more, style);
    // On Windows any prefix makes `more` replace base, even "D:x". On POSIX only a leading slash
    // does.
    const bool more_absolute = style == PathStyle::Posix ? mh.physical_root : (mh.prefix != PrefixKind::None);
    if (more_absolute) return std::string(more);
    std::string out(base);
    if (mh.has_root()) {
        // "\x" on a drive keeps the drive: "C:foo" + "\x" is "C:\x".
        out.resize(bh.prefix_len);
        out.append(more);
        return out;
    }
    bool need_sep = !out.empty() && !is_separator(out.back(), style);
    // A bare drive takes no separator: "C:" joined with "x" gives "C:x".
    if (bh.prefix == PrefixKind::Disk && bh.prefix_len == out.size()) need_sep = false;
    if (need_sep) out.push_back(separator(style));
    out.append(more);
    return out;
}

}  // namespace path_rules
