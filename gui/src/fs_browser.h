// The file-system side of the two in-app browsers and of the selection:
// folder and drive listings, single-path descriptions, size and type labels,
// breadcrumb segments and the home folder. Plain records and UTF-8 texts; no
// window involved.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io_error.h"
#include "path_rules.h"

namespace fs_browser {

struct EntryInfo {
    std::string name;
    std::string path;
    std::string size_label;
    std::string kind_label;
    bool is_dir = false;
    bool operator==(const EntryInfo&) const = default;
};

struct BreadcrumbSegment {
    std::string label;
    std::string path;
    bool operator==(const BreadcrumbSegment&) const = default;
};

inline constexpr std::string_view OPEN_ERROR_PREFIX = "Impossible d'ouvrir ce dossier : ";
inline constexpr std::string_view NO_SIZE = "\xE2\x80\x94";  // em dash
inline constexpr std::string_view DRIVE_LIST_LABEL = "Poste de travail";
// The reason given for a path that holds U+0000.
inline constexpr std::string_view NUL_IN_PATH = "le chemin contient un caractère nul";

// The folder's entries (folders first, then files, each sorted by lower-cased
// name), or the drive list for the empty path, or the French error line (also for
// a path holding U+0000, which is not handed to the system).
std::expected<std::vector<EntryInfo>, std::string> list_directory(const std::filesystem::path& folder);

// Metadata of one path, following links; none when it cannot be read or holds U+0000.
std::optional<EntryInfo> describe_path(const std::filesystem::path& path);

std::string format_size(std::uint64_t bytes);

// "Fichier EXT" for a file with an extension, "Fichier" otherwise.
std::string extension_label(std::string_view path, path_rules::PathStyle style = path_rules::NATIVE);

std::vector<BreadcrumbSegment> breadcrumb_segments(std::string_view path,
                                                   path_rules::PathStyle style = path_rules::NATIVE);

// USERPROFILE unchanged when set; otherwise HOME on POSIX systems, "C:\" on Windows.
std::filesystem::path home_dir();

// ---- pieces exposed for tests ----

// The sort key: the name with the full Unicode lower-case mapping, as UTF-8.
std::string sort_key(std::string_view name);
// Folders first, each group stably sorted by sort_key.
void sort_entries(std::vector<EntryInfo>& folders, std::vector<EntryInfo>& files);
// Entry path: the folder text, a separator unless it ends with one (or is a
// bare drive), then the name.
std::string entry_path(std::string_view folder, std::string_view name,
                       path_rules::PathStyle style = path_rules::NATIVE);
// The drive list entry for a root ("C:\" or "/").
EntryInfo drive_entry(std::string_view root);
// The listing error line for an OS failure.
std::string open_error(const io::IoError& error);
// A path as text shown to the user (invalid names get U+FFFD); texts go back
// to paths through path_text::path_from_utf8.
std::string path_text(const std::filesystem::path& p);

}  // namespace fs_browser
