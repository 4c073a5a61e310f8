// The handle's calls on POSIX systems: descriptors, interrupted calls retried.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "fs/io_faults.h"
#include "io_file.h"
#include "fs/posix/posix_files.h"

namespace io {

namespace fs = std::filesystem;

// Closes only an open descriptor, but always resets the handle to invalid, so a second close or a
// close of a never-opened File does nothing.
void File::close() {
    if (is_open()) ::close(h_);
    h_ = invalid();
}

// The handle is invalid on return whatever happens, and an injected Close fault is reported ahead
// of the real outcome of close().
std::expected<void, IoError> File::close_checked() {
    if (!is_open()) return {};
    // Never retried: the descriptor is gone whatever close() answers.
    const int rc = ::close(h_);
    // errno is captured right after close(), before any later call can change it.
    const int err = errno;
    h_ = invalid();
    if (int e = injected_fault(FaultyCall::Close)) return std::unexpected(IoError::from_os_code(e));
    if (rc != 0) return std::unexpected(IoError::from_os_code(err));
    return {};
}

// Any final link is followed; the target must still turn out to be a regular file, or
// NOT_REGULAR_FILE is returned.
std::expected<File, IoError> File::open_regular_following_links(const fs::path& path) {
    return open_regular_at(AT_FDCWD, path.c_str(), O_RDONLY, NOT_REGULAR_FILE);
}

std::expected<File, IoError> open_regular_at(int dir, const char* name, int open_flags, std::string_view refusal,
                                             struct stat* seen) {
    int fd;
    do {
        // O_NONBLOCK and O_CLOEXEC are always added to the caller's flags; an open interrupted by
        // a signal is retried.
        fd = ::openat(dir, name, open_flags | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    // Wrapping the descriptor at once means every early error return below closes it.
    File f(fd);
    struct stat own;
    // The metadata goes into the caller's buffer when one is given, otherwise into a local that is
    // discarded.
    struct stat& st = seen ? *seen : own;
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::string(refusal)));
    // A read-only file keeps O_NONBLOCK; only a file opened for writing has it cleared below.
    if ((open_flags & O_ACCMODE) == O_RDONLY) return f;
    const int flags = ::fcntl(fd, F_GETFL);
    // If either fcntl fails, the error is returned and `f` closes the descriptor.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return std::unexpected(IoError::last_os_error());
    return f;
}

std::expected<File, IoError> open_reading_at(int dir, const char* name, struct stat& seen) {
    // O_NONBLOCK: a FIFO swapped in after the walk must not hang the operation.
    auto f = open_regular_at(dir, name, O_RDONLY | O_NOFOLLOW, "ce n'est pas un fichier ordinaire", &seen);
#ifdef POSIX_FADV_SEQUENTIAL
    // Read-ahead advice pays only for a file read in several blocks.
    constexpr off_t ADVISED_FROM = off_t{1} << 20;
    // Only files above 1 MiB (1 << 20 bytes) get the advice; offset 0 with length 0 covers the
    // whole file, and the result is ignored.
    if (f && seen.st_size > ADVISED_FROM) ::posix_fadvise(f->native(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return f;
}

std::expected<File, IoError> File::open_regular_no_follow_at(Native folder, const char* name) {
    struct stat st;
    // The metadata is read only to satisfy open_reading_at and is dropped here.
    return open_reading_at(folder, name, st);
}

std::expected<File, IoError> File::open_regular_no_follow(const fs::path& p) {
    return open_regular_no_follow_at(AT_FDCWD, p.c_str());
}

std::expected<File, IoError> File::create_new(const fs::path& path) {
    // Created read-write with the default mode 0600, before the umask.
    return create_new_at(AT_FDCWD, path.c_str(), O_RDWR);
}

std::expected<File, IoError> create_new_at(int dir, const char* name, int access, unsigned mode) {
    int fd;
    do {
        // O_EXCL with O_NOFOLLOW makes any existing name fail, including a dangling link.
        fd = ::openat(dir, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return File(fd);
}

std::expected<std::size_t, IoError> File::read_some(std::span<std::uint8_t> buf) {
    for (;;) {
        // Each call asks for at most 1 << 30 bytes and may return fewer; 0 means end of file.
        const ssize_t n = ::read(h_, buf.data(), std::min<std::size_t>(buf.size(), 1u << 30));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
}

// Fills `buf` from `offset` with repeated pread calls and returns the count read, which may fall
// short of buf.size().
std::expected<std::size_t, IoError> File::read_full_at(std::uint64_t offset, std::span<std::uint8_t> buf,
                                                       std::size_t short_ends_after) {
    std::size_t done = 0;
    while (done < buf.size()) {
        const std::size_t want = std::min<std::size_t>(buf.size() - done, 1u << 30);
        const ssize_t n = ::pread(h_, buf.data() + done, want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        // A short read stops the loop once at least `short_ends_after` bytes are in: with a
        // 100-byte buffer and 40, a first pread of 50 returns 50; with 60 it would read on.
        if (static_cast<std::size_t>(n) < want && done >= short_ends_after) break;
    }
    return done;
}

std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(h_, data.data(), std::min<std::size_t>(data.size(), 1u << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        // A partial write advances the span, so the loop resumes with the unwritten rest.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, IoError> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    // The injected fault fires before any byte is written.
    if (int e = injected_fault(FaultyCall::WriteAt)) return std::unexpected(IoError::from_os_code(e));
    while (!data.empty()) {
        const ssize_t n =
            ::pwrite(h_, data.data(), std::min<std::size_t>(data.size(), 1u << 30), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        data = data.subspan(static_cast<std::size_t>(n));
        // The offset moves with the data, because pwrite does not touch the file position.
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, IoError> File::seek(std::uint64_t offset) {
    // Always seeks from the start of the file.
    if (::lseek(h_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(IoError::last_os_error());
    return {};
}

namespace {

// Runs a call that returns -1 and sets errno, retrying interrupted ones.
template <class Call>
std::expected<void, IoError> retrying(Call call) {
    int rc;
    do {
        // Only EINTR is retried; any other failure is returned with the current errno.
        rc = call();
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(IoError::last_os_error());
    return {};
}

}  // namespace

std::expected<void, IoError> File::truncate(std::uint64_t size) {
    if (int e = injected_fault(FaultyCall::Truncate)) return std::unexpected(IoError::from_os_code(e));
    // An injected fault takes precedence, and the file is left untouched.
    return retrying([&] { return ::ftruncate(h_, static_cast<off_t>(size)); });
}

std::expected<std::uint64_t, IoError> File::size() const {
    struct stat st {};
    // The size comes from the open descriptor, not from a path that may have changed.
    if (::fstat(h_, &st) < 0) return std::unexpected(IoError::last_os_error());
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, IoError> File::sync() {
    return retrying([&] { return ::fsync(h_); });
}

std::expected<void, IoError> File::sync_data() {
    if (int e = injected_fault(FaultyCall::SyncData)) return std::unexpected(IoError::from_os_code(e));
#ifdef __APPLE__
    // fdatasync is not used on Apple systems; a full fsync stands in for it.
    return retrying([&] { return ::fsync(h_); });
#else
    return retrying([&] { return ::fdatasync(h_); });
#endif
}

// On Linux this starts writeback of the range without waiting and ignores the result; on other
// systems it does nothing.
void File::start_writeback(std::uint64_t offset, std::uint64_t len) {
#if defined(__linux__)
    (void)::sync_file_range(h_, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)len;
#endif
}

std::expected<void, IoError> File::write_back() {
#if defined(__linux__)
    // Shares the SyncData fault with sync_data; offset 0 and length 0 cover the whole file.
    if (int e = injected_fault(FaultyCall::SyncData)) return std::unexpected(IoError::from_os_code(e));
    return retrying([&] {
        return ::sync_file_range(h_, 0, 0,
                                 SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    });
#else
    // Off Linux, sync_data does the work and applies its own injected fault.
    return sync_data();
#endif
}

bool File::is_same_file_as(const fs::path& path) const {
    struct stat a {
    }, b{};
    // lstat compares a link at `path` as the link itself, so a link swapped in never matches; any
    // stat failure also gives false.
    if (::fstat(h_, &a) < 0 || ::lstat(path.c_str(), &b) < 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace io
