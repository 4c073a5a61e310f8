// Folder listings on Windows: FindFirstFileExW, std::filesystem for one path.
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

#include "folder.h"
#include "folder_listing.h"
#include "folder_listing_rules.h"

namespace folder_listing {

namespace fs = std::filesystem;

// Ties this Windows-only file to the number 2 that find_error_means_empty compares on every
// platform.
static_assert(ERROR_FILE_NOT_FOUND == 2, "the code find_error_means_empty takes for an empty listing");

std::expected<std::vector<Entry>, io::IoError> list(const fs::path& folder) {
    std::wstring pattern = folder.native();
    // "D:" stays without a backslash so "D:*" lists the drive's current folder; other paths get
    // one before the "*".
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' &&
        !(pattern.size() == 2 && pattern[1] == L':'))
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Read only once the find has failed, to tell an empty folder from a missing path.
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        const bool is_dir = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        if (find_error_means_empty(code, is_dir)) return std::vector<Entry>{};
        return std::unexpected(io::IoError::from_os_code(static_cast<int>(code)));
    }
    std::vector<Entry> out;
    do {
        const std::wstring_view name(data.cFileName);
        // continue in a do-while reaches the condition, so the next entry is still fetched.
        if (name == L"." || name == L"..") continue;
        // A name surrogate (directory link, junction) is a link, not a folder.
        const bool surrogate =
            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (data.dwReserved0 & 0x20000000u);
        // A folder that is also a name surrogate is listed as a file, whose size then comes from
        // the find data.
        const bool is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !surrogate;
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
    // A missing path becomes a not-found error even when status set no error code.
    if (!fs::exists(st))
        return std::unexpected(fs_util::from_error_code(std::make_error_code(std::errc::no_such_file_or_directory)));
    Status out{fs::is_directory(st), 0};
    if (!out.is_dir) {
        // An unreadable size becomes 0 instead of a failure.
        out.size = fs::file_size(p, ec);
        if (ec) out.size = 0;
    }
    return out;
}

std::vector<fs::path> drive_roots() {
    std::vector<fs::path> out;
    // All letters A to Z are tried with the link-following status; only roots that are folders are
    // kept.
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        fs::path root(std::wstring{letter, L':', L'\\'});
        const auto st = status_following_links(root);
        if (st && st->is_dir) out.push_back(std::move(root));
    }
    return out;
}

}  // namespace folder_listing
