// Folders on POSIX systems: every entry reached relative to its folder's descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "file_info.h"
#include "folder.h"
#include "fs/io_faults.h"
#include "fs/posix/posix_files.h"

namespace fs_util {

namespace fs = std::filesystem;

std::expected<io::File, io::IoError> open_folder_at(int dir, const char* name) {
    int fd;
    do {
        fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(io::IoError::last_os_error());
    return io::File(fd);
}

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

namespace {

std::expected<io::File, io::IoError> open_reading(int dir, const char* name, NodeInfo* status) {
    struct stat st;
    auto f = io::open_reading_at(dir, name, st);
    if (f && status) *status = info_from(st);
    return f;
}

}  // namespace

std::expected<io::File, io::IoError> Folder::open_file(const fs::path& name, NodeInfo* status) const {
    return open_reading(handle_.native(), name.c_str(), status);
}

std::expected<io::File, io::IoError> open_regular_file(const fs::path& path, NodeInfo* status) {
    return open_reading(AT_FDCWD, path.c_str(), status);
}

std::expected<std::vector<std::string>, io::IoError> names_at(int dir) {
    // A handle of its own for the listing, which the directory stream takes
    // over: a duplicate, since reopening "." would need search permission,
    // which a folder that may be listed but not entered lacks. It shares the
    // position of `dir`, hence the rewind.
    int fd;
    do {
        fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(io::IoError::last_os_error());
    io::File own(fd);
    DIR* stream = ::fdopendir(own.native());
    if (!stream) return std::unexpected(io::IoError::last_os_error());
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
            entries.push_back({fs::path(std::move(name)), std::unexpected(io::IoError::last_os_error())});
    }
    return entries;
}

std::expected<Folder, io::IoError> Folder::open_following_links(const fs::path& p) {
    int fd;
    do {
        fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(io::IoError::last_os_error());
    return Folder(io::File(fd));
}

bool Folder::owned_by_current_user() const {
    struct stat st;
    return ::fstat(handle_.native(), &st) == 0 && st.st_uid == ::geteuid();
}

std::expected<Folder, io::IoError> Folder::make_folder(const fs::path& name) const {
    if (::mkdirat(handle_.native(), name.c_str(), 0777) != 0) return std::unexpected(io::IoError::last_os_error());
    return open_folder(name);
}

std::expected<io::File, io::IoError> Folder::create_file(const fs::path& name) const {
    return io::create_new_at(handle_.native(), name.c_str(), O_WRONLY, 0666);
}

std::expected<io::File, io::IoError> Folder::open_file_for_write(const fs::path& name) const {
    // O_NONBLOCK: opening a FIFO found there must not wait for a reader.
    return io::open_regular_at(handle_.native(), name.c_str(), O_WRONLY | O_NOFOLLOW, io::NOT_REGULAR_FILE);
}

std::expected<NodeInfo, io::IoError> Folder::entry_status(const fs::path& name) const {
    struct stat st;
    if (::fstatat(handle_.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(io::IoError::last_os_error());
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
        if (errno != ENOSYS && errno != EINVAL) return std::unexpected(io::IoError::last_os_error());
#endif
        // Where renameat2 is missing: look, then move.
        struct stat st;
        if (::fstatat(to_fd, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return std::unexpected(io::IoError::from_os_code(EEXIST));
    }
    // A file moved over a folder fails (EISDIR): folders are never replaced.
    if (::renameat(from_fd, name.c_str(), to_fd, to_name.c_str()) != 0)
        return std::unexpected(io::IoError::last_os_error());
    return {};
}

std::expected<void, io::IoError> Folder::remove_entry(const fs::path& name, bool is_folder) const {
    if (::unlinkat(handle_.native(), name.c_str(), is_folder ? AT_REMOVEDIR : 0) != 0)
        return std::unexpected(io::IoError::last_os_error());
    return {};
}

std::expected<void, io::IoError> Folder::set_new_folder_mode(unsigned umask) const {
    if (::fchmod(handle_.native(), static_cast<mode_t>(0777 & ~umask)) != 0)
        return std::unexpected(io::IoError::last_os_error());
    return {};
}

namespace {

// Read before main, while one thread runs: umask() sets as it reads.
const mode_t umask_at_start = [] {
    const mode_t m = ::umask(077);
    ::umask(m);
    return m;
}();

}  // namespace

unsigned current_umask() {
    // /proc has it without changing it; where it lacks the line, the value at start.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Umask:")) return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
    return umask_at_start;
}

std::expected<void, io::IoError> Folder::sync() const {
    if (int e = io::injected_fault(io::FaultyCall::SyncFolder)) return std::unexpected(io::IoError::from_os_code(e));
    int rc;
    do {
        rc = ::fsync(handle_.native());
    } while (rc < 0 && errno == EINTR);
    // Some file systems refuse fsync on folders.
    if (rc < 0 && errno != EINVAL && errno != ENOTSUP) return std::unexpected(io::IoError::last_os_error());
    return {};
}

bool empty_folder_at(int top, const std::string& last) {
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
            if (levels.empty() && !last.empty() && name == last) continue;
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
        if (levels.size() == 1) {
            if (last.empty()) return true;
            return ::unlinkat(cur->native(), last.c_str(), 0) == 0 || errno == ENOENT;
        }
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

bool remove_contents(const Folder& folder, const std::string& last) {
    return empty_folder_at(folder.handle_.native(), last);
}

bool is_link_or_kind_change(const io::IoError& e) {
    return e.os_code == ELOOP || e.os_code == ENOTDIR || (!e.has_os_code() && e.kind == io::IoErrorKind::InvalidInput);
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
    if (int e = io::injected_fault(io::FaultyCall::SyncFolder)) return std::unexpected(io::IoError::from_os_code(e));
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(io::IoError::last_os_error());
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

std::expected<void, io::IoError> create_directories(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return std::unexpected(from_error_code(ec));
    return {};
}

bool remove_empty_folder(const fs::path& p) { return ::rmdir(p.c_str()) == 0; }

namespace {

// The most links one walk follows, as in the kernel's own lookup.
constexpr int MAX_LINKS = 40;

// The target of the link open (O_PATH) as `link`, read from that handle.
std::expected<std::string, io::IoError> link_target(int link) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
        if (n < 0) return std::unexpected(io::IoError::last_os_error());
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// One walk through folder handles, which follows every link itself: a link
// is opened as such, judged on that handle, and its target, read from the
// same handle, walked the same way, so that nothing swapped between the check
// and the use is ever followed.
class Walk {
public:
    // The folder `name` in `cur`. `missing` is set when `name` itself is not
    // there (not something a link leads to).
    std::expected<io::File, io::IoError> step(const io::File& cur, const char* name, bool* missing = nullptr) {
        auto h = open_folder_at(cur.native(), name);
        if (h) return h;
        const int err = h.error().os_code;
        if (err == ENOENT && missing) *missing = true;
        if (err != ELOOP && err != ENOTDIR) return h;
        int fd;
        do {
            fd = ::openat(cur.native(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == ENOENT && missing) *missing = true;
            return std::unexpected(io::IoError::last_os_error());
        }
        io::File link(fd);
        struct stat st;
        if (::fstat(link.native(), &st) != 0) return std::unexpected(io::IoError::last_os_error());
        // Made a folder since the first look: this one, by its handle.
        if (S_ISDIR(st.st_mode)) return open_folder_at(link.native(), ".");
        if (!S_ISLNK(st.st_mode)) return std::unexpected(io::IoError::from_os_code(ENOTDIR));
        return follow(cur, link, st);
    }

private:
    // Only the user's own links and root's are followed where others can
    // write: anyone else's may have been planted there, whoever owns the
    // folder (a folder's owner may be that someone).
    std::expected<io::File, io::IoError> follow(const io::File& holder, const io::File& link, const struct stat& st) {
        struct stat in;
        if (::fstat(holder.native(), &in) != 0) return std::unexpected(io::IoError::last_os_error());
        if ((in.st_mode & S_IWOTH) && st.st_uid != user_ && st.st_uid != 0)
            return std::unexpected(io::IoError::from_os_code(EACCES));
        if (++links_ > MAX_LINKS) return std::unexpected(io::IoError::from_os_code(ELOOP));
        auto target = link_target(link.native());
        if (!target) return std::unexpected(target.error());
        if (target->empty()) return std::unexpected(io::IoError::from_os_code(ENOENT));
        // A relative target starts at the folder that holds the link. ".."
        // is the parent of the folder reached, as the kernel takes it: after
        // a link, the parent of its target, never the folder the link was
        // in. It is never a link, and reaches no folder the kernel's own
        // lookup would not.
        auto cur =
            open_folder_at(target->front() == '/' ? AT_FDCWD : holder.native(), target->front() == '/' ? "/" : ".");
        if (!cur) return cur;
        std::size_t at = 0;
        while (at < target->size()) {
            std::size_t end = target->find('/', at);
            if (end == std::string::npos) end = target->size();
            const std::string part = target->substr(at, end - at);
            at = end + 1;
            if (part.empty() || part == ".") continue;
            auto next = step(*cur, part.c_str());
            if (!next) return next;
            cur = std::move(next);
        }
        return cur;
    }

    const uid_t user_ = ::geteuid();
    int links_ = 0;
};

}  // namespace

std::expected<WalkedFolder, io::IoError> walk_to_folder(const fs::path& p, bool make_missing) {
    auto cur = open_folder_at(AT_FDCWD, p.is_absolute() ? "/" : ".");
    if (!cur) return std::unexpected(cur.error());
    fs::path at = p.is_absolute() ? fs::path("/") : fs::path();
    WalkedFolder out;
    Walk walk;
    for (const auto& part : p.relative_path()) {
        if (part.empty() || part == ".") continue;
        at /= part;
        bool missing = false;
        auto next = walk.step(*cur, part.c_str(), &missing);
        // Only a name that is not there is made: never what a link leads to.
        if (!next && missing && make_missing) {
            if (::mkdirat(cur->native(), part.c_str(), 0777) == 0) {
                if (out.made.empty()) {
                    auto holder = open_folder_at(cur->native(), ".");
                    if (!holder) return std::unexpected(holder.error());
                    out.changed.push_back(Folder(std::move(*holder)));
                }
                out.made.insert(out.made.begin(), at);
            } else if (errno != EEXIST) {
                return std::unexpected(io::IoError::last_os_error());
            }
            next = walk.step(*cur, part.c_str());
            if (next && !out.made.empty() && out.made.front() == at) {
                auto own = open_folder_at(next->native(), ".");
                if (!own) return std::unexpected(own.error());
                out.changed.push_back(Folder(std::move(*own)));
            }
        }
        if (!next) return std::unexpected(next.error());
        cur = std::move(next);
    }
    out.folder = Folder(std::move(*cur));
    return out;
}

}  // namespace fs_util
