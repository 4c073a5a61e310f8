// Two different archive paths that name one item of the destination volume
// (letter case, Unicode normalisation) must end the restore with an error
// naming both, never with one file silently replacing the other. Run on a
// real exFAT volume (as a USB stick is mounted), on a small case-folding FUSE
// volume, and on an ordinary one where the same archives restore in full.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/statfs.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "archive_test_util.h"
#include "extract.h"
#include "format.h"
#include "platform_skip.h"
#include "pipeline.h"

#ifdef CORVANE_HAVE_FUSE3
#include "fuse/case_folding_fs.h"
#endif

namespace {

namespace fs = std::filesystem;
using archive_test::StreamBuilder;
using AKind = archive::ArchiveError::Kind;

using test_support::CHEAP_KDF;
constexpr std::string_view kPassword = "mot de passe solide 42";

struct Case {
    const char* name;
    std::vector<std::uint8_t> stream;
    const char* collision;   // the detail on a folding volume; nullptr: restored in full there too
    bool by_accent = false;  // the paths differ by Unicode form only, which exFAT keeps apart
};

[[maybe_unused]] std::vector<Case> cases() {
    return {
        {"two files", StreamBuilder().count(2).file("Notes.txt", "1").file("notes.txt", "2").build(),
         "Notes.txt et notes.txt"},
        {"in a subfolder", StreamBuilder().count(3).dir("d").file("d/Notes.txt", "1").file("d/NOTES.TXT", "2").build(),
         "d/Notes.txt et d/NOTES.TXT"},
        {"folder then file", StreamBuilder().count(2).dir("Docs").file("docs", "x").build(), "Docs et docs"},
        {"file then folder", StreamBuilder().count(2).file("docs", "x").dir("Docs").build(), "docs et Docs"},
        {"file then a folder below it", StreamBuilder().count(2).file("docs", "x").file("Docs/a", "y").build(),
         "docs et Docs"},
        {"two folder records",
         StreamBuilder().count(4).dir("Docs").file("Docs/a", "1").dir("docs").file("docs/b", "2").build(),
         "Docs et docs"},
        {"folders made for files", StreamBuilder().count(2).file("Docs/a", "1").file("docs/b", "2").build(),
         "Docs et docs"},
        {"composed and decomposed accent",
         StreamBuilder().count(2).file("caf\xC3\xA9.txt", "1").file("cafe\xCC\x81.txt", "2").build(),
         "caf\xC3\xA9.txt et cafe\xCC\x81.txt", true},
        // Today's behaviour, kept: the same path again is no collision.
        {"same file path twice", StreamBuilder().count(2).file("a.txt", "ancien").file("a.txt", "nouveau").build(),
         nullptr},
        {"same path spelt apart",
         StreamBuilder().count(3).dir("a").file("a/b.txt", "1").file("a//./b.txt", "2").build(), nullptr},
        {"same folder twice", StreamBuilder().count(3).dir("d").dir("d").file("d/x", "1").build(), nullptr},
        {"folders of one spelling",
         StreamBuilder().count(4).dir("Docs").dir("Docs/sub").file("Docs/sub/x", "1").file("Docs/y", "2").build(),
         nullptr},
    };
}

// What an ordinary file system makes of the stream: every path as written.
[[maybe_unused]] std::vector<std::string> plain_listing(const std::vector<std::uint8_t>& stream) {
    test_support::ScratchDir d;
    io::SpanSource src(stream);
    auto r = archive::extract_archive_with_limits(src, d / "x", archive::DEFAULT_LIMITS);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return test_support::tree_listing(d / "x");
}

#ifdef CORVANE_HAVE_FUSE3

class CaseFoldingVolume : public ::testing::Test {
protected:
    test_support::ScratchDir dir;
    std::unique_ptr<case_folding_fs::Mount> mount;
    fs::path volume = dir / "volume";

