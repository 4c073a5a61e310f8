// Folders on Windows: entries are reached by the folder's path and their name
// as one component, never through a final reparse point.
#include "fs/win32/win32_files.h"

#include <string>
#include <string_view>
#include <vector>

#include "file_info.h"
#include "folder.h"
#include "folder_listing.h"
#include "path_text.h"

namespace fs_util {

namespace fs = std::filesystem;

namespace {

// A folder handle that can list its entries; a final reparse point is opened
// as itself, and refused as a link when it is a name surrogate.
std::expected<io::File, io::IoError> open_folder_handle(const fs::path& p) {
    HANDLE h =
        CreateFileW(io::long_path(p).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, io::SHARE_ALL,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(io::naming(io::IoError::last_os_error(), p));
    io::File f(h);
    auto st = reparse_aware_status(h);
    if (!st) return std::unexpected(st.error());
    if (st->kind == NodeKind::Symlink) return std::unexpected(io::IoError::from_os_code(ERROR_CANT_ACCESS_FILE));
    if (st->kind != NodeKind::Directory) return std::unexpected(io::IoError::from_os_code(ERROR_DIRECTORY));
    return f;
}

}  // namespace

std::expected<std::wstring, io::IoError> entry_path(const fs::path& folder, const fs::path& name) {
    if (path_text::win32_refuses_name(std::wstring_view(name.native())))
        return std::unexpected(io::IoError::from_os_code(ERROR_INVALID_NAME));
    return io::long_path(path_text::child_path(folder, name));
}

// The folder's long form is made once; its entries' paths are that form and
// their names, which Win32 then never rewrites.
std::expected<Folder, io::IoError> Folder::open(const fs::path& p) {
    auto h = open_folder_handle(p);
    if (!h) return std::unexpected(h.error());
    Folder f(std::move(*h));
    f.path_ = io::long_path(p);
    return f;
}

std::expected<Folder, io::IoError> Folder::open_folder(const fs::path& name) const {
    // A long path has no "." entry: the folder itself is opened again.
    if (name == ".") return open(path_);
    auto p = entry_path(path_, name);
    if (!p) return std::unexpected(p.error());
    return open(fs::path(std::move(*p)));
}

std::expected<Folder, io::IoError> Folder::open_parent() const { return open(path_.parent_path()); }

std::expected<io::File, io::IoError> Folder::open_file(const fs::path& name, NodeInfo* status) const {
    auto p = entry_path(path_, name);
    if (!p) return std::unexpected(p.error());
    return open_regular_file(fs::path(std::move(*p)), status);
}

std::expected<io::File, io::IoError> open_regular_file(const fs::path& path, NodeInfo* status) {
    auto f = io::File::open_regular_no_follow(path);
    if (f && status) {
        auto st = status_of(*f);
        if (!st) return std::unexpected(st.error());
        *status = *st;
    }
    return f;
}

namespace {

// The entries of the folder open as `dir`.
std::expected<std::vector<DirEntry>, io::IoError> list_handle(HANDLE dir) {
    BY_HANDLE_FILE_INFORMATION self;
    if (!GetFileInformationByHandle(dir, &self)) return std::unexpected(io::IoError::last_os_error());
    std::vector<DirEntry> entries;
    std::vector<std::uint64_t> buf(8192);  // 64 KiB, aligned for the records
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(dir, cls, buf.data(),
                                          static_cast<DWORD>(buf.size() * sizeof(std::uint64_t)))) {
            if (GetLastError() == ERROR_NO_MORE_FILES) return entries;
            return std::unexpected(io::IoError::last_os_error());
        }
        cls = FileIdBothDirectoryInfo;
        const auto* base = reinterpret_cast<const unsigned char*>(buf.data());
        for (std::size_t at = 0;;) {
            const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + at);
            std::wstring name(e->FileName, e->FileNameLength / sizeof(WCHAR));
            if (path_text::win32_refuses_name(std::wstring_view(name))) {
                // Left by another system: never opened, left out with Win32's own refusal.
                entries.push_back(
                    {fs::path(std::move(name)), std::unexpected(io::IoError::from_os_code(ERROR_INVALID_NAME))});
            } else if (name != L"." && name != L"..") {
                NodeInfo info;
                // For a reparse point the EA size field carries its tag.
                const bool reparse = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
                if (reparse && (static_cast<DWORD>(e->EaSize) & 0x20000000u))
                    info.kind = NodeKind::Symlink;
                else if (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    info.kind = NodeKind::Directory;
                else if (e->FileAttributes & FILE_ATTRIBUTE_DEVICE)
                    info.kind = NodeKind::Other;
                else
                    info.kind = NodeKind::File;
                info.size = static_cast<std::uint64_t>(e->EndOfFile.QuadPart);
                info.id.device = self.dwVolumeSerialNumber;
                info.id.inode = static_cast<std::uint64_t>(e->FileId.QuadPart);
                entries.push_back({fs::path(std::move(name)), info});
            }
            if (e->NextEntryOffset == 0) break;
            at += e->NextEntryOffset;
        }
    }
}

}  // namespace

