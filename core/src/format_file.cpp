// format::File: one open handle per file the container layer reads or
// writes, with interrupted calls retried.
#include "format_io.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace format {

namespace fs = std::filesystem;

File::File(File&& other) noexcept : handle_(other.handle_) {
#ifdef _WIN32
    other.handle_ = nullptr;
#else
    other.handle_ = -1;
#endif
}

// Move-assignment closes the current handle before adopting the other one, so that handle is not
// leaked. The self-check keeps a self-move from closing the very handle it would then copy.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
#ifdef _WIN32
        other.handle_ = nullptr;
#else
        other.handle_ = -1;
#endif
    }
    return *this;
}

File::~File() { close(); }

#ifdef _WIN32

// On Windows, nullptr marks "no handle". The open functions only build a File after ruling out
// INVALID_HANDLE_VALUE, so that value is never stored.
bool File::is_open() const { return handle_ != nullptr; }

void File::close() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
}

// The share mode lets other openers read but makes their attempts to open for writing fail while
// this handle is open.
std::expected<File, io::IoError> File::open_read(const fs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(io::IoError::last_os_error());
    return File(h);
}

std::expected<File, io::IoError> File::open_regular(const fs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder cannot be opened this way: say what it is, not "access denied".
        const DWORD err = GetLastError();
        // The error code is saved first because GetFileAttributesW can overwrite the thread's last
        // error. A failed attribute lookup falls back to that saved code.
        const DWORD attrs = GetFileAttributesW(path.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, std::string(NOT_REGULAR_FILE)));
        return std::unexpected(io::IoError::from_os_code(static_cast<int>(err)));
    }
    // The File is built before the type check so that the early return closes the handle through
    // the destructor.
    File f(h);
    // FILE_TYPE_DISK rejects pipes, consoles and character devices that can be opened by path.
    if (GetFileType(h) != FILE_TYPE_DISK)
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, std::string(NOT_REGULAR_FILE)));
    return f;
}

std::expected<File, io::IoError> File::create_new(const fs::path& path) {
    // CREATE_NEW fails if the path already exists. A share mode of 0 makes any other open of the
    // file fail until this handle is closed.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(io::IoError::last_os_error());
    return File(h);
}

std::expected<std::size_t, io::IoError> File::read_some(std::span<std::uint8_t> buf) {
    DWORD got = 0;
    // ReadFile takes a DWORD count, so each call is capped at 1 GiB. A 3 GiB buffer gets at most 1
    // GiB, and the caller must loop for the rest.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    if (!ReadFile(handle_, buf.data(), want, &got, nullptr)) {
        // End of file is reported as 0 bytes rather than as an error.
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(io::IoError::last_os_error());
    }
    return got;
}

// The function keeps reading until buf is full or the file ends, so a short count means end of
// file. Example: for a 100-byte file, offset 90 and a 20-byte buf, the first read gets 10 bytes,
// the next reports end, and 10 is returned.
std::expected<std::size_t, io::IoError> File::read_full_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    // An OVERLAPPED offset makes the read positional, safe from several threads.
    std::size_t done = 0;
    while (done < buf.size()) {
        OVERLAPPED ov{};
        const std::uint64_t at = offset + done;
        // The 64-bit position is split into halves. For example, at = 0x100000010 gives Offset
        // 0x10 and OffsetHigh 1.
        ov.Offset = static_cast<DWORD>(at);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size() - done, 1u << 30));
        if (!ReadFile(handle_, buf.data() + done, want, &got, &ov)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return std::unexpected(io::IoError::last_os_error());
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

// WriteFile may write fewer bytes than asked, so the loop drops what was written and retries the
// rest. On failure, earlier chunks stay written.
std::expected<void, io::IoError> File::write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        DWORD done = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!WriteFile(handle_, data.data(), want, &done, nullptr))
            return std::unexpected(io::IoError::last_os_error());
        data = data.subspan(done);
    }
    return {};
}

// The offset moves forward by each chunk's count, so the next chunk lands right after the bytes
// already written.
std::expected<void, io::IoError> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(offset);
        ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD done = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!WriteFile(handle_, data.data(), want, &done, &ov)) return std::unexpected(io::IoError::last_os_error());
        data = data.subspan(done);
        offset += done;
    }
    return {};
}

std::expected<void, io::IoError> File::seek(std::uint64_t offset) {
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle_, li, nullptr, FILE_BEGIN)) return std::unexpected(io::IoError::last_os_error());
    return {};
}

// Windows sets the end of file at the current pointer, so this leaves the file pointer at size.
// The POSIX version does not move it.
std::expected<void, io::IoError> File::truncate(std::uint64_t size) {
    if (auto s = seek(size); !s) return s;
    if (!SetEndOfFile(handle_)) return std::unexpected(io::IoError::last_os_error());
    return {};
}

std::expected<std::uint64_t, io::IoError> File::size() const {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(handle_, &li)) return std::unexpected(io::IoError::last_os_error());
    return static_cast<std::uint64_t>(li.QuadPart);
}

std::expected<void, io::IoError> File::sync() {
    if (!FlushFileBuffers(handle_)) return std::unexpected(io::IoError::last_os_error());
    return {};
}

