// The folder calls that every platform shares.
#include "folder.h"

#include <system_error>

namespace fs_util {

// The generic category holds errno values; the system one, the system's own
// codes (Win32 ones on Windows). Each goes to its own formatter.
io::IoError from_error_code(const std::error_code& ec) {
    if (ec.category() == std::generic_category()) return io::IoError::from_errno(ec.value());
    if (ec.category() == std::system_category()) return io::IoError::from_os_code(ec.value());
    return io::IoError::custom(io::IoErrorKind::Other, ec.message());
}

}  // namespace fs_util
