// Leftovers on Windows: the owner's handle, shared with nobody, is the lock;
// owners are compared by SID.
#include "fs/win32/win32_files.h"

#include <aclapi.h>

#include <string>
#include <vector>

#include "folder.h"
#include "fs/leftovers.h"
#include "path_text.h"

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
    const auto at = entry_path(p, marker_name(suffix));
    if (!at) return false;
    HANDLE m = CreateFileW(at->c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (m == INVALID_HANDLE_VALUE) return false;
    const io::File marker(m);
    auto st = reparse_aware_status(m);
    return st && st->kind == NodeKind::File && st->size == MARK_LEN && owned_by_us(m) && read_mark(m, suffix);
}

}  // namespace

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
        const auto at = entry_path(folder, e.name);
        if (!at) continue;
        const fs::path p(*at);
        // Sharing nothing fails while an owner's handle is open.
        HANDLE h = CreateFileW(at->c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_READ_DATA | READ_CONTROL, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        io::File item(h);
        BY_HANDLE_FILE_INFORMATION bh;
        if (!GetFileInformationByHandle(h, &bh) || (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        const bool is_folder = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!owned_by_us(h)) continue;
        if (!carries_mark(h, p, is_folder, suffix)) {
            // An empty folder holds nothing to lose: what a kill between the
            // removal of a mark and that of its folder leaves (a folder with
            // content refuses).
            if (is_folder) remove_when_closed(h);
            continue;
        }
        // The mark last: a sweep killed half-way leaves what the next one removes.
        if (is_folder && !empty_folder(p, h, marker_name(suffix))) continue;
        remove_when_closed(h);
    }
}

}  // namespace fs_util
