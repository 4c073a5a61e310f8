// Leftovers on POSIX systems: the owner's lock is an flock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fs/leftovers.h"
#include "fs/posix/posix_files.h"

namespace fs_util {

namespace fs = std::filesystem;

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
        const bool marked = carries_mark(fd, S_ISDIR(st.st_mode), suffix);
        // The name must still be the item just locked.
        struct stat now;
        if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_node(st, now)) continue;
        if (!marked) {
            // An empty folder holds nothing to lose: what a kill between the
            // removal of a mark and that of its folder leaves (rmdir refuses
            // any other).
            if (S_ISDIR(st.st_mode)) ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The mark last: a sweep killed half-way leaves what the next one removes.
            if (empty_folder_at(fd, marker_name(suffix))) ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dfd, name.c_str(), 0);
        }
    }
}

}  // namespace fs_util
