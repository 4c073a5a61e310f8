// Presents a backing folder through FUSE, matching each path component by a folded key so that
// names differing in ASCII case, or in how "é" is encoded, reach the same backing entry. Each
// operation turns the kernel's path into a backing path with resolve, calls the matching system
// call and turns a failure into -errno. Calls that come with an open handle act instead on the
// descriptor that open or create kept in fi->fh. Settings live in a Backing that op_init hands
// back as the context's private data, which backing() reads on every call. op_init also decides
// whether inode numbers pass through or are assigned by libfuse for each path, and turns off all
// kernel caching of lookups and attributes.
#define FUSE_USE_VERSION 31

#include "case_folding_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace case_folding_fs {

namespace {

namespace fs = std::filesystem;

// Per-mount settings and write-throttle state, reached through the FUSE context by backing().
struct Backing {
    fs::path root;
    std::uint64_t write_rate = 0;  // bytes per second, 0: no limit
    Identity identity = Identity::Backing;
    // Guards next_free only; throttle holds it just long enough to reserve a slot.
    std::mutex mu;
    std::chrono::steady_clock::time_point next_free{};  // when the volume is free to write again
};

// Valid only inside a FUSE callback: the pointer is the one op_init returned, which libfuse passes
// as private_data to every later operation.
Backing& backing() { return *static_cast<Backing*>(fuse_get_context()->private_data); }

// The key two spellings of one name share: ASCII letters in lower case, "é"
// and "É" in either Unicode form as one.
std::string fold(std::string_view name) {
    std::string key;
    // Works byte by byte on UTF-8; for example "ReadMe.TXT" folds to "readme.txt", and bytes
    // outside A to Z are copied unchanged.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // Looks ahead without running off the end: a position past the name gives 0, which matches
        // none of the tested bytes.
        const auto at = [&](std::size_t k) {
            return i + k < name.size() ? static_cast<unsigned char>(name[i + k]) : 0;
        };
        // A plain e or E followed by the combining accent becomes the composed key; i skips the
        // two accent bytes, and the loop's ++i skips the letter.
        if ((c == 'e' || c == 'E') && at(1) == 0xCC && at(2) == 0x81) {
            key += "\xC3\xA9";
            i += 2;
        } else if (c == 0xC3 && (at(1) == 0x89 || at(1) == 0xA9)) {
            key += "\xC3\xA9";
            i += 1;
        } else {
            key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
        }
    }
    return key;
}

// The backing path of `path`: each component is the existing entry it folds
// to, or itself when there is none (a name about to be created).
std::string resolve(const char* path) {
    // Walks the path one component at a time from the backing root, so each lookup happens in the
    // folder already resolved; "/DOCS/Note.txt" over a backing "docs/note.txt" gives
    // root/docs/note.txt.
    fs::path cur = backing().root;
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view comp = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        // Empty components from a leading or doubled slash are skipped.
        if (comp.empty()) continue;
        std::string name(comp);
        // A folder that cannot be opened (missing, or a file) leaves the component as spelled, so
        // the system call made afterwards reports the error.
        if (DIR* d = ::opendir(cur.c_str())) {
            const std::string want = fold(comp);
            // The first entry readdir returns with an equal key wins; when none matches, the name
            // is kept as given, which is how create, mkdir and a rename's target get their
            // spelling.
            while (dirent* e = ::readdir(d)) {
                if (fold(e->d_name) == want) {
                    name = e->d_name;
                    break;
                }
            }
            ::closedir(d);
        }
        cur /= name;
    }
    return cur.string();
}

// Converts a system call's result to the FUSE convention: 0 on success, -errno on failure.
int status(int rc) { return rc < 0 ? -errno : 0; }

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    // With an open handle the descriptor is asked directly, with no path resolution.
    if (fi) return status(::fstat(static_cast<int>(fi->fh), st));
    // lstat reports a symbolic link itself, as lchown and the no-follow utimensat below do.
    return status(::lstat(resolve(path).c_str(), st));
}

// Offsets are ignored and 0 is passed to fill, so the whole folder is listed in one call; a
// nonzero return from fill means the buffer is full.
int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* d = ::opendir(resolve(path).c_str());
    if (!d) return -errno;
    while (dirent* e = ::readdir(d)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        // Only inode and type come from the directory entry; names are listed as the backing
        // spells them, not folded.
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    ::closedir(d);
    return 0;
}

int op_mkdir(const char* path, mode_t mode) { return status(::mkdir(resolve(path).c_str(), mode)); }
int op_unlink(const char* path) { return status(::unlink(resolve(path).c_str())); }
int op_rmdir(const char* path) { return status(::rmdir(resolve(path).c_str())); }

