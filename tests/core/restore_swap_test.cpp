// A second user who can write the folder the restore works in (a shared
// folder without the sticky bit) acts at the moments that matter: she swaps
// the extraction folder for one of her own, or plants links where entries
// are about to be placed. She must neither read the plaintext nor send a
// write outside the destination. She runs as the user nobody.
#ifdef _WIN32
#include "platform_skip.h"

TEST(RestoreSwap, NeedsASecondUser) { SKIP_ON_WINDOWS("the second user is switched to with setuid"); }
#else
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "archive_test_util.h"
#include "format.h"
#include "pipeline.h"
#include "pipeline/pipeline_seams.h"

namespace {

namespace fs = std::filesystem;
using archive_test::StreamBuilder;
using test_support::read_file;
using test_support::tree_listing;
using test_support::write_file;
using AKind = archive::ArchiveError::Kind;

using test_support::CHEAP_KDF;
constexpr std::string_view kPassword = "mot de passe solide 42";
constexpr std::string_view kSecret = "texte secret";

// Runs `script` as nobody with sh, its arguments as $1, $2, ...: its exit status.
int as_attacker(const std::string& script, const std::vector<fs::path>& args) {
    std::string cmd = "runuser -u nobody -- sh -c '" + script + "' sh";
    for (const auto& a : args) cmd += " '" + a.string() + "'";
    cmd += " > /dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Resets the seams whatever the test's outcome.
struct Seams {
    ~Seams() {
        pipeline::seams::extraction_folder_made = nullptr;
        pipeline::seams::before_placement = nullptr;
    }
};

class SharedFolder : public ::testing::Test {
protected:
    test_support::ScratchDir dir;
    fs::path shared = dir / "partage";  // 0777, no sticky bit
    fs::path victim = dir / "victime";  // the user's own folder, outside the destination
    Seams seams;

    // The user keeps what she restores to herself (umask 077): whatever the
    // second user can read then comes from a fault.
    mode_t umask_before = ::umask(077);
    ~SharedFolder() override { ::umask(umask_before); }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "il faut être root pour agir en tant qu'un autre utilisateur";
        if (as_attacker("true", {}) != 0) GTEST_SKIP() << "impossible d'agir en tant que nobody (runuser)";
        fs::permissions(dir.path(), fs::perms(0755));
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms(0777));
        fs::create_directories(victim);
        write_file(victim / "notes.txt", "à moi");
    }

    fs::path seal(const std::vector<std::uint8_t>& stream, const char* name) {
        const fs::path p = dir / name;
        auto sealed = format::encrypt_bytes(stream, kPassword, CHEAP_KDF);
        EXPECT_TRUE(sealed.has_value());
        write_file(p, *sealed);
        return p;
    }

    // Nothing she can read under the shared folder holds the plaintext, and
    // the victim's folder is as it was.
    void expect_nothing_leaked() {
        EXPECT_EQ(as_attacker("! grep -rqs \"$2\" \"$1\"", {shared, fs::path(kSecret)}), 0)
            << "plaintext readable by the second user";
        EXPECT_EQ(tree_listing(victim), (std::vector<std::string>{"notes.txt=à moi"}));
    }
};

// She renames the extraction folder away and puts hers in its place: 0777,
// with a 0666 file named like an entry and "docs" a link to the victim's
// folder. The restore keeps writing into the folder it holds, which she
// cannot enter, and refuses to place anything.
constexpr const char* kSwap =
    "mv \"$1\" \"$2/vole\" && mkdir \"$1\" && chmod 777 \"$1\" && printf piège > \"$1/secret.txt\" && "
    "chmod 666 \"$1/secret.txt\" && ln -s \"$3\" \"$1/docs\"";

TEST_F(SharedFolder, ASwappedExtractionFolderReceivesNothingAndIsNotPlaced) {
    const auto container =
        seal(StreamBuilder().count(3).file("secret.txt", kSecret).dir("docs").file("docs/notes.txt", kSecret).build(),
             "c.enc");
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "into the shared folder itself" : "a new folder in the shared folder");
        const fs::path dest = existing ? shared : shared / "sortie";
        fs::path made;
        int read_during = -1;
        pipeline::seams::extraction_folder_made = [&](const fs::path& p) {
            made = p;
            ASSERT_EQ(as_attacker(kSwap, {p, p.parent_path(), victim}), 0);
        };
        pipeline::seams::before_placement = [&](const fs::path& p) {
            // Every byte is on disk now, in the folder she moved away.
            read_during = as_attacker("cat \"$1/vole/secret.txt\" \"$1/vole/docs/notes.txt\"", {p.parent_path()});
        };
        auto r = pipeline::decrypt_to_dir(container, dest, kPassword);
        ASSERT_FALSE(r.has_value());
        ASSERT_NE(r.error().archive_error(), nullptr) << r.error().message();
        EXPECT_EQ(r.error().archive_error()->kind(), AKind::Io);
        EXPECT_NE(r.error().message().find("déplacé ou remplacé"), std::string::npos) << r.error().message();
        EXPECT_NE(read_during, 0) << "she read the plaintext before placement";
        // Her folder is hers, untouched; ours is gone from where she moved it.
        EXPECT_EQ(read_file(made / "secret.txt"), "piège");
        EXPECT_TRUE(fs::is_symlink(made / "docs"));
        EXPECT_FALSE(fs::exists(made.parent_path() / "vole"));
        EXPECT_FALSE(fs::exists(shared / "sortie"));
        expect_nothing_leaked();
        fs::remove_all(made);
    }
}

