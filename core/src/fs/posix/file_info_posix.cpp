// Metadata on POSIX systems: stat, fstat and lstat.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "file_info.h"
#include "fs/posix/posix_files.h"

namespace fs_util {

namespace fs = std::filesystem;

// Anything other than a regular file, folder or link (a FIFO, socket or device) is reported as
// Other. Through lstat a link's size is the length of its target path.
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
    // Times become nanoseconds, for example 2 s and 5 ns give 2000000005.
    info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * ns + st.st_mtim.tv_nsec;
    info.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * ns + st.st_ctim.tv_nsec;
    return info;
}

std::expected<NodeInfo, io::IoError> status_of(const io::File& file) {
    struct stat st;
    if (::fstat(file.native(), &st) != 0) return std::unexpected(io::IoError::last_os_error());
    return info_from(st);
}

std::expected<NodeInfo, io::IoError> symlink_status(const fs::path& p) {
    struct stat st;
    // lstat reports a link itself, never what it points to.
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(io::IoError::last_os_error());
    return info_from(st);
}

std::int64_t time_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * TIME_UNITS_PER_SECOND + ts.tv_nsec;
}

// The limit comes from the nearest existing folder up the path: when "a/b" is missing, "a" is
// asked, then ".". Any error other than ENOENT, or reaching the top, counts as no limit.
std::expected<void, io::IoError> check_name_length(const fs::path& folder, const fs::path& name) {
    fs::path at = folder.empty() ? fs::path(".") : folder;
    for (;;) {
        // pathconf returns -1 without touching errno when there is no limit, so errno is reset
        // first to tell that case apart.
        errno = 0;
        const long max = ::pathconf(at.c_str(), _PC_NAME_MAX);
        if (max > 0) {
            if (name.native().size() > static_cast<unsigned long>(max))
                return std::unexpected(io::IoError::from_os_code(ENAMETOOLONG));
            return {};
        }
        // Not made yet: its parent's volume.
        if (errno != ENOENT) return {};
        fs::path up = at.parent_path();
        if (up.empty()) {
            // A relative path with no parent falls back to "." once; "." itself ends the walk.
            if (at == ".") return {};
            up = ".";
        }
        // The parent of "/" is "/", which stops the loop.
        if (up == at) return {};
        at = std::move(up);
    }
}

}  // namespace fs_util
