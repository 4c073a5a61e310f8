// Temporary files and folders on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "fs/io_faults.h"
#include "fs/leftovers.h"
#include "fs/posix/posix_files.h"
#include "fs/temporaries.h"

namespace fs_util {

namespace fs = std::filesystem;

std::expected<io::File, io::IoError> TempDir::make_held(const fs::path& candidate, const Folder* held) {
    // In the held folder by name: no link on the way to it is looked at again.
    const int dir = held ? held->handle_.native() : AT_FDCWD;
    const std::string name = held ? candidate.filename().string() : candidate.string();
    // Private from the start: it receives restored secrets, and may
    // become the destination itself.
    if (::mkdirat(dir, name.c_str(), 0700) != 0) {
        if (errno == EEXIST || errno == EINTR) return io::File();
        return std::unexpected(io::IoError::last_os_error());
    }
    auto h = open_folder_at(dir, name.c_str());
    if (!h) {
        if (h.error().os_code == ENOENT) return io::File();  // removed by someone else
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        return std::unexpected(h.error());
    }
    take_owner_lock(h->native());
    // An unmarked folder is never swept: the name is still ours unless
    // someone else renamed it away, and then the folder is theirs.
    struct stat a, b;
    if (::fstat(h->native(), &a) != 0 || ::fstatat(dir, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0 || !same_node(a, b))
        return io::File();
    return std::move(*h);
}

std::expected<io::File, io::IoError> TempDir::create_marker(const std::string& name) const {
    return io::create_new_at(lock_.native(), name.c_str(), O_WRONLY);
}

std::expected<void, io::IoError> TempDir::unmark() {
    if (mark_name_.empty()) return {};
    if (int e = io::injected_fault(io::FaultyCall::Unmark)) return std::unexpected(io::IoError::from_os_code(e));
    if (::unlinkat(lock_.native(), mark_name_.c_str(), 0) != 0) return std::unexpected(io::IoError::last_os_error());
    mark_name_.clear();
    return {};
}

TempDir::~TempDir() {
    if (!owned_) return;
    // Through the held handle: whatever the depth, and nothing followed; the
    // mark last, so that a kill on the way leaves a leftover still marked.
    if (empty_folder_at(lock_.native(), mark_name_)) ::rmdir(path_.c_str());
}

std::expected<Folder, io::IoError> TempDir::folder() const {
    // A handle of its own on the same folder, whatever its name is now.
    auto h = open_folder_at(lock_.native(), ".");
    if (!h) return std::unexpected(h.error());
    return Folder(std::move(*h));
}

void TempFile::remove() {
    file_.close();
    if (armed_) {
        if (dir_.is_open()) {
            (void)::unlinkat(dir_.native(), path_.filename().c_str(), 0);
        } else {
            std::error_code ec;
            fs::remove(path_, ec);
        }
        armed_ = false;
    }
    dir_.close();
}

std::expected<io::File, io::IoError> TempFile::folder_handle(const Folder* held) {
    if (!held) return io::File();
    int fd;
    do {
        fd = ::fcntl(held->handle_.native(), F_DUPFD_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(io::IoError::last_os_error());
    return io::File(fd);
}

std::expected<io::File, io::IoError> TempFile::create_held(const fs::path& p, const io::File& in) {
    // In the held folder by name: no link on the way to it is looked at again.
    const int dir = in.is_open() ? in.native() : AT_FDCWD;
    const std::string name = in.is_open() ? p.filename().string() : p.string();
    // Nothing is removed before it is marked, so the name is still ours
    // unless someone else renamed it away.
    auto f = io::create_new_at(dir, name.c_str(), O_RDWR);
    if (!f) return f;
    take_owner_lock(f->native());
    struct stat a, b;
    if (::fstat(f->native(), &a) != 0 || ::fstatat(dir, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0 || !same_node(a, b))
        return std::unexpected(io::IoError::custom(io::IoErrorKind::AlreadyExists,
                                                   "le fichier temporaire a été remplacé pendant sa création"));
    return f;
}

std::expected<void, io::IoError> TempFile::move_over(const fs::path& destination) {
    // The name must still be ours: a link or file swapped in under the
    // temporary name must never be placed.
    if (!file_.is_same_file_as(path_))
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidData,
                                                   "le fichier temporaire a été remplacé pendant l'opération"));
    if (::rename(path_.c_str(), destination.c_str()) < 0) return std::unexpected(io::IoError::last_os_error());
    file_.close();
    return {};
}

}  // namespace fs_util
