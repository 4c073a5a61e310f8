// Leftovers on Windows: the owner's handle, shared with nobody, is the lock;
// owners are compared by SID.
#include "fs/win32/win32_files.h"

#include <aclapi.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "folder.h"
#include "fs/leftovers.h"
#include "path_text.h"
#include "temporary_names.h"

namespace fs_util {

namespace fs = std::filesystem;

void take_owner_lock(io::File::Native) {
    // The owner's handle is the lock: sweeps open with no sharing at all.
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

// The first bytes of the file open as `h`, up to buf's size; the count read.
std::optional<std::size_t> read_start(HANDLE h, std::span<std::uint8_t> buf) {
    io::File view(h);
    auto got = view.read_full_at(0, buf);
    (void)view.release();  // borrowed
    if (!got) return std::nullopt;
    return *got;
}

std::optional<Mark> mark_of(HANDLE h) {
    Mark mark;
    const auto got = read_start(h, mark);
    if (!got || *got != MARK_LEN) return std::nullopt;
    return mark;
}

bool read_mark(HANDLE h, std::string_view suffix) {
    const auto mark = mark_of(h);
    return mark && suffix_for_mark(*mark) == suffix;
}

// The marker file `p`, opened without following a reparse point (with
// `access` and sharing reading only): a file of ours, MARK_LEN long, and
// the mark it holds. `error` receives the opening's error when it fails.
std::optional<Mark> marker_at(const fs::path& p, DWORD access, io::File& file, DWORD* error = nullptr) {
    HANDLE m = CreateFileW(io::long_path(p).c_str(), GENERIC_READ | READ_CONTROL | access, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (m == INVALID_HANDLE_VALUE) {
        if (error) *error = GetLastError();
        return std::nullopt;
    }
    file = io::File(m);
    auto st = reparse_aware_status(m);
    if (!st || st->kind != NodeKind::File || st->size != MARK_LEN || !owned_by_us(m)) return std::nullopt;
    return mark_of(m);
}

// `h` (held without sharing) is a temporary whose name ends in `suffix` and
// that carries the mark that suffix was drawn from. While `h` is held the
// item cannot be renamed, so `p` names it; a folder's marker file is opened
// without following a reparse point, and must be ours too.
bool carries_mark(HANDLE h, const fs::path& p, bool folder, std::string_view suffix) {
    if (!folder) return read_mark(h, suffix);
    io::File marker;
    const auto mark = marker_at(path_text::child_path(p, marker_name(suffix)), 0, marker);
    return mark && suffix_for_mark(*mark) == suffix;
}

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The placement `p`, recorded in `folder`: the folder of that name loses the
// mark the record names if it is still the folder placed (ours, not a
// reparse point, `placed` when given, holding that very mark); anything else
// there is left as it is. False when the record must stay: the mark is there
// but could not be removed, or could not be looked at.
bool settle(const fs::path& folder, const Placement& p, const FileId* placed) {
    // The recorded name is a name, never a path.
    const auto at = entry_path(folder, p.name);
    if (!at) return true;
    const fs::path target(*at);
    HANDLE fh = CreateFileW(io::long_path(target).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, io::SHARE_ALL, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (fh == INVALID_HANDLE_VALUE) return is_missing(GetLastError());
    const io::File held(fh);
    const auto st = reparse_aware_status(fh);
    if (!st) return false;
    if (st->kind != NodeKind::Directory || !owned_by_us(fh) || (placed && st->id != *placed)) return true;
    io::File marker;
    DWORD error = 0;
    const auto mark =
        marker_at(path_text::child_path(target, marker_name(suffix_for_mark(p.folder_mark))), DELETE, marker, &error);
    if (!mark) return !marker.is_open() ? is_missing(error) : true;
    if (*mark != p.folder_mark) return true;
    return remove_when_closed(marker.native());
}

// The item `name` (with a temporary's name ending in `suffix`) of `folder`,
// removed when a sweep may. With `placed`: only the placement record of that
// folder, marked `folder_mark`, is looked at.
void sweep_item(const fs::path& folder, const fs::path& name, std::string_view suffix, const FileId* placed = nullptr,
                const Mark* folder_mark = nullptr) {
    const auto at = entry_path(folder, name);
    if (!at) return;
    const fs::path p(*at);
    // Sharing nothing fails while an owner's handle is open.
    HANDLE h = CreateFileW(io::long_path(p).c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_READ_DATA | READ_CONTROL, 0,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    io::File item(h);
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h, &bh) || (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
    const bool is_folder = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (placed && is_folder) return;
    if (!owned_by_us(h)) return;
    if (!carries_mark(h, p, is_folder, suffix)) {
        // An empty folder holds nothing to lose: what a kill between the
        // removal of a mark and that of its folder leaves (a folder with
        // content refuses).
        if (is_folder) remove_when_closed(h);
        return;
    }
    if (is_folder) {
        // The mark last: a sweep killed half-way leaves what the next one removes.
        if (empty_folder(p, h, marker_name(suffix))) remove_when_closed(h);
        return;
    }
    // A placement record goes once its placement is settled.
    std::vector<std::uint8_t> whole(RECORD_MAX + 1);
    const auto got = read_start(h, whole);
    if (!got) return;
    const auto record = read_placement(std::span(whole).first(*got));
    if (placed && (!record || record->folder_mark != *folder_mark)) return;
    if (record && !settle(folder, *record, placed)) return;
    remove_when_closed(h);
}

// The marker file `name` directly in `folder` (open as `dir`): the mark of an
// extraction folder placed there under that folder's name, whose placement
// record (beside it, its name drawn from that mark) a kill left.
void settle_from_inside(const fs::path& folder, const Folder& dir, const fs::path& name, std::string_view text) {
    const auto self = dir.status();
    if (!self) return;
    io::File marker;
    const auto mark = marker_at(path_text::child_path(folder, name), 0, marker);
    if (!mark || marker_name(suffix_for_mark(*mark)) != text) return;
    marker.close();
    fs::path at(io::long_path(folder));
    if (!at.has_filename()) at = at.parent_path();
    const std::string suffix = suffix_for_mark(record_mark(*mark));
    sweep_item(at.parent_path(), path_text::path_from_utf8(std::string(TMP_FILE_PREFIX) + suffix), suffix, &self->id,
               &*mark);
}

}  // namespace

void sweep_leftovers(const fs::path& folder) {
    const auto dir = Folder::open_following_links(folder);
    if (!dir) return;
    const auto entries = dir->list();
    if (!entries) return;
    for (const auto& e : *entries) {
        const auto name = path_text::name_utf8(e.name);
        if (!name) continue;
        if (is_marker_name(*name)) {
            settle_from_inside(folder, *dir, e.name, *name);
            continue;
        }
        const std::string_view suffix = temporary_suffix(*name);
        if (!suffix.empty()) sweep_item(folder, e.name, suffix);
    }
}

}  // namespace fs_util
