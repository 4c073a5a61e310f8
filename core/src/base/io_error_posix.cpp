// The OS errors of POSIX systems: errno values and strerror's texts.
#include <cerrno>
#include <cstring>

#include "io_error.h"

namespace io {

namespace {

std::string os_message(int code) {
    char buf[256] = {};
    // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return std::string(strerror_r(code, buf, sizeof buf));
#else
    if (strerror_r(code, buf, sizeof buf) != 0) return "erreur " + std::to_string(code);
    return std::string(buf);
#endif
}

}  // namespace

IoError IoError::last_os_error() { return from_os_code(errno); }

IoError IoError::from_os_code(int code) { return IoError{errno_kind(code), code, os_message(code)}; }

IoError IoError::from_errno(int code) { return from_os_code(code); }

}  // namespace io
