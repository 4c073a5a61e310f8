// UTF-16 text of the Windows API as the engine and the controller take it:
// well-formedness (lone surrogates), conversion to UTF-8, and the cleanup of
// a system message. Pure functions, so they run on every platform.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "folder.h"
#include "io_error.h"
#include "utf8.h"

namespace {

struct Utf16Case {
    const char* what;
    std::u16string text;
    bool well_formed;
    std::string utf8;
};

TEST(Utf16Text, WellFormednessAndConversion) {
    const std::u16string high(1, char16_t(0xD83D));
    const std::u16string low(1, char16_t(0xDE00));
    const Utf16Case cases[] = {
        {"empty", u"", true, ""},
        {"ascii", u"abc", true, "abc"},
        {"accents", u"Acc\u00E8s refus\u00E9", true, "Acc\xC3\xA8s refus\xC3\xA9"},
        {"bmp above surrogates", u"\uFFFD\uE000", true, "\xEF\xBF\xBD\xEE\x80\x80"},
        {"pair", u"a" + high + low + u"b", true,
         "a\xF0\x9F\x98\x80"
         "b"},
        {"last plane", u"\U0010FFFF", true, "\xF4\x8F\xBF\xBF"},
        {"lone high at end", u"a" + high, false, "a\xEF\xBF\xBD"},
        {"lone high before text", high + u"b", false,
         "\xEF\xBF\xBD"
         "b"},
        {"lone low", u"a" + low, false, "a\xEF\xBF\xBD"},
        {"pair reversed", low + high, false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two highs then low", high + high + low, false, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const Utf16Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8::is_well_formed_utf16(c.text), c.well_formed);
        EXPECT_EQ(utf8::from_utf16(c.text), c.utf8);
    }
}

TEST(Utf16Text, SystemMessageBecomesDisplayText) {
    EXPECT_EQ(io::system_message_text(u"Acc\u00E8s refus\u00E9.\r\n", 5), "Acc\xC3\xA8s refus\xC3\xA9");
    EXPECT_EQ(io::system_message_text(u"Le fichier sp\u00E9cifi\u00E9 est introuvable.\r\n", 2),
              "Le fichier sp\xC3\xA9"
              "cifi\xC3\xA9 est introuvable");
    // No text from the system: the code stands in.
    EXPECT_EQ(io::system_message_text(u"", 1234), "erreur 1234");
    EXPECT_EQ(io::system_message_text(u".\r\n", 87), "erreur 87");
}

// errno values and the system's own codes each go to their own formatter:
// on Windows 17 is EEXIST to the C runtime and ERROR_NOT_SAME_DEVICE to Win32.
TEST(Utf16Text, EachCodeKindHasItsOwnFormatter) {
    const io::IoError exists = io::IoError::from_errno(EEXIST);
    EXPECT_EQ(exists.kind, io::IoErrorKind::AlreadyExists);
    EXPECT_EQ(exists.os_code, EEXIST);
    EXPECT_EQ(exists.message, std::strerror(EEXIST));
    EXPECT_EQ(fs_util::from_error_code(std::make_error_code(std::errc::file_exists)), exists);
    EXPECT_EQ(fs_util::from_error_code(std::make_error_code(std::errc::no_such_file_or_directory)),
              io::IoError::from_errno(ENOENT));
    for (int code : {2, 5, 17}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(fs_util::from_error_code(std::error_code(code, std::system_category())),
                  io::IoError::from_os_code(code));
    }
#ifdef _WIN32
    EXPECT_NE(io::IoError::from_os_code(17).message, exists.message);
#endif
}

}  // namespace
