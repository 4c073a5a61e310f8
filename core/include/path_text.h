// Paths as UTF-8 text and the names they end in: pure rules, no system call
// but the current folder's name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace path_text {

bool is_valid_utf8(std::string_view text);

// The same path without trailing separators and "." components ("docs/",
// "docs/." -> "docs"); "." when nothing but those is left of a relative path.
std::filesystem::path strip_trailing_dots(const std::filesystem::path& p);

// The name of what `p` names: "docs/" and "docs/." name docs, "." the current
// folder; a root, an empty path and a path ending in ".." have none.
std::optional<std::filesystem::path> final_name(const std::filesystem::path& p);

// UTF-8 text of one file name, or nothing when the name is not valid Unicode.
std::optional<std::string> name_utf8(const std::filesystem::path& name);

// A path spelled in UTF-8 (archive paths, texts shown to the user), and back.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string utf8_text(const std::filesystem::path& p);

// The folder a new item beside `target` goes into; "." when there is none.
std::filesystem::path parent_or_current(const std::filesystem::path& target);

// True when `name` holds a character Win32 cannot keep in a file name: a colon
// (a drive, or an NTFS stream even under \\?\), one of < > " | ? *, either
// slash, or a control character. Volumes written by other systems hold such
// names; Win32 opens something else for them, or nothing.
template <class Char>
constexpr bool win32_refuses_name(std::basic_string_view<Char> name) {
    for (const Char c : name) {
        if (static_cast<std::make_unsigned_t<Char>>(c) < 0x20) return true;
        switch (c) {
            case ':':
            case '<':
            case '>':
            case '"':
            case '|':
            case '?':
            case '*':
            case '/':
            case '\\': return true;
            default: break;
        }
    }
    return false;
}

// The entry `name` of the folder `folder`: the name appended to the folder's
// text as one component, never parsed as a path, so that no drive, root or
// separator is taken from it (on Windows, "/" would make "c:x" a path of its
// own). A bare drive ("C:") gets no separator, as "C:x" is its entry.
std::filesystem::path child_path(const std::filesystem::path& folder, const std::filesystem::path& name);

}  // namespace path_text