std::expected<std::vector<DirEntry>, io::IoError> Folder::list() const { return list_handle(handle_.native()); }

bool is_link_or_kind_change(const io::IoError& e) {
    return e.os_code == ERROR_CANT_ACCESS_FILE || e.os_code == ERROR_DIRECTORY ||
           (!e.has_os_code() && e.kind == io::IoErrorKind::InvalidInput);
}

std::expected<Folder, io::IoError> Folder::open_following_links(const fs::path& p) {
    HANDLE h = CreateFileW(io::long_path(p).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(io::IoError::last_os_error());
    io::File f(h);
    auto st = reparse_aware_status(h);
    if (!st) return std::unexpected(st.error());
    if (st->kind != NodeKind::Directory) return std::unexpected(io::IoError::from_os_code(ERROR_DIRECTORY));
    Folder folder(std::move(f));
    folder.path_ = io::long_path(p);
    return folder;
}

bool Folder::owned_by_current_user() const { return true; }

// On Windows these go by the folder's path joined with the name.
std::expected<Folder, io::IoError> Folder::make_folder(const fs::path& name) const {
    auto p = entry_path(path_, name);
    if (!p) return std::unexpected(p.error());
    if (!CreateDirectoryW(p->c_str(), nullptr)) return std::unexpected(io::IoError::last_os_error());
    return open_folder(name);
}

std::expected<io::File, io::IoError> Folder::create_file(const fs::path& name) const {
    // Shared for writing: a repeated archive path opens the file again while the
    // handle that wrote it first is still held for its flush.
    auto p = entry_path(path_, name);
    if (!p) return std::unexpected(p.error());
    HANDLE h = CreateFileW(p->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(io::IoError::last_os_error());
    return io::only_disk_file(io::File(h));
}

std::expected<io::File, io::IoError> Folder::open_file_for_write(const fs::path& name) const {
    auto p = entry_path(path_, name);
    if (!p) return std::unexpected(p.error());
    HANDLE h = CreateFileW(p->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(io::IoError::last_os_error());
    auto f = io::only_disk_file(io::File(h));
    if (!f) return f;
    auto st = reparse_aware_status(h);
    if (!st) return std::unexpected(st.error());
    if (st->kind != NodeKind::File)
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, std::string(io::NOT_REGULAR_FILE)));
    return f;
}

std::expected<NodeInfo, io::IoError> Folder::entry_status(const fs::path& name) const {
    auto p = entry_path(path_, name);
    if (!p) return std::unexpected(p.error());
    return fs_util::symlink_status(fs::path(std::move(*p)));
}

bool Folder::holds_as(const fs::path& name, const Folder& held) const {
    auto named = entry_status(name);
    auto own = held.status();
    return named && own && named->kind == NodeKind::Directory && named->id == own->id;
}

namespace {

// `p` itself (a final reparse point not followed), opened to change its attributes.
HANDLE open_attributes(const fs::path& p) {
    return CreateFileW(io::long_path(p).c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, io::SHARE_ALL, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool set_attributes(HANDLE h, DWORD attributes) {
    FILE_BASIC_INFO basic{};  // times left at 0: unchanged
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}

}  // namespace

ReadOnlyLifted::ReadOnlyLifted(const fs::path& target) : target_(target) {
    HANDLE h = open_attributes(target);
    if (h == INVALID_HANDLE_VALUE) return;
    const io::File guard(h);  // closed before the replacement, which an open file would stop
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h, &bh)) return;
    const DWORD attributes = bh.dwFileAttributes;
    if (!(attributes & FILE_ATTRIBUTE_READONLY) || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    id_ = info_from(bh, false).id;
    lifted_ = set_attributes(h, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
}

ReadOnlyLifted::~ReadOnlyLifted() {
    if (!lifted_) return;
    HANDLE h = open_attributes(target_);
    if (h == INVALID_HANDLE_VALUE) return;
    const io::File guard(h);
    // Back on the file it was taken from, and on no other.
    BY_HANDLE_FILE_INFORMATION bh;
    if (GetFileInformationByHandle(h, &bh) && info_from(bh, false).id == id_)
        (void)set_attributes(h, bh.dwFileAttributes | FILE_ATTRIBUTE_READONLY);
}

std::expected<void, io::IoError> Folder::move_entry(const fs::path& name, const Folder& to, const fs::path& to_name,
                                                    bool is_folder) const {
    auto from = entry_path(path_, name);
    if (!from) return std::unexpected(from.error());
    auto into = entry_path(to.path_, to_name);
    if (!into) return std::unexpected(into.error());
    // MoveFileEx replaces a file but never a folder.
    if (is_folder) {
        if (!MoveFileExW(from->c_str(), into->c_str(), 0)) return std::unexpected(io::IoError::last_os_error());
        return {};
    }
    ReadOnlyLifted lifted{fs::path(*into)};
    if (!MoveFileExW(from->c_str(), into->c_str(), MOVEFILE_REPLACE_EXISTING))
        return std::unexpected(io::IoError::last_os_error());
    lifted.replaced();
    return {};
}

std::expected<void, io::IoError> Folder::remove_entry(const fs::path& name, bool is_folder) const {
    auto p = entry_path(path_, name);
    if (!p) return std::unexpected(p.error());
    if (!(is_folder ? RemoveDirectoryW(p->c_str()) : DeleteFileW(p->c_str())))
        return std::unexpected(io::IoError::last_os_error());
    return {};
}

std::expected<void, io::IoError> Folder::set_new_folder_mode(unsigned) const {
    return {};  // the inherited ACL applies
}

unsigned current_umask() { return 0; }

std::expected<void, io::IoError> Folder::sync() const {
    return {};  // NTFS journals its folder changes; files are flushed one by one.
}

bool remove_when_closed(io::File::Native h) {
    FILE_DISPOSITION_INFO del{};
    del.DeleteFile = TRUE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del) != 0;
}

bool empty_folder(const fs::path& p, HANDLE listed, const std::string& last) {
    auto entries = list_handle(listed);
    if (!entries) return false;
    const fs::path last_name = path_text::path_from_utf8(last);
    for (const auto& e : *entries) {
        if (!last.empty() && e.name == last_name) continue;
        if (!e.info) return false;
        const auto at = entry_path(p, e.name);
        if (!at) return false;
        const fs::path child(*at);
        if (e.info->kind == NodeKind::Directory) {
            auto sub = open_folder_handle(child);
            if (!sub || !empty_folder(child, sub->native())) return false;
            sub->close();
            if (!RemoveDirectoryW(at->c_str())) return false;
        } else if (!DeleteFileW(at->c_str()) && !RemoveDirectoryW(at->c_str())) {
            return false;
        }
    }
    if (last.empty()) return true;
    const auto at = entry_path(p, last_name);
    return at && (DeleteFileW(at->c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND);
}

bool remove_contents(const Folder& folder, const std::string& last) {
    return empty_folder(folder.path_, folder.handle_.native(), last);
}

// Through the long form: the C runtime's calls that std::filesystem makes
// know no \\?\ path, and would strip a trailing dot or space.
std::expected<void, io::IoError> create_directories(const fs::path& p) {
    const std::wstring full = io::long_path(p);
    auto is_folder = [](const std::wstring& at) {
        const DWORD attributes = GetFileAttributesW(at.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    };
    // The volume or share is never made; below it, up to the deepest folder
    // there, then each missing one down from it.
    std::size_t root = 6;  // \\?\C:
    if (full.starts_with(L"\\\\?\\UNC\\")) {
        root = full.find(L'\\', 8);  // \\?\UNC\server\share
        if (root != std::wstring::npos) root = full.find(L'\\', root + 1);
        if (root == std::wstring::npos) root = full.size();
    }
    std::vector<std::wstring> missing;
    for (std::wstring at = full; at.size() > root && !is_folder(at);) {
        missing.push_back(at);
        const std::size_t cut = at.find_last_of(L'\\');
        if (cut == std::wstring::npos) break;
        at.resize(cut);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (CreateDirectoryW(it->c_str(), nullptr)) continue;
        const DWORD err = GetLastError();
        if (err == ERROR_ALREADY_EXISTS && is_folder(*it)) continue;  // made meanwhile
        return std::unexpected(io::IoError::from_os_code(static_cast<int>(err)));
    }
    return {};
}

bool remove_empty_folder(const fs::path& p) { return RemoveDirectoryW(io::long_path(p).c_str()) != 0; }

std::expected<void, io::IoError> create_private_directories(const fs::path& p) {
    return fs_util::create_directories(p);
}

std::expected<void, io::IoError> sync_folder(const fs::path&) {
    return {};  // NTFS journals its folder changes; there is no folder handle to flush.
}

std::expected<WalkedFolder, io::IoError> walk_to_folder(const fs::path& p, bool make_missing) {
    WalkedFolder out;
    if (make_missing) {
        for (fs::path q = p; !q.empty(); q = q.parent_path()) {
            const auto st = folder_listing::status_following_links(q);
            if (st || st.error().kind != io::IoErrorKind::NotFound) break;  // there, or cannot tell: not ours
            out.made.push_back(q);
            if (q == q.parent_path()) break;
        }
        if (auto r = fs_util::create_directories(p); !r) return std::unexpected(r.error());
    }
    auto opened = Folder::open_following_links(p);
    if (!opened) return std::unexpected(opened.error());
    out.folder = std::move(*opened);
    return out;
}

}  // namespace fs_util
