// The handle's calls on Windows: every path is given in its long form
// (long_path), and positional reads and writes go through an OVERLAPPED offset.
#include "win32_files.h"

#include <algorithm>
#include <string>

#include "io_faults.h"
#include "io_file.h"

namespace io {

namespace fs = std::filesystem;

std::wstring long_path(const fs::path& path) {
    const std::wstring& w = path.native();
    if (w.empty() || w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
    // Made absolute as Win32 itself would (current drive and folder, "." and
    // "..", both separators), but with no length limit.
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    // The first call, with no buffer, returns the size needed including the terminator.
    if (n == 0) return w;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    // The second call returns the length without the terminator. A result at least as large as the
    // buffer means the needed size changed between the two calls, so the original path is kept.
    if (n == 0 || n >= full.size()) return w;
    full.resize(n);
    if (full.starts_with(L"\\\\.\\")) return full;  // a device: NUL, COM1
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Refuses pipes, consoles and character devices, which CreateFileW can open by name like files.
std::expected<File, IoError> only_disk_file(File f) {
    if (GetFileType(f.native()) != FILE_TYPE_DISK)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::string(NOT_REGULAR_FILE)));
    return f;
}

void File::close() {
    if (is_open()) CloseHandle(h_);
    h_ = invalid();
}

// Unlike close, this reports the failure. The handle is marked invalid before any return, so a
// failed close is never retried on that handle value. The injected fault is checked after the real
// close, so a simulated failure still leaves nothing open.
std::expected<void, IoError> File::close_checked() {
    if (!is_open()) return {};
    const bool ok = CloseHandle(h_) != 0;
    const DWORD err = ok ? 0 : GetLastError();
    h_ = invalid();
    if (int e = injected_fault(FaultyCall::Close)) return std::unexpected(IoError::from_os_code(e));
    if (!ok) return std::unexpected(IoError::from_os_code(static_cast<int>(err)));
    return {};
}

std::expected<File, IoError> File::open_regular_following_links(const fs::path& path) {
    const std::wstring at = long_path(path);
    // Without FILE_FLAG_OPEN_REPARSE_POINT, symbolic links and junctions are followed to their
    // target.
    HANDLE h = CreateFileW(at.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder cannot be opened this way: say what it is, not "access denied".
        const DWORD err = GetLastError();
        // The attributes are queried only after the error code is saved, because this call can
        // overwrite the last error.
        const DWORD attrs = GetFileAttributesW(at.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::string(NOT_REGULAR_FILE)));
        return std::unexpected(naming(IoError::from_os_code(static_cast<int>(err)), path));
    }
    File f(h);
    if (GetFileType(h) != FILE_TYPE_DISK)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::string(NOT_REGULAR_FILE)));
    return f;
}

std::expected<File, IoError> File::open_regular_no_follow(const fs::path& p) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, and the status
    // check below then refuses anything that is not a File.
    HANDLE h = CreateFileW(long_path(p).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(naming(IoError::last_os_error(), p));
    File f(h);
    if (GetFileType(h) != FILE_TYPE_DISK)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "ce n'est pas un fichier ordinaire"));
    // Asked of the open handle, not of the path, which may have changed since.
    auto st = fs_util::reparse_aware_status(h);
    if (!st) return std::unexpected(st.error());
    if (st->kind != fs_util::NodeKind::File)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "ce n'est pas un fichier ordinaire"));
    return f;
}

std::expected<File, IoError> File::create_new(const fs::path& path) {
    // Share mode 0 keeps anyone else from opening the new file while this handle is held.
    // CREATE_NEW fails if the name already exists, and DELETE access is what a handle needs to be
    // renamed or removed.
    HANDLE h = CreateFileW(long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
    return only_disk_file(File(h));
}

std::expected<std::size_t, IoError> File::read_some(std::span<std::uint8_t> buf) {
    DWORD got = 0;
    // ReadFile takes a DWORD count, so one call asks for at most 1 GiB; a larger buffer simply
    // gets a short count.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    if (!ReadFile(h_, buf.data(), want, &got, nullptr)) {
        // ERROR_HANDLE_EOF is turned into a zero-byte read, which signals end of file.
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(IoError::last_os_error());
    }
    return got;
}

std::expected<std::size_t, IoError> File::read_full_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    // An OVERLAPPED offset makes the read positional, safe from several threads.
    std::size_t done = 0;
    // Loops until buf is full, end of file is reached or an error occurs. Without an error, a
    // count below buf.size() means end of file.
    while (done < buf.size()) {
        OVERLAPPED ov{};
        const std::uint64_t at = offset + done;
        // The 64-bit offset is split across two DWORD fields; for example 0x1'0000'0010 gives
        // Offset 0x10 and OffsetHigh 1.
        ov.Offset = static_cast<DWORD>(at);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size() - done, 1u << 30));
        if (!ReadFile(h_, buf.data() + done, want, &got, &ov)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return std::unexpected(IoError::last_os_error());
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        DWORD done = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!WriteFile(h_, data.data(), want, &done, nullptr)) return std::unexpected(IoError::last_os_error());
        // WriteFile may write fewer bytes than asked, so the remainder is sent again from where it
        // stopped.
        data = data.subspan(done);
    }
    return {};
}

std::expected<void, IoError> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    // The simulated fault is checked once, before any byte is written.
    if (int e = injected_fault(FaultyCall::WriteAt)) return std::unexpected(IoError::from_os_code(e));
    while (!data.empty()) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(offset);
        ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD done = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!WriteFile(h_, data.data(), want, &done, &ov)) return std::unexpected(IoError::last_os_error());
        data = data.subspan(done);
        // The next chunk's position comes from this offset, not from the handle's file pointer.
        offset += done;
    }
    return {};
}

std::expected<void, IoError> File::seek(std::uint64_t offset) {
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(h_, li, nullptr, FILE_BEGIN)) return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<void, IoError> File::truncate(std::uint64_t size) {
    if (int e = injected_fault(FaultyCall::Truncate)) return std::unexpected(IoError::from_os_code(e));
    // Moves the file pointer to size, and SetEndOfFile then cuts or extends the file there; the
    // pointer is left at size.
    if (auto s = seek(size); !s) return s;
    if (!SetEndOfFile(h_)) return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<std::uint64_t, IoError> File::size() const {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(h_, &li)) return std::unexpected(IoError::last_os_error());
    return static_cast<std::uint64_t>(li.QuadPart);
}

std::expected<void, IoError> File::sync() {
    if (!FlushFileBuffers(h_)) return std::unexpected(IoError::last_os_error());
    return {};
}

// Windows has no data-only flush, so after the fault check this does a full FlushFileBuffers.
std::expected<void, IoError> File::sync_data() {
    if (int e = injected_fault(FaultyCall::SyncData)) return std::unexpected(IoError::from_os_code(e));
    return sync();
}

// Does nothing on this platform; write_back performs a full flush instead.
void File::start_writeback(std::uint64_t, std::uint64_t) {}

std::expected<void, IoError> File::write_back() { return sync_data(); }

bool File::is_same_file_as(const fs::path& path) const {
    // Zero access is enough to read identity metadata. BACKUP_SEMANTICS lets folders open, and
    // OPEN_REPARSE_POINT compares a link itself rather than its target.
    HANDLE h = CreateFileW(long_path(path).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    const bool ok = GetFileInformationByHandle(h_, &a) && GetFileInformationByHandle(h, &b);
    CloseHandle(h);
    // Volume serial number plus the 64-bit file index identify a file. A path that cannot be
    // opened, or a failed query, counts as not the same file.
    return ok && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace io
