/*
 * Lists a folder's entries with name, folder flag and size, never counting a link as a folder, and
 * gives the link-following status of one path and the drive roots. On Windows the listing uses
 * FindFirstFileExW and the status std::filesystem; elsewhere opendir, readdir and fstatat list,
 * and stat gives the status. find_error_means_empty is built on every platform, so the rule for an
 * empty listing can be checked anywhere.
 */
#include "folder_listing.h"

#include <string>
#include <string_view>
#include <system_error>

#include "folder_listing_rules.h"
#include "folder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#endif

namespace folder_listing {

namespace fs = std::filesystem;

// A find that fails with file-not-found on a path that is a folder means it has no entries; the
// same code on a path that is no folder stays an error.
bool find_error_means_empty(std::uint32_t win32_code, bool folder_is_directory) {
    constexpr std::uint32_t error_file_not_found = 2;
#ifdef _WIN32
    static_assert(error_file_not_found == ERROR_FILE_NOT_FOUND);
#endif
    return win32_code == error_file_not_found && folder_is_directory;
}

#ifdef _WIN32

std::expected<std::vector<Entry>, io::IoError> list(const fs::path& folder) {
    std::wstring pattern = folder.native();
    // A backslash is added unless one ends the path or it is a bare drive: "D:\data" gives
    // "D:\data\*", "D:\" gives "D:\*", and "D:" gives "D:*", the drive's current folder.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' &&
        !(pattern.size() == 2 && pattern[1] == L':'))
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Asked only after the failure, to tell an empty folder from a missing path.
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        const bool is_dir = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        if (find_error_means_empty(code, is_dir)) return std::vector<Entry>{};
        return std::unexpected(io::IoError::from_os_code(static_cast<int>(code)));
    }
    std::vector<Entry> out;
    do {
        const std::wstring_view name(data.cFileName);
        // In a do-while, continue jumps to the condition, so FindNextFileW still moves on.
        if (name == L"." || name == L"..") continue;
        // A name surrogate (directory link, junction) is a link, not a folder.
        const bool surrogate =
            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (data.dwReserved0 & 0x20000000u);
        const bool is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !surrogate;
        // The size is joined from its two 32-bit halves; folders report 0.
        const std::uint64_t size =
            is_dir ? 0 : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        out.push_back({fs::path(std::wstring(name)), is_dir, size});
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return out;
}

std::expected<Status, io::IoError> status_following_links(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec) return std::unexpected(fs_util::from_error_code(ec));
    // A path reported as absent becomes a not-found error even when status set no error code.
    if (!fs::exists(st))
        return std::unexpected(fs_util::from_error_code(std::make_error_code(std::errc::no_such_file_or_directory)));
    Status out{fs::is_directory(st), 0};
    if (!out.is_dir) {
        // A size that cannot be read becomes 0 rather than a failure.
        out.size = fs::file_size(p, ec);
        if (ec) out.size = 0;
    }
    return out;
}

std::vector<fs::path> drive_roots() {
    std::vector<fs::path> out;
    // Every letter from A to Z is tried; only those whose root exists as a folder are returned.
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        fs::path root(std::wstring{letter, L':', L'\\'});
        const auto st = status_following_links(root);
        if (st && st->is_dir) out.push_back(std::move(root));
    }
    return out;
}

#else

std::expected<std::vector<Entry>, io::IoError> list(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::unexpected(io::IoError::last_os_error());
    // The open folder's descriptor lets fstatat resolve each name relative to it.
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
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            entry.is_dir = S_ISDIR(st.st_mode);
            // Links and folders keep size 0.
            if (!entry.is_dir && !S_ISLNK(st.st_mode)) entry.size = static_cast<std::uint64_t>(st.st_size);
        }
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    return out;
}

std::expected<Status, io::IoError> status_following_links(const fs::path& p) {
    struct stat st {};
    // stat follows links, so a link reports its target's kind and size.
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(io::IoError::from_os_code(errno));
    const bool is_dir = S_ISDIR(st.st_mode);
    return Status{is_dir, is_dir ? 0 : static_cast<std::uint64_t>(st.st_size)};
}

std::vector<fs::path> drive_roots() {
    // The only root here is "/", returned when it is a folder.
    const auto st = status_following_links("/");
    if (st && st->is_dir) return {fs::path("/")};
    return {};
}

#endif

}  // namespace folder_listing
