// I/O error value shared by the engine modules: keeps the OS code and text so
// the controller can classify and show it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace io {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    UnexpectedEof,
    OutOfMemory,
    Interrupted,
    StorageFull,
    InvalidInput,
    InvalidData,
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    // errno on POSIX; on Windows the Win32 code, or the C runtime's errno for
    // what the C runtime reports; 0 when the error has no OS code.
    int os_code = 0;
    std::string message;

    // From the calling thread's last OS error (errno / GetLastError()).
    static IoError last_os_error();
    // A code of the system's own calls (errno / a Win32 code), with its text.
    static IoError from_os_code(int code);
    // An errno value of the C runtime, with the C runtime's text: on Windows
    // it is no Win32 code, and the Win32 formatter would describe another error.
    static IoError from_errno(int code);
    // An error of our own, without an OS code.
    static IoError custom(IoErrorKind kind, std::string message);
    // A failed allocation, as a value. Never throws: when even the text
    // cannot be allocated it stays empty, and the kind still tells.
    static IoError out_of_memory() noexcept;

    bool has_os_code() const { return os_code != 0; }
    // "message (os error N)" for OS errors, the message alone otherwise.
    std::string display() const;
    bool operator==(const IoError&) const = default;
};

std::string_view kind_name(IoErrorKind kind);

// The same error, its text naming the path it happened to: "« path » : text".
IoError naming(IoError e, const std::filesystem::path& path);

// The kind of an errno value, on every platform.
IoErrorKind errno_kind(int code);

// A Windows system message (FormatMessageW's UTF-16 text) as display text:
// UTF-8, without its final line break and full stop; "erreur N" when empty.
std::string system_message_text(std::u16string_view message, int code);

}  // namespace io
