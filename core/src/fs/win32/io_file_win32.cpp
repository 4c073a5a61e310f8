// The handle's calls on Windows: every path is given in its long form
// (long_path), and positional reads and writes go through an OVERLAPPED offset.
#include "fs/win32/win32_files.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fs/io_faults.h"
#include "io_file.h"

namespace io {

namespace fs = std::filesystem;

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A letter in either case followed by a colon, as in "c:" or "Z:\x"; whatever follows the colon is
// not looked at.
bool is_drive(std::wstring_view w) {
    return w.size() >= 2 && w[1] == L':' && ((w[0] >= L'A' && w[0] <= L'Z') || (w[0] >= L'a' && w[0] <= L'z'));
}

// The absolute form of a spelling that names no entry ("." or a drive's or
// the current drive's root, "C:" or "\\"): the current folder is a real one,
// so Win32's own rewriting of names cannot touch it.
std::wstring full_path_of(const wchar_t* base) {
    DWORD n = GetFullPathNameW(base, 0, nullptr, nullptr);
    if (n == 0) return {};
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(base, n, full.data(), nullptr);
    // The first call, with no buffer, gives the size needed including the terminating null. The
    // second gives the length written without it, so a result at or above the buffer size means
    // the buffer no longer suffices, and the spelling is given up as on any failure.
    if (n == 0 || n >= full.size()) return {};
    full.resize(n);
    return full;
}

}  // namespace

// Examples: "C:\a\.\b\..\c" gives "\\?\C:\a\c"; "\\server\share\x" gives "\\?\UNC\server\share\x";
// "a." and "nul" stay names as they are.
std::wstring long_path(const fs::path& path) {
    const std::wstring& w = path.native();
    // Empty, already-prefixed and device spellings are returned as given.
    if (w.empty() || w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) {
        // \\?\C: alone is the volume, not its root folder.
        if (w.size() == 6 && w.starts_with(L"\\\\?\\") && is_drive(std::wstring_view(w).substr(4))) return w + L"\\";
        return w;
    }
    // The root, and where the names after it start.
    std::wstring root;
    std::size_t at = 0;
    // For "\\server\share\x", the first pass stops on the separator after "server" and steps over
    // it. The second stops on the one after "share", so the root takes "server\share" and the
    // names start at "\x".
    if (w.size() >= 2 && is_separator(w[0]) && is_separator(w[1])) {
        // \\server\share: the share is part of the root.
        at = 2;
        for (int part = 0; part < 2; ++part) {
            while (at < w.size() && !is_separator(w[at])) ++at;
            if (part == 0 && at < w.size()) ++at;
        }
        root = L"\\\\?\\UNC\\" + w.substr(2, at - 2);
        std::replace(root.begin(), root.end(), L'/', L'\\');
    } else if (is_drive(w) && w.size() >= 3 && is_separator(w[2])) {
        root = L"\\\\?\\" + w.substr(0, 2);
        at = 3;
    } else {
        // Relative to the current folder, to a drive's current folder ("C:x")
        // or to the current drive's root ("\\x").
        const bool on_drive = is_drive(w);
        // The base is the full form of "C:" for "C:x", of "\" for "\x", and of "." otherwise. Base
        // plus separator plus the rest is then parsed again by the recursive call.
        const std::wstring base = full_path_of(on_drive ? w.substr(0, 2).c_str() : is_separator(w[0]) ? L"\\" : L".");
        // Without a drive or share form to build on, the spelling is returned unchanged.
        if (base.empty() || !(is_drive(base) || base.starts_with(L"\\\\"))) return w;
        return long_path(fs::path(base + L"\\" + w.substr(on_drive ? 2 : 0)));
    }
    // The names as they are, trailing dots and spaces and device names
    // included; only "." and ".." are resolved, as Win32 would.
    std::vector<std::wstring_view> names;
    const std::wstring_view rest = std::wstring_view(w).substr(std::min(at, w.size()));
    // The bound is inclusive so that the last name is taken even without a trailing separator.
    // Empty names from doubled or trailing separators are dropped, and ".." at the root is dropped
    // too: "C:\..\a" gives "\\?\C:\a".
    for (std::size_t i = 0; i <= rest.size();) {
        std::size_t j = i;
        while (j < rest.size() && !is_separator(rest[j])) ++j;
        const std::wstring_view name = rest.substr(i, j - i);
        if (name == L"..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != L".") {
            names.push_back(name);
        }
        i = j + 1;
    }
    // A bare root keeps its separator: "C:\" gives "\\?\C:\".
    if (names.empty()) return root + L"\\";
    std::wstring out = std::move(root);
    for (const auto name : names) {
        out += L'\\';
        out += name;
    }
    return out;
}

std::expected<File, IoError> only_disk_file(File f) {
    // A console, NUL or pipe handle reports another type, and `f` is closed when the error is
    // returned.
    if (GetFileType(f.native()) != FILE_TYPE_DISK)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::string(NOT_REGULAR_FILE)));
    return f;
}

void File::close() {
    // A failing close is ignored here; the handle is marked invalid either way.
    if (is_open()) CloseHandle(h_);
    h_ = invalid();
}

