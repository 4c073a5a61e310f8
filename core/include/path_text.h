// Paths as UTF-8 text and the names they end in: pure rules, no system call
// but the current folder's name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fs_util {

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

}  // namespace fs_util
