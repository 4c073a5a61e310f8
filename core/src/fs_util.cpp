#include "fs_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "crypto.h"
#include "utf8.h"

#ifdef _WIN32
#include "win32_files.h"

#include <aclapi.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace fs_util {

namespace fs = std::filesystem;

io::IoError from_error_code(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io::IoError::from_os_code(ec.value());
    return io::IoError::custom(io::IoErrorKind::Other, ec.message());
}

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        // The decoder marks a malformed sequence with U+FFFD for one byte; a
        // real U+FFFD takes three.
        if (utf8::next_code_point(s, pos) == 0xFFFD && pos - start == 1) return false;
    }
    return true;
}

fs::path strip_trailing_dots(const fs::path& p) {
    fs::path t = p;
    while (!t.empty() && t.has_relative_path() && (!t.has_filename() || t.filename() == ".")) t = t.parent_path();
    if (t.empty() && !p.empty()) return fs::path(".");
    return t;
}

std::optional<fs::path> final_name(const fs::path& p) {
    fs::path t = strip_trailing_dots(p);
    if (t == ".") {
        // The current folder has a name of its own.
        std::error_code ec;
        t = fs::absolute(t, ec);
        if (ec) return std::nullopt;
        t = strip_trailing_dots(t);
    }
    // A root ("/", "C:\", "C:", a share) has no relative part.
    if (t.empty() || !t.has_relative_path()) return std::nullopt;
    fs::path name = t.filename();
    if (name.empty() || name == "..") return std::nullopt;
    return name;
}

fs::path path_from_utf8(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8_text(const fs::path& p) {
    const auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::optional<std::string> name_utf8(const fs::path& name) {
#ifdef _WIN32
    const std::u16string w = utf8::utf16_of(name.native());
    if (!utf8::is_well_formed_utf16(w)) return std::nullopt;
    return utf8::from_utf16(w);
#else
    const std::string& s = name.native();
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
#endif
}

fs::path parent_or_current(const fs::path& target) {
    fs::path parent = target.parent_path();
    if (parent.empty()) return fs::path(".");
    return parent;
}

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Appends characters drawn from `bytes` to `out` until it holds 16.
void append_alphanumerics(std::string& out, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        // 62 * 4 = 248: reject the top values to keep the draw uniform.
        if (b < 248 && out.size() < 16) out.push_back(ALPHABET[b % 62]);
    }
}

// The marker file inside the extraction folder whose name ends in `suffix`:
// no archive made before that folder can hold an entry of that name.
std::string marker_name(std::string_view suffix) { return ".corvane-mark-" + std::string(suffix); }

// The 16 characters that end a temporary's name; empty for any other name.
std::string_view temporary_suffix(std::string_view name) {
    if (!is_temporary_name(name)) return {};
    return name.substr(name.size() - 16);
}

}  // namespace

std::string random_suffix() {
    std::string out;
    out.reserve(16);
    while (out.size() < 16) {
        std::array<std::uint8_t, 32> buf;
        crypto::fill_random(buf);
        append_alphanumerics(out, buf);
    }
    return out;
}

Mark random_mark() {
    Mark m;
    crypto::fill_random(m);
    return m;
}

std::string suffix_for_mark(std::span<const std::uint8_t, MARK_LEN> mark) {
    static constexpr std::string_view DOMAIN = "corvane temporary name";
    const auto* domain = reinterpret_cast<const std::uint8_t*>(DOMAIN.data());
    std::string out;
    out.reserve(16);
    for (std::uint8_t round = 0; out.size() < 16; ++round) {
        const std::span<const std::uint8_t> parts[] = {{domain, DOMAIN.size()}, {&round, 1}, mark};
        append_alphanumerics(out, crypto::sha256(parts));
    }
    return out;
}

bool is_temporary_name(std::string_view name) {
    for (std::string_view prefix : {TMP_FILE_PREFIX, TMP_DIR_PREFIX}) {
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) continue;
        const std::string_view rest = name.substr(prefix.size());
        if (std::all_of(rest.begin(), rest.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            }))
            return true;
    }
    return false;
}

#ifdef _WIN32