int op_rename(const char* from, const char* to, unsigned int flags) {
    // Both ends are resolved separately and the flags go straight to renameat2. A rename to
    // another spelling of the same name, such as "/a.txt" to "/A.TXT", resolves both ends to the
    // backing a.txt, so the entry keeps its first spelling.
    return status(::renameat2(AT_FDCWD, resolve(from).c_str(), AT_FDCWD, resolve(to).c_str(), flags));
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (fi) return status(::fchmod(static_cast<int>(fi->fh), mode));
    return status(::chmod(resolve(path).c_str(), mode));
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (fi) return status(::fchown(static_cast<int>(fi->fh), uid, gid));
    return status(::lchown(resolve(path).c_str(), uid, gid));
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi) return status(::ftruncate(static_cast<int>(fi->fh), size));
    return status(::truncate(resolve(path).c_str(), size));
}

int op_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    if (fi) return status(::futimens(static_cast<int>(fi->fh), tv));
    return status(::utimensat(AT_FDCWD, resolve(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int op_open(const char* path, fuse_file_info* fi) {
    // O_NOFOLLOW is cleared from the kernel's flags before the resolved path is opened; the
    // descriptor becomes the handle that read, write, fsync and release use.
    const int fd = ::open(resolve(path).c_str(), fi->flags & ~O_NOFOLLOW);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    // If the name folds to an existing entry, resolve returns that entry, so create opens it
    // rather than making a second spelling, unless the flags include O_EXCL.
    const int fd = ::open(resolve(path).c_str(), (fi->flags & ~O_NOFOLLOW) | O_CREAT, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int op_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

// Each write waits for its turn on the volume at the allowed rate.
void throttle(std::size_t bytes) {
    Backing& b = backing();
    if (b.write_rate == 0) return;
    std::chrono::steady_clock::time_point done;
    {
        std::lock_guard lock(b.mu);
        const auto now = std::chrono::steady_clock::now();
        // Cost of this write at the set rate: 4096 bytes at 1,000,000 bytes per second is
        // 4,096,000 ns, about 4.1 ms.
        const auto cost = std::chrono::nanoseconds(bytes * 1'000'000'000ull / b.write_rate);
        // The slot starts now or when the last reserved write ends, whichever is later, so
        // concurrent writes queue back to back: two 4096-byte writes arriving together end about
        // 4.1 ms and 8.2 ms later.
        done = std::max(now, b.next_free) + cost;
        b.next_free = done;
    }
    // Sleeping after the lock is released lets other writes reserve their slots and other requests
    // go on meanwhile.
    std::this_thread::sleep_until(done);
}

int op_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    // The wait comes before pwrite, so the data reaches the backing file only once its slot has
    // passed.
    throttle(size);
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

// Closes the descriptor stored by open or create.
int op_release(const char*, fuse_file_info* fi) { return status(::close(static_cast<int>(fi->fh))); }

int op_fsync(const char*, int datasync, fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    // A nonzero datasync selects fdatasync, otherwise fsync.
    return status(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

// Reports the figures of the file system holding the backing root.
int op_statfs(const char*, struct statvfs* st) { return status(::statvfs(backing().root.c_str(), st)); }

void* op_init(fuse_conn_info*, fuse_config* cfg) {
    // Identities pass through, or are libfuse's own node numbers, one for
    // each path it was asked for (as exfat-fuse gives them), kept even when
    // the kernel forgets the item; nothing is cached under one spelling.
    if (backing().identity == Identity::Backing) {
        // use_ino makes libfuse show the st_ino that each stat returns, so every spelling shows
        // the backing file's number.
        cfg->use_ino = 1;
    } else {
        cfg->use_ino = 0;
        cfg->remember = -1;
    }
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // hard_remove makes unlink remove the backing entry at once even while it is open, rather than
    // renaming it to a hidden name.
    cfg->hard_remove = 1;
    // The returned pointer becomes private_data for all later calls, which backing() relies on.
    return fuse_get_context()->private_data;
}

fuse_operations operations() {
    // Only the operations set below are served; every other entry stays null.
    fuse_operations ops{};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.truncate = op_truncate;
    ops.utimens = op_utimens;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.statfs = op_statfs;
    return ops;
}

}  // namespace

// A throttled volume serves other calls while writes wait, as a slow
// device does.
Mount::Mount(const fs::path& backing_root, const fs::path& mount_point, std::uint64_t write_bytes_per_second,
             Identity identity)
    : fuse_volume::Mount("case_folding_fs", operations(),
                         std::make_shared<Backing>(backing_root, write_bytes_per_second, identity), mount_point,
                         write_bytes_per_second != 0 ? fuse_volume::Loop::Threaded : fuse_volume::Loop::Single) {}

}  // namespace case_folding_fs