std::expected<void, IoError> File::close_checked() {
    if (!is_open()) return {};
    const bool ok = CloseHandle(h_) != 0;
    const DWORD err = ok ? 0 : GetLastError();
    // The handle is marked invalid before any error return, so it is never closed twice. An
    // injected fault takes precedence over the real result.
    h_ = invalid();
    if (int e = injected_fault(FaultyCall::Close)) return std::unexpected(IoError::from_os_code(e));
    if (!ok) return std::unexpected(IoError::from_os_code(static_cast<int>(err)));
    return {};
}

std::expected<File, IoError> File::open_regular_following_links(const fs::path& path) {
    const std::wstring at = long_path(path);
    HANDLE h = CreateFileW(at.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder cannot be opened this way: say what it is, not "access denied".
        const DWORD err = GetLastError();
        // Attributes are read through the same long path, only to choose the error.
        const DWORD attrs = GetFileAttributesW(at.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::string(NOT_REGULAR_FILE)));
        return std::unexpected(naming(IoError::from_os_code(static_cast<int>(err)), path));
    }
    // From here `f` owns the handle, so the error return below closes it.
    File f(h);
    if (GetFileType(h) != FILE_TYPE_DISK)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::string(NOT_REGULAR_FILE)));
    return f;
}

std::expected<File, IoError> File::open_regular_no_follow(const fs::path& p) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, and the kind check below then
    // refuses it.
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
    // CREATE_NEW fails if the name exists, and sharing nothing keeps every other opener out while
    // the handle is held. DELETE lets the holder mark the file for removal through this handle.
    HANDLE h = CreateFileW(long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
    return only_disk_file(File(h));
}

std::expected<std::size_t, IoError> File::read_some(std::span<std::uint8_t> buf) {
    DWORD got = 0;
    // Each call is capped at 1 GiB so that the count fits a DWORD; the caller may receive fewer
    // bytes than asked.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    if (!ReadFile(h_, buf.data(), want, &got, nullptr)) {
        // End of file is reported as a read of zero bytes.
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(IoError::last_os_error());
    }
    return got;
}

// The loop reads until the buffer is full, until end of file, or until a short read once at least
// `short_ends_after` bytes are in. Example: with a 100-byte buffer and `short_ends_after` of 60, a
// first read of 40 bytes loops again at offset + 40.
std::expected<std::size_t, IoError> File::read_full_at(std::uint64_t offset, std::span<std::uint8_t> buf,
                                                       std::size_t short_ends_after) {
    // An OVERLAPPED offset makes the read positional, safe from several threads.
    std::size_t done = 0;
    while (done < buf.size()) {
        OVERLAPPED ov{};
        const std::uint64_t at = offset + done;
        // The offset is split into its low and high 32 bits; the handle's file pointer is not
        // used.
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
        // In the example, a second short read bringing the total to 70 ends the loop with 70.
        if (got < want && done >= short_ends_after) break;
    }
    return done;
}

std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        DWORD done = 0;
        // WriteFile may write fewer bytes than asked, so the rest is written again from where it
        // stopped.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!WriteFile(h_, data.data(), want, &done, nullptr)) return std::unexpected(IoError::last_os_error());
        data = data.subspan(done);
    }
    return {};
}

std::expected<void, IoError> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    // An injected fault fails the write before any byte reaches the file.
    if (int e = injected_fault(FaultyCall::WriteAt)) return std::unexpected(IoError::from_os_code(e));
    while (!data.empty()) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(offset);
        ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD done = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!WriteFile(h_, data.data(), want, &done, &ov)) return std::unexpected(IoError::last_os_error());
        data = data.subspan(done);
        // The offset moves with each partial write, so the next call continues where this one
        // ended.
        offset += done;
    }
    return {};
}

std::expected<void, IoError> File::seek(std::uint64_t offset) {
    LARGE_INTEGER li;
    // The offset is taken from the start of the file (FILE_BEGIN).
    li.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(h_, li, nullptr, FILE_BEGIN)) return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<void, IoError> File::truncate(std::uint64_t size) {
    if (int e = injected_fault(FaultyCall::Truncate)) return std::unexpected(IoError::from_os_code(e));
    // The file pointer is left at `size` afterwards.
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

std::expected<void, IoError> File::sync_data() {
    if (int e = injected_fault(FaultyCall::SyncData)) return std::unexpected(IoError::from_os_code(e));
    // There is no data-only flush here: the whole file is flushed, after the SyncData fault point.
    return sync();
}

// Nothing is started on Windows; write_back flushes in full instead.
void File::start_writeback(std::uint64_t, std::uint64_t) {}

std::expected<void, IoError> File::write_back() { return sync_data(); }

bool File::is_same_file_as(const fs::path& path) const {
    // No access rights are needed to read identity. Backup semantics lets a folder open, and the
    // reparse flag compares a link itself rather than its target.
    HANDLE h = CreateFileW(long_path(path).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    const bool ok = GetFileInformationByHandle(h_, &a) && GetFileInformationByHandle(h, &b);
    CloseHandle(h);
    // Two handles match when they share the same volume serial and the same 64-bit file index. Any
    // failure to open or query gives false.
    return ok && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace io
