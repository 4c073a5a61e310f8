// Folder listings on Windows: FindFirstFileExW, and a handle for one path,
// both on the long form of the path.
#include "fs/win32/win32_files.h"

#include <string>
#include <string_view>

#include "folder_listing.h"
#include "fs/folder_listing_rules.h"

namespace folder_listing {

namespace fs = std::filesystem;

static_assert(ERROR_FILE_NOT_FOUND == 2, "the code find_error_means_empty takes for an empty listing");

std::expected<std::vector<Entry>, io::IoError> list(const fs::path& folder) {
    const std::wstring at = io::long_path(folder);
    std::wstring pattern = at;
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesW(at.c_str());
        const bool is_dir = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        if (find_error_means_empty(code, is_dir)) return std::vector<Entry>{};
        return std::unexpected(io::IoError::from_os_code(static_cast<int>(code)));
    }
    std::vector<Entry> out;
    do {
        const std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") continue;
        // A name surrogate (directory link, junction) is a link, not a folder.
        const bool surrogate =
            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (data.dwReserved0 & 0x20000000u);
        const bool is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !surrogate;
        const std::uint64_t size =
            is_dir ? 0 : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        out.push_back({fs::path(std::wstring(name)), is_dir, size});
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return out;
}

// By a handle on the long form: the C runtime's stat, which std::filesystem
// calls, knows no \\?\ path and would strip a trailing dot or space.
std::expected<Status, io::IoError> status_following_links(const fs::path& p) {
    HANDLE h = CreateFileW(io::long_path(p).c_str(), FILE_READ_ATTRIBUTES, io::SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(io::IoError::last_os_error());
    const io::File guard(h);
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h, &bh)) return std::unexpected(io::IoError::last_os_error());
    const bool is_dir = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return Status{is_dir, is_dir ? 0 : (std::uint64_t(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow};
}

std::vector<fs::path> drive_roots() {
    std::vector<fs::path> out;
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        fs::path root(std::wstring{letter, L':', L'\\'});
        const auto st = status_following_links(root);
        if (st && st->is_dir) out.push_back(std::move(root));
    }
    return out;
}

}  // namespace folder_listing
