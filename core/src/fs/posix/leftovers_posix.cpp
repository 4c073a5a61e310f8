// Leftovers on POSIX systems: the owner's lock is an flock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "folder.h"
#include "fs/leftovers.h"
#include "fs/posix/posix_files.h"
#include "temporary_names.h"

namespace fs_util {

namespace fs = std::filesystem;

void take_owner_lock(io::File::Native h) {
    // Fails only where the volume has no locks.
    while (::flock(h, LOCK_EX) != 0 && errno == EINTR) {}
}

namespace {

// Reads `fd` from its start into `buf` until it is full or the file ends;
// the count read, or nothing on an error.
std::optional<std::size_t> read_start(int fd, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The mark held by `fd`, a marker file (or a marked file) of this user.
std::optional<Mark> read_mark(int fd) {
    Mark mark;
    const auto got = read_start(fd, mark);
    if (!got || *got != MARK_LEN) return std::nullopt;
    return mark;
}

// The marker file `name` of the open folder `dir`, not reached through a
// link, this user's and MARK_LEN long: its mark, and the file in `file`.
std::expected<Mark, io::IoError> marker_in(int dir, const std::string& name, io::File& file) {
    auto f = io::File::open_regular_no_follow_at(dir, name.c_str());
    if (!f) return std::unexpected(f.error());
    struct stat st;
    std::optional<Mark> mark;
    if (::fstat(f->native(), &st) == 0 && st.st_uid == ::geteuid() && st.st_size == static_cast<off_t>(MARK_LEN))
        mark = read_mark(f->native());
    if (!mark) return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidData, "marque étrangère"));
    file = std::move(*f);
    return *mark;
}

// `fd` (locked) is a temporary file, or folder, whose name ends in `suffix`
// and that carries the mark that suffix was drawn from. A folder's marker
// file is looked up through the folder's handle, never through a link, and
// must be this user's too.
bool carries_mark(int fd, bool folder, std::string_view suffix) {
    if (folder) {
        io::File marker;
        auto mark = marker_in(fd, marker_name(suffix), marker);
        return mark && suffix_for_mark(*mark) == suffix;
    }
    const auto mark = read_mark(fd);
    return mark && suffix_for_mark(*mark) == suffix;
}

// The placement `p`, recorded in the open folder `dir`: the folder of that
// name loses the mark the record names if it is still the folder placed (a
// folder of this user, not a link, `placed` when given, holding that very
// mark); anything else there is left as it is. False when the record must
// stay: the mark is there but could not be removed, or could not be looked at.
bool settle(int dir, const Placement& p, const struct stat* placed) {
    const int fd = ::openat(dir, p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ELOOP || errno == ENOTDIR;
    const io::File folder(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_uid != ::geteuid() || (placed && !same_node(st, *placed))) return true;
    const std::string name = marker_name(suffix_for_mark(p.folder_mark));
    io::File marker;
    auto mark = marker_in(fd, name, marker);
    if (!mark) {
        const io::IoError& e = mark.error();
        return e.kind == io::IoErrorKind::NotFound || e.kind == io::IoErrorKind::InvalidData ||
               is_link_or_kind_change(e);
    }
    if (*mark != p.folder_mark) return true;
    struct stat seen, now;
    if (::fstat(marker.native(), &seen) != 0 || ::fstatat(fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_node(seen, now))
        return false;
    return ::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT;
}

// The item `name` (with a temporary's name ending in `suffix`) of the open
// folder `dfd`, removed when a sweep may. With `placed`: only the placement
// record of that folder, marked `folder_mark`, is looked at.
void sweep_item(int dfd, const std::string& name, std::string_view suffix, const struct stat* placed = nullptr,
                const Mark* folder_mark = nullptr) {
    // Opening never blocks and never follows a link; a folder opens too.
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    const io::File item(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || st.st_uid != ::geteuid()) return;
    if (placed && !S_ISREG(st.st_mode)) return;
    // Held by its owner: alive. Locks unsupported here: left alone too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
    // Read under the lock, which the creator holds while it marks.
    const bool marked = carries_mark(fd, S_ISDIR(st.st_mode), suffix);
    // The name must still be the item just locked.
    auto still_there = [&] {
        struct stat now;
        return ::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_node(st, now);
    };
    if (!still_there()) return;
    if (!marked) {
        // An empty folder holds nothing to lose: what a kill between the
        // removal of a mark and that of its folder leaves (rmdir refuses
        // any other).
        if (S_ISDIR(st.st_mode) && !placed) ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        // The mark last: a sweep killed half-way leaves what the next one removes.
        if (empty_folder_at(fd, marker_name(suffix))) ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
        return;
    }
    // A placement record goes once its placement is settled.
    std::vector<std::uint8_t> whole(RECORD_MAX + 1);
    const auto got = read_start(fd, whole);
    if (!got) return;
    const auto record = read_placement(std::span(whole).first(*got));
    if (placed && (!record || record->folder_mark != *folder_mark)) return;
    if (record && (!settle(dfd, *record, placed) || !still_there())) return;
    ::unlinkat(dfd, name.c_str(), 0);
}

// The marker file `name` directly in the open folder `dfd`: the mark of an
// extraction folder placed there under that folder's name, whose placement
// record (beside it, its name drawn from that mark) a kill left.
void settle_from_inside(int dfd, const std::string& name) {
    struct stat self;
    if (::fstat(dfd, &self) != 0 || self.st_uid != ::geteuid()) return;
    io::File marker;
    const auto mark = marker_in(dfd, name, marker);
    if (!mark || marker_name(suffix_for_mark(*mark)) != name) return;
    int pfd;
    do {
        pfd = ::openat(dfd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (pfd < 0 && errno == EINTR);
    if (pfd < 0) return;
    const io::File parent(pfd);
    const std::string suffix = suffix_for_mark(record_mark(*mark));
    sweep_item(pfd, std::string(TMP_FILE_PREFIX) + suffix, suffix, &self, &*mark);
}

}  // namespace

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
        if (is_marker_name(name)) {
            settle_from_inside(dfd, name);
            continue;
        }
        const std::string_view suffix = temporary_suffix(name);
        if (!suffix.empty()) sweep_item(dfd, name, suffix);
    }
}

}  // namespace fs_util
