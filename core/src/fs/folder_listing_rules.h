// The Windows rule of a folder listing that is a decision, not a call: kept
// apart so that every build's tests run it.
#pragma once

#include <cstdint>

namespace folder_listing {

// Whether FindFirstFileExW failing on "<folder>\*" with this code means an
// empty listing. Only a folder without "." and ".." (an empty drive root)
// finds nothing at all; the same code for something that is not a folder
// stays an error.
bool find_error_means_empty(std::uint32_t win32_code, bool folder_is_directory);

}  // namespace folder_listing
