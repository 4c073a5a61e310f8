// The folder calls that every platform shares.
#include "folder.h"

#include <system_error>

namespace fs_util {

io::IoError from_error_code(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io::IoError::from_os_code(ec.value());
    return io::IoError::custom(io::IoErrorKind::Other, ec.message());
}

}  // namespace fs_util
