// The Windows listing rules that are decisions: which failure of
// FindFirstFileExW means an empty folder, which listed names Win32 cannot
// hold, and how a name joins its folder. Pure, so they run on every platform.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/folder_listing_rules.h"
#include "path_text.h"

namespace fs = std::filesystem;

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

// Names a Linux volume can hold; Win32 takes a colon for a drive or a stream,
// a slash for a separator, wildcards and control characters for no name.
TEST(FolderListing, NamesWin32CannotHold) {
    struct Case {
        std::string_view name;
        bool refused;
    };
    const Case cases[] = {
        {"plain.txt", false},
        {"nul", false},  // a file under \\?\, not the device
        {"foo.", false},
        {"foo ", false},
        {"\xc3\xa9t\xc3\xa9 \xe2\x98\x80", false},
        {"del\x7f", false},
        {"", false},
        {"c:secret.txt", true},
        {"flux:", true},
        {"z:\\etc\\hostname", true},
        {"a\\b", true},
        {"a/b", true},
        {"a*b", true},
        {"a?b", true},
        {"a<b", true},
        {"a>b", true},
        {"a|b", true},
        {"a\"b", true},
        {"\x01x", true},
        {"tab\tname", true},
        {"x\x1f", true},
        {std::string_view("a\0b", 3), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(path_text::win32_refuses_name(c.name), c.refused);
        const std::u16string wide(c.name.begin(), c.name.end());  // bytes as code units: ASCII stays ASCII
        EXPECT_EQ(path_text::win32_refuses_name(std::u16string_view(wide)), c.refused);
    }
    // Code units past ASCII are never taken for one: U+FF1A is a fullwidth
    // colon, U+3A00 ends in the colon's byte.
    EXPECT_FALSE(path_text::win32_refuses_name(std::u16string_view(u"a\uff1ab\u3a00")));
    EXPECT_FALSE(path_text::win32_refuses_name(std::wstring_view(L"\u00e9t\u00e9")));
}

// A name is appended to its folder's text, whatever it spells.
TEST(FolderListing, ChildPathAppendsTheNameAsOneComponent) {
#ifdef _WIN32
    EXPECT_EQ(path_text::child_path(L"\\\\?\\C:\\d", L"c:x").native(), L"\\\\?\\C:\\d\\c:x");
    EXPECT_EQ(path_text::child_path(L"\\\\?\\C:\\d", L"z:\\etc").native(), L"\\\\?\\C:\\d\\z:\\etc");
    EXPECT_EQ(path_text::child_path(L"\\\\?\\C:\\", L"x").native(), L"\\\\?\\C:\\x");
    EXPECT_EQ(path_text::child_path(L"d/", L"x").native(), L"d/x");
    EXPECT_EQ(path_text::child_path(L"C:", L"x").native(), L"C:x");
#else
    EXPECT_EQ(path_text::child_path("/d", "c:x").native(), "/d/c:x");
    EXPECT_EQ(path_text::child_path("/d", "z:\\etc").native(), "/d/z:\\etc");
    EXPECT_EQ(path_text::child_path("/", "x").native(), "/x");
    EXPECT_EQ(path_text::child_path("d/", "x").native(), "d/x");
#endif
    EXPECT_EQ(path_text::child_path("", "x"), fs::path("x"));
}

}  // namespace
