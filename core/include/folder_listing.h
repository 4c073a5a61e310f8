// What the application's folder browsers ask of the file system: a folder's
// entries as its enumeration describes them, one path's metadata with links
// followed, and the volume roots. Plain facts; the labels and the order the
// browsers show are theirs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "io_error.h"

namespace folder_listing {

// One entry of a folder, its link not followed: a link to a folder is not a
// folder, and its size is the one the enumeration gives (0 on POSIX).
struct Entry {
    std::filesystem::path name;
    bool is_dir = false;
    std::uint64_t size = 0;
};

// Every entry but "." and "..", in the enumeration's order; an entry whose
// metadata cannot be read is left out. An empty drive root lists nothing.
std::expected<std::vector<Entry>, io::IoError> list(const std::filesystem::path& folder);

// Metadata of a path, links followed. The size is 0 for a folder, and where
// the length of a file cannot be read.
struct Status {
    bool is_dir = false;
    std::uint64_t size = 0;
};
std::expected<Status, io::IoError> status_following_links(const std::filesystem::path& p);

// The volume roots that are folders now: "A:\" to "Z:\" in that order on
// Windows, "/" elsewhere.
std::vector<std::filesystem::path> drive_roots();

}  // namespace folder_listing