namespace {
io::IoError last_error() { return io::IoError::last_os_error(); }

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
    info.size = (std::uint64_t(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    info.id.device = bh.dwVolumeSerialNumber;
    info.id.inode = (std::uint64_t(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
    info.modified = static_cast<std::int64_t>((std::uint64_t(bh.ftLastWriteTime.dwHighDateTime) << 32) |
                                              bh.ftLastWriteTime.dwLowDateTime);
    return info;
}
}  // namespace

std::expected<NodeInfo, io::IoError> status_of(const io::File& file) {
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(file.native(), &bh)) return std::unexpected(last_error());
    NodeInfo info = info_from(bh, false);
    // The change time is not in the handle information.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file.native(), FileBasicInfo, &basic, sizeof basic))
        info.changed = basic.ChangeTime.QuadPart;
    return info;
}

std::expected<NodeInfo, io::IoError> reparse_aware_status(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h, &bh)) return std::unexpected(last_error());
    bool surrogate = false;
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
            surrogate = (tag.ReparseTag & 0x20000000u) != 0;
    }
    return info_from(bh, surrogate);
}

std::expected<NodeInfo, io::IoError> symlink_status(const fs::path& p) {
    HANDLE h = CreateFileW(io::long_path(p).c_str(), FILE_READ_ATTRIBUTES, io::SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    io::File guard(h);
    return reparse_aware_status(h);
}

namespace {

// A folder handle that can list its entries; a final reparse point is opened
// as itself, and refused as a link when it is a name surrogate.
std::expected<io::File, io::IoError> open_folder_handle(const fs::path& p) {
    HANDLE h =
        CreateFileW(io::long_path(p).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, io::SHARE_ALL,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(io::naming(last_error(), p));
    io::File f(h);
    auto st = reparse_aware_status(h);
    if (!st) return std::unexpected(st.error());
    if (st->kind == NodeKind::Symlink) return std::unexpected(io::IoError::from_os_code(ERROR_CANT_ACCESS_FILE));
    if (st->kind != NodeKind::Directory) return std::unexpected(io::IoError::from_os_code(ERROR_DIRECTORY));
    return f;
}

}  // namespace

std::expected<Folder, io::IoError> Folder::open(const fs::path& p) {
    auto h = open_folder_handle(p);
    if (!h) return std::unexpected(h.error());
    Folder f(std::move(*h));
    f.path_ = p;
    return f;
}

std::expected<Folder, io::IoError> Folder::open_folder(const fs::path& name) const { return open(path_ / name); }

std::expected<Folder, io::IoError> Folder::open_parent() const { return open(path_.parent_path()); }

std::expected<io::File, io::IoError> Folder::open_file(const fs::path& name) const {
    return io::File::open_regular_no_follow(path_ / name);
}

namespace {

// The entries of the folder open as `dir`.
std::expected<std::vector<DirEntry>, io::IoError> list_handle(HANDLE dir) {
    BY_HANDLE_FILE_INFORMATION self;
    if (!GetFileInformationByHandle(dir, &self)) return std::unexpected(last_error());
    std::vector<DirEntry> entries;
    std::vector<std::uint64_t> buf(8192);  // 64 KiB, aligned for the records
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(dir, cls, buf.data(),
                                          static_cast<DWORD>(buf.size() * sizeof(std::uint64_t)))) {
            if (GetLastError() == ERROR_NO_MORE_FILES) return entries;
            return std::unexpected(last_error());
        }
        cls = FileIdBothDirectoryInfo;
        const auto* base = reinterpret_cast<const unsigned char*>(buf.data());
        for (std::size_t at = 0;;) {
            const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + at);
            std::wstring name(e->FileName, e->FileNameLength / sizeof(WCHAR));
            if (name != L"." && name != L"..") {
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
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    io::File f(h);
    auto st = reparse_aware_status(h);
    if (!st) return std::unexpected(st.error());
    if (st->kind != NodeKind::Directory) return std::unexpected(io::IoError::from_os_code(ERROR_DIRECTORY));
    Folder folder(std::move(f));
    folder.path_ = p;
    return folder;
}

bool Folder::owned_by_current_user() const { return true; }

// On Windows these go by the folder's path joined with the name.
std::expected<Folder, io::IoError> Folder::make_folder(const fs::path& name) const {
    if (!CreateDirectoryW(io::long_path(path_ / name).c_str(), nullptr)) return std::unexpected(last_error());
    return open_folder(name);
}

std::expected<io::File, io::IoError> Folder::create_file(const fs::path& name) const {
    // Shared for writing: a repeated archive path opens the file again while the
    // handle that wrote it first is still held for its flush.
    HANDLE h = CreateFileW(io::long_path(path_ / name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return io::File(h);
}

std::expected<io::File, io::IoError> Folder::open_file_for_write(const fs::path& name) const {
    HANDLE h = CreateFileW(io::long_path(path_ / name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    io::File f(h);
    auto st = reparse_aware_status(h);
    if (!st) return std::unexpected(st.error());
    if (st->kind != NodeKind::File)
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, std::string(io::NOT_REGULAR_FILE)));
    return f;
}

std::expected<NodeInfo, io::IoError> Folder::entry_status(const fs::path& name) const {
    return fs_util::symlink_status(path_ / name);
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
    const fs::path target = to.path_ / to_name;
    const std::wstring from = io::long_path(path_ / name), into = io::long_path(target);
    // MoveFileEx replaces a file but never a folder.
    if (is_folder) {
        if (!MoveFileExW(from.c_str(), into.c_str(), 0)) return std::unexpected(last_error());
        return {};
    }
    ReadOnlyLifted lifted(target);
    if (!MoveFileExW(from.c_str(), into.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::unexpected(last_error());
    lifted.replaced();
    return {};
}

std::expected<void, io::IoError> Folder::remove_entry(const fs::path& name, bool is_folder) const {
    const std::wstring p = io::long_path(path_ / name);
    if (!(is_folder ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str()))) return std::unexpected(last_error());
    return {};
}

std::expected<void, io::IoError> Folder::sync() const {
    return {};  // NTFS journals its folder changes; files are flushed one by one.
}

void take_owner_lock(io::File::Native) {
    // The owner's handle is the lock: sweeps open with no sharing at all.
}

bool remove_when_closed(io::File::Native h) {
    FILE_DISPOSITION_INFO del{};
    del.DeleteFile = TRUE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del) != 0;
}

namespace {

// `owner` is the SID the token gives as `cls` (TokenOwner or TokenUser).
bool token_sid_is(HANDLE token, TOKEN_INFORMATION_CLASS cls, PSID owner) {
    DWORD len = 0;
    GetTokenInformation(token, cls, nullptr, 0, &len);
    if (len == 0) return false;
    std::vector<std::uint64_t> buf(len / sizeof(std::uint64_t) + 1);
    if (!GetTokenInformation(token, cls, buf.data(), len, &len)) return false;
    const PSID sid = cls == TokenOwner ? reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner
                                       : reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    return EqualSid(owner, sid) != 0;
}

// The item open as `h` (with READ_CONTROL) belongs to this process's user:
// its owner is the token's default owner, which Windows gives the items a
// process creates (an administrator's may be the Administrators group), or
// the token's user, which Wine gives them.
bool owned_by_us(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return false;
    bool same = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        same = token_sid_is(token, TokenOwner, owner) || token_sid_is(token, TokenUser, owner);
        CloseHandle(token);
    }
    LocalFree(sd);
    return same;
}

bool read_mark(HANDLE h, std::string_view suffix) {
    io::File view(h);
    Mark mark;
    auto got = view.read_full_at(0, mark);
    (void)view.release();  // borrowed
    return got && *got == MARK_LEN && suffix_for_mark(mark) == suffix;
}

// `h` (held without sharing) is a temporary whose name ends in `suffix` and
// that carries the mark that suffix was drawn from. While `h` is held the
// item cannot be renamed, so `p` names it; a folder's marker file is opened
// without following a reparse point, and must be ours too.
bool carries_mark(HANDLE h, const fs::path& p, bool folder, std::string_view suffix) {
    if (!folder) return read_mark(h, suffix);
    HANDLE m = CreateFileW(io::long_path(p / marker_name(suffix)).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (m == INVALID_HANDLE_VALUE) return false;
    const io::File marker(m);
    auto st = reparse_aware_status(m);
    return st && st->kind == NodeKind::File && st->size == MARK_LEN && owned_by_us(m) && read_mark(m, suffix);
}

// Empties the folder `p`, listed through `listed`, without following any
// link or junction: those are removed themselves. False when something stays.
bool empty_folder(const fs::path& p, HANDLE listed) {
    auto entries = list_handle(listed);
    if (!entries) return false;
    for (const auto& e : *entries) {
        if (!e.info) return false;
        const fs::path child = p / e.name;
        if (e.info->kind == NodeKind::Directory) {
            auto sub = open_folder_handle(child);
            if (!sub || !empty_folder(child, sub->native())) return false;
            sub->close();
            if (!RemoveDirectoryW(io::long_path(child).c_str())) return false;
        } else if (const std::wstring at = io::long_path(child);
                   !DeleteFileW(at.c_str()) && !RemoveDirectoryW(at.c_str())) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool remove_contents(const Folder& folder) { return empty_folder(folder.path_, folder.handle_.native()); }

void sweep_leftovers(const fs::path& folder) {
    const auto dir = Folder::open_following_links(folder);
    if (!dir) return;
    const auto entries = dir->list();
    if (!entries) return;
    for (const auto& e : *entries) {
        const auto name = name_utf8(e.name);
        if (!name) continue;
        const std::string_view suffix = temporary_suffix(*name);
        if (suffix.empty()) continue;
        const fs::path p = folder / e.name;
        // Sharing nothing fails while an owner's handle is open.
        HANDLE h =
            CreateFileW(io::long_path(p).c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_READ_DATA | READ_CONTROL, 0,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        io::File item(h);
        BY_HANDLE_FILE_INFORMATION bh;
        if (!GetFileInformationByHandle(h, &bh) || (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        const bool is_folder = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!owned_by_us(h) || !carries_mark(h, p, is_folder, suffix)) continue;
        if (is_folder && !empty_folder(p, h)) continue;
        remove_when_closed(h);
    }
}

std::expected<TempDir, io::IoError> TempDir::create(const fs::path& parent, std::string_view prefix) {
    sweep_leftovers(parent);
    for (;;) {
        const Mark mark = random_mark();
        const std::string suffix = suffix_for_mark(mark);
        fs::path candidate = parent / (std::string(prefix) + suffix);
        const std::wstring at = io::long_path(candidate);
        if (!CreateDirectoryW(at.c_str(), nullptr)) {
            if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
            return std::unexpected(last_error());
        }
        // The owner's handle: it shares deletion, so the folder can still be
        // renamed into place, but not reading, which a sweep would have to.
        // A sweep may be looking at the new, unmarked folder: it leaves it
        // alone at once.
        HANDLE h = INVALID_HANDLE_VALUE;
        DWORD err = 0;
        for (int tries = 0; tries < 1000; ++tries) {
            h = CreateFileW(at.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (h != INVALID_HANDLE_VALUE) break;
            err = GetLastError();
            if (err != ERROR_SHARING_VIOLATION) break;
            Sleep(1);
        }
        if (h == INVALID_HANDLE_VALUE) {
            if (err == ERROR_FILE_NOT_FOUND) continue;  // removed by someone else
            RemoveDirectoryW(at.c_str());
            return std::unexpected(io::IoError::from_os_code(static_cast<int>(err)));
        }
        TempDir d;
        d.path_ = std::move(candidate);
        d.lock_ = io::File(h);
        d.owned_ = true;
        const std::string name = marker_name(suffix);
        HANDLE m = CreateFileW(io::long_path(d.path_ / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (m == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
        d.mark_name_ = name;
        io::File marker(m);
        if (auto w = marker.write_all(mark); !w) return std::unexpected(w.error());
        if (auto c = marker.close_checked(); !c) return std::unexpected(c.error());
        return d;
    }
}

std::expected<void, io::IoError> TempDir::unmark() {
    if (mark_name_.empty()) return {};
    if (!DeleteFileW(io::long_path(path_ / mark_name_).c_str())) return std::unexpected(last_error());
    mark_name_.clear();
    return {};
}

TempDir::~TempDir() {
    if (!owned_) return;
    if (!empty_folder(path_, lock_.native())) return;
    // The owner's handle lacks DELETE access; one that has it is opened while
    // the owner's is still held, so that no sweep gets in between.
    const io::File removal(CreateFileW(io::long_path(path_).c_str(), DELETE, io::SHARE_ALL, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    const bool marked = removal.is_open() && remove_when_closed(removal.native());
    lock_.close();
    if (!marked) RemoveDirectoryW(io::long_path(path_).c_str());
}

std::expected<Folder, io::IoError> TempDir::folder() const { return Folder::open(path_); }

std::expected<void, io::IoError> create_private_directories(const fs::path& p) {
    return fs_util::create_directories(p);
}

std::expected<void, io::IoError> sync_folder(const fs::path&) {
    return {};  // NTFS journals its folder changes; there is no folder handle to flush.
}

#else  // POSIX

namespace {
io::IoError last_error() { return io::IoError::from_os_code(errno); }

NodeInfo info_from(const struct stat& st) {
    NodeInfo info;
    if (S_ISREG(st.st_mode))
        info.kind = NodeKind::File;
    else if (S_ISDIR(st.st_mode))
        info.kind = NodeKind::Directory;
    else if (S_ISLNK(st.st_mode))
        info.kind = NodeKind::Symlink;
    else
        info.kind = NodeKind::Other;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.id.device = static_cast<std::uint64_t>(st.st_dev);
    info.id.inode = static_cast<std::uint64_t>(st.st_ino);
    constexpr std::int64_t ns = 1'000'000'000;
    info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * ns + st.st_mtim.tv_nsec;
    info.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * ns + st.st_ctim.tv_nsec;
    return info;
}
}  // namespace

std::expected<NodeInfo, io::IoError> status_of(const io::File& file) {
    struct stat st;
    if (::fstat(file.native(), &st) != 0) return std::unexpected(last_error());
    return info_from(st);
}

std::expected<NodeInfo, io::IoError> symlink_status(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(last_error());
    return info_from(st);
}

namespace {

std::expected<io::File, io::IoError> open_folder_at(int dir, const char* name) {
    int fd;
    do {
        fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return io::File(fd);
}

}  // namespace

std::expected<Folder, io::IoError> Folder::open(const fs::path& p) {
    auto h = open_folder_at(AT_FDCWD, p.c_str());
    if (!h) return std::unexpected(h.error());
    return Folder(std::move(*h));
}

std::expected<Folder, io::IoError> Folder::open_folder(const fs::path& name) const {
    auto h = open_folder_at(handle_.native(), name.c_str());
    if (!h) return std::unexpected(h.error());
    return Folder(std::move(*h));
}

std::expected<Folder, io::IoError> Folder::open_parent() const {
    // ".." is never a link: O_NOFOLLOW changes nothing here.
    return open_folder("..");
}

std::expected<io::File, io::IoError> Folder::open_file(const fs::path& name) const {
    return io::File::open_regular_no_follow_at(handle_.native(), name.c_str());
}

namespace {

// The names in the folder `dir`, "." and ".." left out.
std::expected<std::vector<std::string>, io::IoError> names_at(int dir) {
    // A handle of its own for the listing, which the directory stream takes
    // over: a duplicate, since reopening "." would need search permission,
    // which a folder that may be listed but not entered lacks. It shares the
    // position of `dir`, hence the rewind.
    int fd;
    do {
        fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    io::File own(fd);
    DIR* stream = ::fdopendir(own.native());
    if (!stream) return std::unexpected(last_error());
    (void)own.release();
    ::rewinddir(stream);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(stream);
        if (!e) {
            const int err = errno;
            ::closedir(stream);
            if (err != 0) return std::unexpected(io::IoError::from_os_code(err));
            return names;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
}

bool same_node(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::expected<std::vector<DirEntry>, io::IoError> Folder::list() const {
    auto names = names_at(handle_.native());
    if (!names) return std::unexpected(names.error());
    std::vector<DirEntry> entries;
    entries.reserve(names->size());
    for (auto& name : *names) {
        struct stat st;
        if (::fstatat(handle_.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            entries.push_back({fs::path(std::move(name)), info_from(st)});
        else
            entries.push_back({fs::path(std::move(name)), std::unexpected(last_error())});
    }
    return entries;
}

std::expected<Folder, io::IoError> Folder::open_following_links(const fs::path& p) {
    int fd;
    do {
        fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return Folder(io::File(fd));
}

bool Folder::owned_by_current_user() const {
    struct stat st;
    return ::fstat(handle_.native(), &st) == 0 && st.st_uid == ::geteuid();
}

std::expected<Folder, io::IoError> Folder::make_folder(const fs::path& name) const {
    if (::mkdirat(handle_.native(), name.c_str(), 0700) != 0) return std::unexpected(last_error());
    return open_folder(name);
}

std::expected<io::File, io::IoError> Folder::create_file(const fs::path& name) const {
    int fd;
    do {
        fd = ::openat(handle_.native(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return io::File(fd);
}

std::expected<io::File, io::IoError> Folder::open_file_for_write(const fs::path& name) const {
    // O_NONBLOCK: opening a FIFO found there must not wait for a reader.
    int fd;
    do {
        fd = ::openat(handle_.native(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    io::File f(fd);
    auto st = status_of(f);
    if (!st) return std::unexpected(st.error());
    if (st->kind != NodeKind::File)
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, std::string(io::NOT_REGULAR_FILE)));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return std::unexpected(last_error());
    return f;
}

std::expected<NodeInfo, io::IoError> Folder::entry_status(const fs::path& name) const {
    struct stat st;
    if (::fstatat(handle_.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    return info_from(st);
}

bool Folder::holds_as(const fs::path& name, const Folder& held) const {
    struct stat a, b;
    return ::fstat(held.handle_.native(), &a) == 0 &&
           ::fstatat(handle_.native(), name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(b.st_mode) &&
           same_node(a, b);
}

std::expected<void, io::IoError> Folder::move_entry(const fs::path& name, const Folder& to, const fs::path& to_name,
                                                    bool is_folder) const {
    const int from_fd = handle_.native(), to_fd = to.handle_.native();
    if (is_folder) {
        // Plain rename() would silently replace an empty folder.
#if defined(__linux__) && defined(SYS_renameat2)
        constexpr unsigned noreplace = 1;  // RENAME_NOREPLACE
        if (::syscall(SYS_renameat2, from_fd, name.c_str(), to_fd, to_name.c_str(), noreplace) == 0) return {};
        if (errno != ENOSYS && errno != EINVAL) return std::unexpected(last_error());
#endif
        // Where renameat2 is missing: look, then move.
        struct stat st;
        if (::fstatat(to_fd, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return std::unexpected(io::IoError::from_os_code(EEXIST));
    }
    // A file moved over a folder fails (EISDIR): folders are never replaced.
    if (::renameat(from_fd, name.c_str(), to_fd, to_name.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, io::IoError> Folder::remove_entry(const fs::path& name, bool is_folder) const {
    if (::unlinkat(handle_.native(), name.c_str(), is_folder ? AT_REMOVEDIR : 0) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, io::IoError> Folder::sync() const {
    int rc;
    do {
        rc = ::fsync(handle_.native());
    } while (rc < 0 && errno == EINTR);
    // Some file systems refuse fsync on folders.
    if (rc < 0 && errno != EINVAL && errno != ENOTSUP) return std::unexpected(last_error());
    return {};
}

void take_owner_lock(io::File::Native h) {
    // Fails only where the volume has no locks.
    while (::flock(h, LOCK_EX) != 0 && errno == EINTR) {}
}

namespace {

// `fd` (locked) is a temporary file, or folder, whose name ends in `suffix`
// and that carries the mark that suffix was drawn from. A folder's marker
// file is looked up through the folder's handle, never through a link, and
// must be this user's too.
bool carries_mark(int fd, bool folder, std::string_view suffix) {
    io::File marker;
    if (folder) {
        auto f = io::File::open_regular_no_follow_at(fd, marker_name(suffix).c_str());
        if (!f) return false;
        struct stat st;
        if (::fstat(f->native(), &st) != 0 || st.st_uid != ::geteuid() || st.st_size != static_cast<off_t>(MARK_LEN))
            return false;
        marker = std::move(*f);
        fd = marker.native();
    }
    Mark mark;
    std::size_t got = 0;
    while (got < MARK_LEN) {
        const ssize_t n = ::pread(fd, mark.data() + got, MARK_LEN - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return suffix_for_mark(mark) == suffix;
}

// Empties the open folder `top` without following any link, through handles
// only: each subfolder is opened relative to its parent and left through
// "..", checked to be the folder it was entered from, so that two handles at
// most are open whatever the depth. False when something stays.
bool empty_folder_at(int top) {
    struct Level {
        struct stat id;
        std::vector<std::string> folders;  // subfolders still to remove
    };
    std::vector<Level> levels;
    auto cur = open_folder_at(top, ".");
    if (!cur) return false;
    auto enter = [&]() -> bool {
        Level level;
        if (::fstat(cur->native(), &level.id) != 0) return false;
        auto names = names_at(cur->native());
        if (!names) return false;
        for (auto& name : *names) {
            struct stat st;
            if (::fstatat(cur->native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
            if (S_ISDIR(st.st_mode))
                level.folders.push_back(std::move(name));
            else if (::unlinkat(cur->native(), name.c_str(), 0) != 0)
                return false;
        }
        levels.push_back(std::move(level));
        return true;
    };
    if (!enter()) return false;
    for (;;) {
        Level& level = levels.back();
        if (!level.folders.empty()) {
            auto sub = open_folder_at(cur->native(), level.folders.back().c_str());
            if (!sub) return false;
            cur = std::move(sub);
            if (!enter()) return false;
            continue;
        }
        if (levels.size() == 1) return true;
        auto up = open_folder_at(cur->native(), "..");
        if (!up) return false;
        levels.pop_back();
        struct stat st;
        if (::fstat(up->native(), &st) != 0 || !same_node(st, levels.back().id)) return false;  // moved meanwhile
        cur = std::move(up);
        if (::unlinkat(cur->native(), levels.back().folders.back().c_str(), AT_REMOVEDIR) != 0) return false;
        levels.back().folders.pop_back();
    }
}

}  // namespace

bool remove_contents(const Folder& folder) { return empty_folder_at(folder.handle_.native()); }

void sweep_leftovers(const fs::path& folder) {
    int dfd;
    do {
        dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dfd < 0 && errno == EINTR);
    if (dfd < 0) return;
    const io::File dir(dfd);
    auto names = names_at(dfd);
    if (!names) return;
    for (const auto& name : *names) {
        const std::string_view suffix = temporary_suffix(name);
        if (suffix.empty()) continue;
        // Opening never blocks and never follows a link; a folder opens too.
        const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        const io::File item(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || st.st_uid != ::geteuid())
            continue;
        // Held by its owner: alive. Locks unsupported here: left alone too.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
        // Read under the lock, which the creator holds while it marks.
        if (!carries_mark(fd, S_ISDIR(st.st_mode), suffix)) continue;
        // The name must still be the item just locked.
        struct stat now;
        if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_node(st, now)) continue;
        if (S_ISDIR(st.st_mode)) {
            if (empty_folder_at(fd)) ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dfd, name.c_str(), 0);
        }
    }
}

bool is_link_or_kind_change(const io::IoError& e) {
    return e.os_code == ELOOP || e.os_code == ENOTDIR || (!e.has_os_code() && e.kind == io::IoErrorKind::InvalidInput);
}

std::expected<TempDir, io::IoError> TempDir::create(const fs::path& parent, std::string_view prefix) {
    sweep_leftovers(parent);
    for (;;) {
        const Mark mark = random_mark();
        const std::string suffix = suffix_for_mark(mark);
        fs::path candidate = parent / (std::string(prefix) + suffix);
        // Private from the start: it receives restored secrets, and may
        // become the destination itself.
        if (::mkdir(candidate.c_str(), 0700) != 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        auto h = open_folder_at(AT_FDCWD, candidate.c_str());
        if (!h) {
            if (h.error().os_code == ENOENT) continue;  // removed by someone else
            ::rmdir(candidate.c_str());
            return std::unexpected(h.error());
        }
        take_owner_lock(h->native());
        // An unmarked folder is never swept: the name is still ours unless
        // someone else renamed it away, and then the folder is theirs.
        struct stat a, b;
        if (::fstat(h->native(), &a) != 0 || ::lstat(candidate.c_str(), &b) != 0 || !same_node(a, b)) continue;
        TempDir d;
        d.path_ = std::move(candidate);
        d.lock_ = std::move(*h);
        d.owned_ = true;
        const std::string name = marker_name(suffix);
        int fd;
        do {
            fd = ::openat(d.lock_.native(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return std::unexpected(last_error());
        d.mark_name_ = name;
        io::File marker(fd);
        if (auto w = marker.write_all(mark); !w) return std::unexpected(w.error());
        if (auto c = marker.close_checked(); !c) return std::unexpected(c.error());
        return d;
    }
}

std::expected<void, io::IoError> TempDir::unmark() {
    if (mark_name_.empty()) return {};
    if (::unlinkat(lock_.native(), mark_name_.c_str(), 0) != 0) return std::unexpected(last_error());
    mark_name_.clear();
    return {};
}

TempDir::~TempDir() {
    if (!owned_) return;
    // Through the held handle: whatever the depth, and nothing followed.
    if (empty_folder_at(lock_.native())) ::rmdir(path_.c_str());
}

std::expected<Folder, io::IoError> TempDir::folder() const {
    // A handle of its own on the same folder, whatever its name is now.
    auto h = open_folder_at(lock_.native(), ".");
    if (!h) return std::unexpected(h.error());
    return Folder(std::move(*h));
}

namespace {

std::expected<void, io::IoError> create_private_directory(const fs::path& p) {
    if (::mkdir(p.c_str(), 0700) == 0) return {};
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(io::IoError::from_os_code(err));
}

}  // namespace

std::expected<void, io::IoError> create_private_directories(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    const fs::path parent = p.parent_path();
    if (!parent.empty() && parent != p)
        if (auto r = create_private_directories(parent); !r) return r;
    return create_private_directory(p);
}

std::expected<void, io::IoError> sync_folder(const fs::path& folder) {
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc < 0 && errno == EINTR);
    const int saved = errno;
    ::close(fd);
    // Some file systems refuse fsync on folders.
    if (rc < 0 && saved != EINVAL && saved != ENOTSUP) return std::unexpected(io::IoError::from_os_code(saved));
    return {};
}

#endif

void FolderStack::truncate(std::size_t depth) {
    if (depth < levels_.size()) levels_.resize(depth);
}

void FolderStack::push(fs::path name, std::uint32_t tag, Folder folder) {
    levels_.push_back({std::move(name), tag, std::move(folder)});
    // The level that leaves the window, unless it stays as an anchor; and,
    // once there would be too many anchors, every other one.
    if (levels_.size() > WINDOW && !kept(levels_.size() - WINDOW)) levels_[levels_.size() - WINDOW - 1].folder.reset();
    if ((levels_.size() - std::min(levels_.size(), WINDOW)) / stride_ > ANCHORS) {
        stride_ *= 2;
        for (std::size_t d = 1; d <= levels_.size(); ++d)
            if (!kept(d)) levels_[d - 1].folder.reset();
    }
}

std::expected<const Folder*, io::IoError> FolderStack::top() {
    if (levels_.empty()) return &root_;
    if (levels_.back().folder) return &*levels_.back().folder;
    std::size_t held = levels_.size() - 1;
    while (held > 0 && !levels_[held - 1].folder) --held;
    // Opened again from the deepest level still open, keeping what the
    // window and the anchors keep.
    std::optional<Folder> passing;
    const Folder* at = held == 0 ? &root_ : &*levels_[held - 1].folder;
    for (std::size_t d = held + 1; d <= levels_.size(); ++d) {
        auto next = at->open_folder(levels_[d - 1].name);
        if (!next) return std::unexpected(next.error());
        if (kept(d)) {
            levels_[d - 1].folder = std::move(*next);
            at = &*levels_[d - 1].folder;
        } else {
            passing = std::move(*next);
            at = &*passing;
        }
    }
    return at;
}

std::expected<void, io::IoError> create_directories(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return std::unexpected(from_error_code(ec));
    return {};
}

}  // namespace fs_util
