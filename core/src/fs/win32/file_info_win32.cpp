// Metadata on Windows: the handle information, a name surrogate reported as a link.
#include "fs/win32/win32_files.h"

#include "file_info.h"

namespace fs_util {

namespace fs = std::filesystem;

// Chooses the kind in this order, so a name surrogate is a Symlink even when it is also a folder,
// and a device is Other rather than File.
NodeInfo info_from(const BY_HANDLE_FILE_INFORMATION& bh, bool reparse_surrogate) {
    NodeInfo info;
    if (reparse_surrogate)
        info.kind = NodeKind::Symlink;
    else if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        info.kind = NodeKind::Directory;
    else if (bh.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
        info.kind = NodeKind::Other;
    else
        info.kind = NodeKind::File;
    // Each 64-bit value is joined from its two DWORD halves: high 1 and low 5 give 4294967301.
    info.size = (std::uint64_t(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    info.id.device = bh.dwVolumeSerialNumber;
    info.id.inode = (std::uint64_t(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
    // The raw FILETIME count, the same scale time_now returns, so the two compare directly.
    info.modified = static_cast<std::int64_t>((std::uint64_t(bh.ftLastWriteTime.dwHighDateTime) << 32) |
                                              bh.ftLastWriteTime.dwLowDateTime);
    return info;
}

std::expected<NodeInfo, io::IoError> status_of(const io::File& file) {
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(file.native(), &bh)) return std::unexpected(io::IoError::last_os_error());
    NodeInfo info = info_from(bh, false);
    // The change time is not in the handle information.
    FILE_BASIC_INFO basic{};
    // A failed query leaves `changed` at its default rather than failing the whole status.
    if (GetFileInformationByHandleEx(file.native(), FileBasicInfo, &basic, sizeof basic))
        info.changed = basic.ChangeTime.QuadPart;
    return info;
}

std::expected<NodeInfo, io::IoError> reparse_aware_status(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h, &bh)) return std::unexpected(io::IoError::last_os_error());
    bool surrogate = false;
    // Only a reparse point has its tag read; if that query fails, `surrogate` stays false and the
    // node is reported by its attributes.
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
            surrogate = (tag.ReparseTag & 0x20000000u) != 0;
    }
    return info_from(bh, surrogate);
}

std::expected<NodeInfo, io::IoError> symlink_status(const fs::path& p) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens the reparse point itself, not its target;
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened.
    HANDLE h = CreateFileW(io::long_path(p).c_str(), FILE_READ_ATTRIBUTES, io::SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(io::IoError::last_os_error());
    // Closes the handle on either return.
    io::File guard(h);
    return reparse_aware_status(h);
}

std::int64_t time_now() {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    return static_cast<std::int64_t>((std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

std::expected<void, io::IoError> check_name_length(const fs::path& folder, const fs::path& name) {
    std::error_code ec;
    // An empty folder stands for the current one; any failure here skips the check.
    const fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return {};
    // Room for the volume root, which is no longer than the path plus a trailing backslash.
    std::wstring root(absolute.native().size() + 2, L'\0');
    if (!GetVolumePathNameW(absolute.c_str(), root.data(), static_cast<DWORD>(root.size()))) return {};
    DWORD max = 0;
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, &max, nullptr, nullptr, 0) || max == 0) return {};
    // Refuses only when the volume's limit is known: with a limit of 255, a 256-unit name fails.
    if (name.native().size() > max) return std::unexpected(io::IoError::from_os_code(ERROR_FILENAME_EXCED_RANGE));
    return {};
}

}  // namespace fs_util