TEST_F(SharedFolder, LinksPlantedAtTheDestinationAreNeverFollowed) {
    const auto file = seal(StreamBuilder().count(1).file("notes.txt", kSecret).build(), "fichier.enc");
    const auto folder =
        seal(StreamBuilder().count(2).dir("docs").file("docs/notes.txt", kSecret).build(), "dossier.enc");
    struct Case {
        const char* name;
        fs::path container;
        fs::path dest;
        std::string plant;  // run as her just before placement: $1 shared folder, $2 victim's folder
        std::function<void(const std::expected<std::vector<archive::ArchiveWarning>, pipeline::PipelineError>&)> check;
    };
    const std::vector<Case> cases = {
        {"a link where a file is placed: the link itself is replaced", file, shared,
         "ln -s \"$2/notes.txt\" \"$1/notes.txt\"",
         [&](const auto& r) {
             ASSERT_TRUE(r.has_value()) << r.error().message();
             ASSERT_FALSE(fs::is_symlink(shared / "notes.txt"));
             EXPECT_EQ(read_file(shared / "notes.txt"), kSecret);
             EXPECT_EQ(static_cast<unsigned>(fs::status(shared / "notes.txt").permissions()), 0600u);
             fs::remove(shared / "notes.txt");
         }},
        {"a link where a folder is placed: refused before any move", folder, shared, "ln -s \"$2\" \"$1/docs\"",
         [&](const auto& r) {
             ASSERT_FALSE(r.has_value());
             ASSERT_NE(r.error().archive_error(), nullptr) << r.error().message();
             EXPECT_EQ(r.error().archive_error()->kind(), AKind::DestinationConflict);
             EXPECT_EQ(r.error().archive_error()->detail(), "docs");
             fs::remove(shared / "docs");
         }},
        {"a link at the new destination's name: nothing placed", folder, shared / "sortie",
         "ln -s \"$2\" \"$1/sortie\"",
         [&](const auto& r) {
             ASSERT_FALSE(r.has_value());
             ASSERT_NE(r.error().io_source(), nullptr) << r.error().message();
             EXPECT_EQ(r.error().io_source()->kind, io::IoErrorKind::AlreadyExists);
             EXPECT_NE(r.error().message().find("« " + (shared / "sortie").string() + " »"), std::string::npos);
             EXPECT_TRUE(fs::is_symlink(shared / "sortie"));
             fs::remove(shared / "sortie");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipeline::seams::before_placement = [&](const fs::path&) {
            ASSERT_EQ(as_attacker(c.plant, {shared, victim}), 0);
        };
        c.check(pipeline::decrypt_to_dir(c.container, c.dest, kPassword));
        expect_nothing_leaked();
        EXPECT_TRUE(test_support::temp_leftovers(shared).empty());
    }
}

// Before the restore starts she plants, where the destination's path goes,
// a link of hers to the victim's folder: a missing parent, an existing
// parent, the existing destination itself. It is never followed, and
// nothing is made anywhere. Links of the user's own (or root's) are followed.
TEST_F(SharedFolder, HerLinksOnTheDestinationsPathAreRefusedOursAreFollowed) {
    const auto container = seal(StreamBuilder().count(1).file("secret.txt", kSecret).build(), "c.enc");
    struct Case {
        const char* name;
        const char* link;  // planted in the shared folder, to the victim's
        fs::path dest;
    };
    const std::vector<Case> cases = {
        {"a missing parent", "sous", shared / "sous" / "plus" / "sortie"},
        {"the parent of a new destination", "parent", shared / "parent" / "sortie"},
        {"the existing destination", "sortie", shared / "sortie"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(as_attacker("ln -s \"$2\" \"$1/$3\"", {shared, victim, c.link}), 0);
        auto r = pipeline::decrypt_to_dir(container, c.dest, kPassword);
        ASSERT_FALSE(r.has_value());
        ASSERT_NE(r.error().io_source(), nullptr) << r.error().message();
        EXPECT_EQ(r.error().io_source()->os_code, EACCES) << r.error().message();
        expect_nothing_leaked();
        fs::remove(shared / c.link);
        EXPECT_TRUE(fs::is_empty(shared)) << "something was made";
    }

    const fs::path ours = dir / "cible";
    fs::create_directories(ours);
    fs::create_symlink(ours, shared / "mien");
    ASSERT_TRUE(pipeline::decrypt_to_dir(container, shared / "mien" / "neuf" / "sortie", kPassword));
    EXPECT_EQ(read_file(ours / "neuf" / "sortie" / "secret.txt"), kSecret);
}

}  // namespace
#endif
