// The Windows listing rule that is a decision: which failure of
// FindFirstFileExW means an empty folder. Pure, so it runs on every platform.
#include <gtest/gtest.h>

#include <cstdint>

#include "fs/folder_listing_rules.h"

namespace {

struct FindFailureCase {
    const char* what;
    std::uint32_t code;
    bool folder_is_directory;
    bool empty;
};

// Windows codes: 2 file not found, 3 path not found, 5 access denied,
// 21 device not ready, 267 not a folder.
TEST(FolderListing, EmptyListingOnFindFailure) {
    const FindFailureCase cases[] = {
        {"empty drive root", 2, true, true},  {"file not found, not a folder", 2, false, false},
        {"missing folder", 3, false, false},  {"access denied", 5, true, false},
        {"drive not ready", 21, true, false}, {"a file", 267, false, false},
    };
    for (const FindFailureCase& c : cases)
        EXPECT_EQ(folder_listing::find_error_means_empty(c.code, c.folder_is_directory), c.empty) << c.what;
}

}  // namespace
