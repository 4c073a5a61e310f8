// The platform's own codes and texts are in io_error_posix.cpp and
// io_error_win32.cpp.
#include "io_error.h"

#include <cerrno>

#include "utf8.h"

namespace io {

// Example: "Access is denied.\r\n" loses its trailing CR, LF and period to give "Access is
// denied"; text made only of those characters gives "erreur 5" for code 5.
std::string system_message_text(std::u16string_view message, int code) {
    std::string text = utf8::from_utf16(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    if (text.empty()) return "erreur " + std::to_string(code);
    return text;
}

IoErrorKind errno_kind(int code) {
    switch (code) {
        case ENOENT:
        case ENOTDIR: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM:
        case EROFS: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        // Quota exhaustion counts as full storage; the EDQUOT case is compiled only where the
        // platform defines it.
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return IoErrorKind::StorageFull;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case EINTR: return IoErrorKind::Interrupted;
        case EINVAL: return IoErrorKind::InvalidInput;
        default: return IoErrorKind::Other;
    }
}

// os_code 0 marks an error without a system code, so display() returns the message alone.
IoError IoError::custom(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

// Must not throw: if building the message itself runs out of memory, the error keeps the
// OutOfMemory kind with an empty message.
IoError IoError::out_of_memory() noexcept {
    IoError e;
    e.kind = IoErrorKind::OutOfMemory;
    try {
        e.message = "mémoire insuffisante pour terminer l'opération";
    } catch (...) {}
    return e;
}

std::string IoError::display() const {
    if (os_code == 0) return message;
    // Example: message "Permission denied" with code 13 gives "Permission denied (os error 13)".
    return message + " (os error " + std::to_string(os_code) + ")";
}

IoError naming(IoError e, const std::filesystem::path& path) {
#ifdef _WIN32
    // Windows paths are wide, so they pass through UTF-16 to UTF-8; POSIX paths are already bytes
    // and are used as they are.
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
    return "Other";
}

}  // namespace io
