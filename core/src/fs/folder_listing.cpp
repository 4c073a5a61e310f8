// The rule of a folder listing that is a decision; the listings themselves
// are in folder_listing_posix.cpp and folder_listing_win32.cpp.
#include "folder_listing.h"

#include "fs/folder_listing_rules.h"

namespace folder_listing {

bool find_error_means_empty(std::uint32_t win32_code, bool folder_is_directory) {
    constexpr std::uint32_t error_file_not_found = 2;  // ERROR_FILE_NOT_FOUND
    return win32_code == error_file_not_found && folder_is_directory;
}

}  // namespace folder_listing
