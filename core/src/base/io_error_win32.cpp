// The OS errors of Windows: GetLastError codes and FormatMessageW's texts;
// the C runtime's errno values and its own texts.
#include <windows.h>

#include <cstring>
#include <string>

#include "io_error.h"
#include "utf8.h"

namespace io {

namespace {

// Maps Win32 error codes to kinds; sharing violations count as permission denied, and unlisted
// codes fall to Other.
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
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its pointer in
    // buf, hence the cast of &buf and the LocalFree below; n is the length in wide characters, 0
    // on failure.
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::u16string text;
    if (n && buf) text = utf8::utf16_of(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    // A failed lookup leaves text empty, which system_message_text turns into the code form.
    return system_message_text(text, code);
}

}  // namespace

IoError IoError::last_os_error() { return from_os_code(static_cast<int>(GetLastError())); }

IoError IoError::from_os_code(int code) { return IoError{classify(code), code, os_message(code)}; }

// errno values come from the C runtime, so they take errno_kind and _wcserror's text rather than
// the Win32 table; a null text gives the code form.
IoError IoError::from_errno(int code) {
    const wchar_t* text = _wcserror(code);
    return IoError{errno_kind(code), code, system_message_text(text ? utf8::utf16_of(text) : std::u16string(), code)};
}

}  // namespace io