    void SetUp() override {
        // A file system served by this process must not be able to hang CI.
        ::alarm(20);
        fs::create_directories(dir / "backing");
        fs::create_directories(volume);
        mount = std::make_unique<case_folding_fs::Mount>(dir / "backing", volume);
        if (!mount->mounted()) GTEST_SKIP() << "pas de volume FUSE ici : " << mount->error();
        // The volume folds as it should, or the cases below prove nothing.
        test_support::write_file(volume / "Sonde", "x");
        ASSERT_TRUE(fs::exists(volume / "sONDE"));
        fs::remove(volume / "Sonde");
    }

    void TearDown() override {
        mount.reset();
        ::alarm(0);
    }
};

TEST_F(CaseFoldingVolume, DifferentPathsOnOneItemAreRefusedNamingBoth) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const fs::path root = volume / c.name;
        io::SpanSource src(c.stream);
        auto r = archive::extract_archive_with_limits(src, root, archive::DEFAULT_LIMITS);
        if (c.collision) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), AKind::PathCollision);
            EXPECT_EQ(r.error().detail(), c.collision);
            EXPECT_NE(r.error().message().find(c.collision), std::string::npos);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(test_support::tree_listing(root), plain_listing(c.stream));
        }
    }
}

// Through the whole decryption: nothing placed, neither a new destination
// nor anything in an existing one, and no temporary left on the volume.
TEST_F(CaseFoldingVolume, DecryptionWithACollisionPlacesNothing) {
    const fs::path container = dir / "notes.enc";
    auto sealed = format::encrypt_bytes(
        StreamBuilder().count(3).file("autre.txt", "a").file("Notes.txt", "1").file("notes.txt", "2").build(),
        kPassword, CHEAP_KDF);
    ASSERT_TRUE(sealed.has_value());
    test_support::write_file(container, *sealed);

    fs::create_directories(volume / "existant");
    for (const fs::path& dest : {volume / "nouveau", volume / "existant"}) {
        SCOPED_TRACE(dest.filename().string());
        auto r = pipeline::decrypt_to_dir(container, dest, kPassword);
        ASSERT_FALSE(r.has_value());
        ASSERT_NE(r.error().archive_error(), nullptr);
        EXPECT_EQ(r.error().archive_error()->kind(), AKind::PathCollision);
        EXPECT_NE(r.error().message().find("Notes.txt et notes.txt"), std::string::npos);
        EXPECT_TRUE(test_support::temp_leftovers(volume).empty());
    }
    EXPECT_FALSE(fs::exists(volume / "nouveau"));
    EXPECT_TRUE(fs::is_empty(volume / "existant"));
}

#endif

#ifndef _WIN32
// A real exFAT volume: an image on a loop device, mounted by Debian's
// exfat-fuse, which gives each spelling of a name an inode number of its own.
class ExfatVolume : public ::testing::Test {
protected:
    test_support::ScratchDir dir;
    fs::path volume = dir / "cle";
    std::string device;
    bool mounted = false;