// Windows has no data-only flush here, so this does the same full flush as sync.
std::expected<void, io::IoError> File::sync_data() { return sync(); }

// This is a no-op on Windows; the arguments are ignored.
void File::start_writeback(std::uint64_t, std::uint64_t) {}

bool File::is_same_file_as(const fs::path& path) const {
    // The file is opened with no access rights and full sharing, only to read its identity.
    // BACKUP_SEMANTICS allows a folder to be opened, and OPEN_REPARSE_POINT compares a link itself
    // rather than its target.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    const bool ok = GetFileInformationByHandle(handle_, &a) && GetFileInformationByHandle(h, &b);
    CloseHandle(h);
    // Two handles name the same file when both the volume serial number and the 64-bit file index
    // match. Any failed open or lookup yields false.
    return ok && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

#else

// On POSIX, -1 marks "no descriptor".
bool File::is_open() const { return handle_ >= 0; }

void File::close() {
    if (handle_ >= 0) ::close(handle_);
    handle_ = -1;
}

std::expected<File, io::IoError> File::open_read(const fs::path& path) {
    int fd;
    // An open interrupted by a signal is retried. Any other failure is returned with its errno.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(io::IoError::last_os_error());
    return File(fd);
}

std::expected<File, io::IoError> File::open_regular(const fs::path& path) {
    int fd;
    do {
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. It is cleared below once
        // the file is known to be regular.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(io::IoError::last_os_error());
    // The File owns fd from this point, so each early return below closes it.
    File f(fd);
    struct stat st {};
    if (::fstat(fd, &st) < 0) return std::unexpected(io::IoError::last_os_error());
    if (!S_ISREG(st.st_mode))
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, std::string(NOT_REGULAR_FILE)));
    const int flags = ::fcntl(fd, F_GETFL);
    // Clearing O_NONBLOCK makes later reads block normally.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return std::unexpected(io::IoError::last_os_error());
    return f;
}

std::expected<File, io::IoError> File::create_new(const fs::path& path) {
    int fd;
    do {
        // O_EXCL fails if the path exists, and O_NOFOLLOW fails if the final component is a
        // symlink. Mode 0600 gives owner-only access before the umask is applied.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(io::IoError::last_os_error());
    return File(fd);
}

std::expected<std::size_t, io::IoError> File::read_some(std::span<std::uint8_t> buf) {
    for (;;) {
        // Each call is capped at 1 GiB. A return of 0 means end of file; EINTR loops again.
        const ssize_t n = ::read(handle_, buf.data(), std::min<std::size_t>(buf.size(), 1u << 30));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(io::IoError::last_os_error());
    }
}

std::expected<std::size_t, io::IoError> File::read_full_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        // pread leaves the descriptor's offset untouched, and the short-count rule is the same as
        // on Windows.
        const ssize_t n = ::pread(handle_, buf.data() + done, std::min<std::size_t>(buf.size() - done, 1u << 30),
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io::IoError::last_os_error());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::expected<void, io::IoError> File::write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        // A partial write shortens data by n and loops. EINTR retries the same chunk.
        const ssize_t n = ::write(handle_, data.data(), std::min<std::size_t>(data.size(), 1u << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io::IoError::last_os_error());
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, io::IoError> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n =
            ::pwrite(handle_, data.data(), std::min<std::size_t>(data.size(), 1u << 30), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io::IoError::last_os_error());
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, io::IoError> File::seek(std::uint64_t offset) {
    if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(io::IoError::last_os_error());
    return {};
}

namespace {

// Runs a call that returns -1 and sets errno, retrying interrupted ones.
template <class Call>
std::expected<void, io::IoError> retrying(Call call) {
    int rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    // errno is read straight after the failing call, before anything else can change it.
    if (rc < 0) return std::unexpected(io::IoError::last_os_error());
    return {};
}

}  // namespace

std::expected<void, io::IoError> File::truncate(std::uint64_t size) {
    // ftruncate leaves the descriptor offset unchanged. Growing a file fills the new bytes with
    // zeros.
    return retrying([&] { return ::ftruncate(handle_, static_cast<off_t>(size)); });
}

std::expected<std::uint64_t, io::IoError> File::size() const {
    struct stat st {};
    if (::fstat(handle_, &st) < 0) return std::unexpected(io::IoError::last_os_error());
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, io::IoError> File::sync() {
    return retrying([&] { return ::fsync(handle_); });
}

std::expected<void, io::IoError> File::sync_data() {
    // fdatasync can skip flushing metadata that is not needed to read the data back.
    return retrying([&] { return ::fdatasync(handle_); });
}

// On Linux this starts asynchronous writeback of the range without waiting for it, and any failure
// is ignored. On other systems it does nothing.
void File::start_writeback(std::uint64_t offset, std::uint64_t len) {
#if defined(__linux__)
    ::sync_file_range(handle_, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)len;
#endif
}

bool File::is_same_file_as(const fs::path& path) const {
    struct stat a {
    }, b{};
    // lstat compares a symlink at path by its own inode, not its target, like the Windows reparse
    // flag. Any failed stat yields false.
    if (::fstat(handle_, &a) < 0 || ::lstat(path.c_str(), &b) < 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#endif

}  // namespace format
