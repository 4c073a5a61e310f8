// Moves of the folder layer, as the restore places its entries into an
// existing destination: a folder only goes to a free name, a file replaces a
// file but never a folder. The restore looks at the destination first; these
// hold as well for a name that appears after that look.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "folder.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::tree_listing;
using test_support::write_file;

// A file read-only to everyone (on Windows: its read-only attribute, which
// stops its replacement there).
void read_only_file(const fs::path& p) {
    write_file(p, "protégé");
    fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

bool is_read_only(const fs::path& p) {
    return (fs::status(p).permissions() & fs::perms::owner_write) == fs::perms::none;
}

TEST(FolderMove, AFolderReplacesNothingAFileOnlyAFile) {
    struct Case {
        const char* name;
        bool folder;                                 // what moves: a folder holding x, or a file
        std::function<void(const fs::path&)> there;  // what the destination holds under its name
        bool moves;
        std::vector<std::string> after;  // the destination afterwards
    };
    const std::vector<Case> cases = {
        {"a folder to a free name", true, [](const fs::path&) {}, true, {"entree/", "entree/x=x"}},
        {"a folder onto a file", true, [](const fs::path& p) { write_file(p, "à moi"); }, false, {"entree=à moi"}},
        {"a folder onto an empty folder", true, [](const fs::path& p) { fs::create_directory(p); }, false, {"entree/"}},
        {"a file onto a file", false, [](const fs::path& p) { write_file(p, "ancien"); }, true, {"entree=nouveau"}},
        {"a file onto a read-only file", false, [](const fs::path& p) { read_only_file(p); }, true, {"entree=nouveau"}},
        {"a file onto an empty folder", false, [](const fs::path& p) { fs::create_directory(p); }, false, {"entree/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScratchDir dir;
        const fs::path from = dir / "de", to = dir / "vers";
        fs::create_directories(from);
        fs::create_directories(to);
        if (c.folder) {
            fs::create_directory(from / "entree");
            write_file(from / "entree" / "x", "x");
        } else {
            write_file(from / "entree", "nouveau");
        }
        const auto before = tree_listing(from);
        c.there(to / "entree");
        auto src = fs_util::Folder::open(from);
        auto dst = fs_util::Folder::open(to);
        ASSERT_TRUE(src && dst);

        auto r = src->move_entry("entree", *dst, "entree", c.folder);
        EXPECT_EQ(r.has_value(), c.moves) << (r ? "" : r.error().display());
        EXPECT_EQ(tree_listing(to), c.after);
        if (!c.moves) {
            EXPECT_EQ(tree_listing(from), before) << "the entry left its folder";
        }
    }
}

// The read-only attribute lifted for a replacement comes back when the
// replacement fails.
TEST(FolderMove, AFailedReplacementLeavesAReadOnlyFileReadOnly) {
    test_support::ScratchDir dir;
    read_only_file(dir / "protege.txt");
    auto folder = fs_util::Folder::open(dir.path());
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->move_entry("absent", *folder, "protege.txt", false));
    EXPECT_TRUE(is_read_only(dir / "protege.txt"));
    EXPECT_EQ(test_support::read_file(dir / "protege.txt"), "protégé");
}

}  // namespace