    static std::string output_of(const std::string& cmd) {
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            ::pclose(p);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "il faut être root pour monter une image exFAT";
        if (std::system("command -v losetup mkfs.exfat mount.exfat-fuse > /dev/null 2>&1") != 0)
            GTEST_SKIP() << "losetup, mkfs.exfat ou mount.exfat-fuse absent (exfatprogs, exfat-fuse)";
        const fs::path image = dir / "cle.img";
        if (std::system(("truncate -s 64M '" + image.string() + "'").c_str()) != 0) GTEST_SKIP() << "pas d'image";
        device = output_of("losetup -f --show '" + image.string() + "' 2>/dev/null");
        if (device.empty()) GTEST_SKIP() << "pas de périphérique loop ici";
        fs::create_directories(volume);
        if (std::system(("mkfs.exfat '" + device + "' > /dev/null 2>&1").c_str()) != 0 ||
            std::system(("mount.exfat-fuse '" + device + "' '" + volume.string() + "' > /dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "montage exFAT impossible ici";
        mounted = true;
        struct statfs st {};
        ASSERT_EQ(::statfs(volume.c_str(), &st), 0);
        ASSERT_EQ(st.f_type, 0x65735546) << "not a FUSE mount";  // FUSE_SUPER_MAGIC
        // The volume folds as it should, or the cases below prove nothing.
        test_support::write_file(volume / "Sonde", "x");
        ASSERT_TRUE(fs::exists(volume / "sONDE"));
        fs::remove(volume / "Sonde");
    }

    void TearDown() override {
        if (mounted) (void)std::system(("umount '" + volume.string() + "'").c_str());
        if (!device.empty()) (void)std::system(("losetup -d '" + device + "'").c_str());
    }
};

TEST_F(ExfatVolume, TwinsAreRefusedNamingBothAndNothingIsPlaced) {
    const fs::path container = dir / "jumeaux.enc";
    struct Twin {
        const char* name;
        std::vector<std::uint8_t> stream;
        const char* detail;
    };
    const std::vector<Twin> twins = {
        {"files", StreamBuilder().count(3).file("autre.txt", "a").file("Notes.txt", "1").file("notes.txt", "2").build(),
         "Notes.txt et notes.txt"},
        {"folders",
         StreamBuilder().count(4).dir("Sub").file("Sub/a.txt", "1").dir("sub").file("sub/b.txt", "2").build(),
         "Sub et sub"},
    };
    fs::create_directories(volume / "existant");
    for (const auto& t : twins) {
        auto sealed = format::encrypt_bytes(t.stream, kPassword, CHEAP_KDF);
        ASSERT_TRUE(sealed.has_value());
        test_support::write_file(container, *sealed);
        for (const fs::path& dest : {volume / "nouveau", volume / "existant"}) {
            SCOPED_TRACE(std::string(t.name) + " into " + dest.filename().string());
            auto r = pipeline::decrypt_to_dir(container, dest, kPassword);
            ASSERT_FALSE(r.has_value());
            ASSERT_NE(r.error().archive_error(), nullptr) << r.error().message();
            EXPECT_EQ(r.error().archive_error()->kind(), AKind::PathCollision) << r.error().message();
            EXPECT_EQ(r.error().archive_error()->detail(), t.detail);
            EXPECT_NE(r.error().message().find(t.detail), std::string::npos);
            EXPECT_TRUE(test_support::temp_leftovers(volume).empty());
        }
        EXPECT_FALSE(fs::exists(volume / "nouveau"));
        EXPECT_TRUE(fs::is_empty(volume / "existant"));
    }
    // The table's archives: those that differ by letter case collide, those
    // that differ by Unicode form only restore in full (exFAT keeps them apart).
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const fs::path root = volume / "table" / c.name;
        io::SpanSource src(c.stream);
        auto r = archive::extract_archive_with_limits(src, root, archive::DEFAULT_LIMITS);
        if (c.collision && !c.by_accent) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), AKind::PathCollision);
            EXPECT_EQ(r.error().detail(), c.collision);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(test_support::tree_listing(root), plain_listing(c.stream));
        }
    }
}

#else
TEST(ExfatVolume, NeedsLinux) { SKIP_ON_WINDOWS("losetup and exfat-fuse are Linux tools"); }
#endif

// Where the volume tells every spelling apart, each of these archives
// restores every path.
TEST(OrdinaryVolume, TheSameArchivesRestoreInFull) {
#ifdef _WIN32
    SKIP_ON_WINDOWS("volumes fold letter case, so these archives collide there");
#else
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        test_support::ScratchDir d;
        io::SpanSource src(c.stream);
        auto r = archive::extract_archive_with_limits(src, d / "x", archive::DEFAULT_LIMITS);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        if (std::string_view(c.name) == "two files") {
            EXPECT_EQ(test_support::tree_listing(d / "x"), (std::vector<std::string>{"Notes.txt=1", "notes.txt=2"}));
        }
    }
#endif
}

#ifndef CORVANE_HAVE_FUSE3
TEST(CaseFoldingVolume, NeedsFuse) { GTEST_SKIP() << "construit sans libfuse3 : pas de volume qui replie la casse"; }
#endif

}  // namespace
