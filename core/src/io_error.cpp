/*
 * Turns OS error codes (Win32 GetLastError values or errno) into IoError values that carry a
 * portable kind, the raw code and a UTF-8 message, and formats them for display. classify and
 * os_message are the per-platform halves, and from_os_code combines them. last_os_error reads the
 * thread's current code, so it has to run before any other call that could overwrite that code.
 * Custom and out-of-memory errors are built without an OS code. naming prefixes a path to the
 * message, and kind_name gives each kind a fixed English name.
 */
#include "io_error.h"

#include <cerrno>
#include <cstring>

#include "utf8.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace io {

namespace {

#ifdef _WIN32
// Network-path failures count as NotFound and a sharing violation counts as PermissionDenied. Any
// code not listed falls to Other, so unlike the POSIX side no Win32 code ever yields InvalidInput.
IoErrorKind classify(int code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return IoErrorKind::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_SHARING_VIOLATION: return IoErrorKind::PermissionDenied;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return IoErrorKind::AlreadyExists;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return IoErrorKind::StorageFull;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return IoErrorKind::OutOfMemory;
        case ERROR_OPERATION_ABORTED: return IoErrorKind::Interrupted;
        default: return IoErrorKind::Other;
    }
}

std::string os_message(int code) {
    // The wide form: the ANSI one is in the local code page, not UTF-8.
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates buf itself, and n is its length in wide characters
    // without the terminator. IGNORE_INSERTS keeps %1-style placeholders from being expanded when
    // no arguments are given.
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::u16string text;
    // Text is converted only when a length and a buffer both came back; otherwise it stays empty
    // and system_message_text falls back to the "erreur <code>" form.
    if (n && buf) text = utf8::utf16_of(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    return system_message_text(text, code);
}
#else
// ENOTDIR (a path component is a file) also counts as NotFound, and EROFS counts as
// PermissionDenied.
IoErrorKind classify(int code) {
    switch (code) {
        case ENOENT:
        case ENOTDIR: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM:
        case EROFS: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case ENOSPC:
        case EDQUOT: return IoErrorKind::StorageFull;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case EINTR: return IoErrorKind::Interrupted;
        case EINVAL: return IoErrorKind::InvalidInput;
        default: return IoErrorKind::Other;
    }
}

std::string os_message(int code) {
    char buf[256] = {};
    // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return std::string(strerror_r(code, buf, sizeof buf));
#else
    // The XSI form returns non-zero for an unknown code or a buffer that is too small; the message
    // is then, for example, "erreur 9999".
    if (strerror_r(code, buf, sizeof buf) != 0) return "erreur " + std::to_string(code);
    return std::string(buf);
#endif
}
#endif

}  // namespace

// Strips every trailing newline, carriage return and period, so "Access is denied.\r\n" becomes
// "Access is denied". If nothing is left, the code stands in, e.g. "erreur 5".
std::string system_message_text(std::u16string_view message, int code) {
    std::string text = utf8::from_utf16(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    if (text.empty()) return "erreur " + std::to_string(code);
    return text;
}

IoError IoError::last_os_error() {
#ifdef _WIN32
    return from_os_code(static_cast<int>(GetLastError()));
#else
    return from_os_code(errno);
#endif
}

// The code is passed in rather than read again, so classify and os_message both see the same value
// even if a call in between changes the thread's last error.
IoError IoError::from_os_code(int code) { return IoError{classify(code), code, os_message(code)}; }

IoError IoError::custom(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

// Under memory pressure the message assignment can itself throw. The catch then returns the error
// with an empty message instead of letting an exception escape a noexcept function, and the kind
// is already set to OutOfMemory by that point.
IoError IoError::out_of_memory() noexcept {
    IoError e;
    e.kind = IoErrorKind::OutOfMemory;
    try {
        e.message = "mémoire insuffisante pour terminer l'opération";
    } catch (...) {}
    return e;
}

std::string IoError::display() const {
    // Example: message "m" with code 2 gives "m (os error 2)"; code 0 gives just "m".
    if (os_code == 0) return message;
    return message + " (os error " + std::to_string(os_code) + ")";
}

// Returns the error with the path prefixed in French quotes, e.g. « C:\a.txt » : m. The kind and
// the code are unchanged.
IoError naming(IoError e, const std::filesystem::path& path) {
#ifdef _WIN32
    // On Windows native() is wide, so it goes through UTF-16 to UTF-8. On POSIX the native bytes
    // are used as they are.
    const std::string text = utf8::from_utf16(utf8::utf16_of(path.native()));
#else
    const std::string& text = path.native();
#endif
    e.message = "« " + text + " » : " + e.message;
    return e;
}

std::string_view kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::StorageFull: return "StorageFull";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::Other: return "Other";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "Other";
}

}  // namespace io
