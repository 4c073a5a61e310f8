// Folder listings on POSIX systems: readdir, with fstatat where the entry's type is not given.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "folder_listing.h"

namespace folder_listing {

namespace fs = std::filesystem;

// Skips "." and "..". A folder or link is judged by d_type; any other entry, including DT_UNKNOWN,
// is checked with fstatat without following links. Only entries that are neither folders nor links
// get a size.
std::expected<std::vector<Entry>, io::IoError> list(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::unexpected(io::IoError::last_os_error());
    const int dfd = ::dirfd(dir);
    std::vector<Entry> out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        Entry entry{fs::path(std::string(name)), false, 0};
        // The entry itself (lstat semantics): a link to a folder is a file of size 0.
        if (e->d_type == DT_DIR) {
            entry.is_dir = true;
        } else if (e->d_type != DT_LNK) {
            struct stat st {};
            // An entry that vanished between readdir and fstatat is left out of the listing.
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            entry.is_dir = S_ISDIR(st.st_mode);
            if (!entry.is_dir && !S_ISLNK(st.st_mode)) entry.size = static_cast<std::uint64_t>(st.st_size);
        }
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    return out;
}

// Follows links, and reports size 0 for a folder.
std::expected<Status, io::IoError> status_following_links(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(io::IoError::from_os_code(errno));
    const bool is_dir = S_ISDIR(st.st_mode);
    return Status{is_dir, is_dir ? 0 : static_cast<std::uint64_t>(st.st_size)};
}

// The single root "/" when it is a folder, otherwise an empty list.
std::vector<fs::path> drive_roots() {
    const auto st = status_following_links("/");
    if (st && st->is_dir) return {fs::path("/")};
    return {};
}

}  // namespace folder_listing
