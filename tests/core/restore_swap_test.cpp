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

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "child_process.h"
#include "folder.h"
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
        // In a shared folder of her own: its owner's links are no more trusted.
        {"the parent of a new destination, in her folder", "ax/y", shared / "ax" / "y" / "sortie"},
        {"the existing destination, in her folder", "ax/y", shared / "ax" / "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(
            as_attacker("mkdir -p -m 777 \"$(dirname \"$1/$3\")\" && ln -s \"$2\" \"$1/$3\"", {shared, victim, c.link}),
            0);
        auto r = pipeline::decrypt_to_dir(container, c.dest, kPassword);
        ASSERT_FALSE(r.has_value());
        ASSERT_NE(r.error().io_source(), nullptr) << r.error().message();
        EXPECT_EQ(r.error().io_source()->os_code, EACCES) << r.error().message();
        expect_nothing_leaked();
        fs::remove(shared / c.link);
        if (fs::path(c.link).has_parent_path()) fs::remove(shared / fs::path(c.link).parent_path());
        EXPECT_TRUE(fs::is_empty(shared)) << "something was made";
    }

    const fs::path ours = dir / "cible";
    fs::create_directories(ours);
    fs::create_symlink(ours, shared / "mien");
    ASSERT_TRUE(pipeline::decrypt_to_dir(container, shared / "mien" / "neuf" / "sortie", kPassword));
    EXPECT_EQ(read_file(ours / "neuf" / "sortie" / "secret.txt"), kSecret);
}

// As nobody, swaps the two names given for ever.
const child_process::Job SWAP_LINKS("swap links", [](const std::vector<fs::path>& args,
                                                     const std::function<void()>& ready) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(9);
    ready();
    for (;;) (void)::renameat2(AT_FDCWD, args[0].c_str(), AT_FDCWD, args[1].c_str(), RENAME_EXCHANGE);
});

// While restores run into the shared folder through a link of the user's
// own, she swaps it again and again with hers to the victim's folder: each
// restore lands where the user's link leads or is refused, and nothing, not
// even a moment's temporary folder, reaches the victim's.
TEST_F(SharedFolder, ALinkSwappedDuringRestoresNeverLeadsThemToHerTarget) {
    const auto container = seal(StreamBuilder().count(1).file("secret.txt", kSecret).build(), "c.enc");
    const fs::path ours = dir / "cible";
    fs::create_directories(ours);
    fs::create_symlink(ours, shared / "mien");
    ASSERT_EQ(as_attacker("ln -s \"$2\" \"$1/sien\"", {shared, victim}), 0);
    child_process::Child swapper(SWAP_LINKS, {shared / "mien", shared / "sien"});
    ASSERT_TRUE(swapper.wait_ready(10000));
    int placed = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
        auto r = pipeline::decrypt_to_dir(container, shared / "mien" / "sortie", kPassword);
        if (r) {
            ++placed;
            fs::remove_all(ours / "sortie");
        } else {
            ++refused;
            ASSERT_NE(r.error().io_source(), nullptr) << r.error().message();
            EXPECT_EQ(r.error().io_source()->os_code, EACCES) << r.error().message();
        }
        if (tree_listing(victim).size() != 1) break;
    }
    swapper.kill_and_wait();
    std::printf("placed %d, refused %d\n", placed, refused);
    expect_nothing_leaked();
    EXPECT_TRUE(test_support::temp_leftovers(ours).empty());
}

// The walk to a destination, run by a user who is neither root nor the
// second user (who is nobody): her links, wherever they are, are never
// followed; the user's own and root's are, like any link where others cannot
// write. Links are planted as root and given to their owner, which is all
// the walk can see of who planted them.
constexpr uid_t kUser = 54321;
constexpr uid_t kNobody = 65534;

using archive_test::as_user;

std::string identity(const struct stat& st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); }

std::string identity(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? identity(st) : "absent";
}

// The walk's outcome in words: the folder reached, the folders made and the
// folders changed; or its error code.
std::string walked(const fs::path& p) {
    auto w = fs_util::walk_to_folder(p, true);
    if (!w) return "error " + std::to_string(w.error().os_code);
    auto at = w->folder.status();
    std::string r = "at " + (at ? std::to_string(at->id.device) + ":" + std::to_string(at->id.inode) : "?");
    for (const auto& m : w->made) r += " made " + m.string();
    for (const auto& c : w->changed) {
        auto st = c.status();
        r += " changed " + (st ? std::to_string(st->id.device) + ":" + std::to_string(st->id.inode) : "?");
    }
    return r;
}

class LinkWalk : public ::testing::Test {
protected:
    test_support::ScratchDir dir;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "il faut être root pour agir en tant que deux autres utilisateurs";
        if (!as_user(kUser, [] { return std::string(); }) || !as_user(kNobody, [] { return std::string(); }))
            GTEST_SKIP() << "impossible de changer d'utilisateur (setuid)";
        fs::permissions(dir.path(), fs::perms(0755));
    }

    // A fresh tree: the user's private folder and another of hers; the
    // second user's shared folder and one only she can write; root's sticky
    // and open shared folders.
    fs::path tree(const std::string& name) {
        const fs::path base = dir / name;
        folder(base, 0, 0755);
        folder(base / "prive", kUser, 0700);
        folder(base / "mien", kUser, 0755);
        folder(base / "mien" / "bas", kUser, 0755);
        folder(base / "ax", kNobody, 0777);
        folder(base / "ferme", kNobody, 0755);
        folder(base / "tmp", 0, 01777);
        folder(base / "pub", 0, 0777);
        return base;
    }

    static void folder(const fs::path& p, uid_t owner, unsigned mode) {
        fs::create_directory(p);
        ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }

    static void link(const fs::path& at, const std::string& target, uid_t owner) {
        fs::create_symlink(target, at);
        ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
    }
};

TEST_F(LinkWalk, OnlyTheUsersAndRootsLinksAreFollowedWhereOthersCanWrite) {
    struct Link {
        std::string at;  // under the tree; a target starting with '/' is under the tree too
        std::string target;
        uid_t owner;
    };
    struct Case {
        const char* name;
        std::vector<Link> links;
        std::string dest;   // under the tree
        int error;          // 0: reached
        std::string lands;  // under the tree, when reached
    };
    std::vector<Case> cases = {
        {"hers, in her own shared folder", {{"ax/y", "/prive", kNobody}}, "ax/y/dest", EACCES, ""},
        {"hers, in root's sticky folder", {{"tmp/y", "/prive", kNobody}}, "tmp/y/dest", EACCES, ""},
        {"hers, in root's open folder", {{"pub/y", "/prive", kNobody}}, "pub/y/dest", EACCES, ""},
        {"hers, the destination itself", {{"ax/y", "/prive", kNobody}}, "ax/y", EACCES, ""},
        {"hers, where only she can write", {{"ferme/y", "/mien", kNobody}}, "ferme/y/dest", 0, "mien/dest"},
        {"the user's, in her shared folder", {{"ax/y", "/mien", kUser}}, "ax/y/dest", 0, "mien/dest"},
        {"root's, in her shared folder", {{"ax/y", "/mien", 0}}, "ax/y/dest", 0, "mien/dest"},
        {"the user's, relative to its folder", {{"ax/y", "../mien", kUser}}, "ax/y/dest", 0, "mien/dest"},
        {"a chain of the user's", {{"ax/a", "b", kUser}, {"ax/b", "../mien", kUser}}, "ax/a/dest", 0, "mien/dest"},
        {"the user's, leading to hers", {{"ax/a", "b", kUser}, {"ax/b", "/prive", kNobody}}, "ax/a/dest", EACCES, ""},
        {"the user's, through hers in another folder",
         {{"ax/a", "../pub/y", kUser}, {"pub/y", "/prive", kNobody}},
         "ax/a/dest",
         EACCES,
         ""},
        {"\"..\" after a link: the parent of its target",
         {{"ax/a", "q/..", kUser}, {"ax/q", "/mien/bas", kUser}},
         "ax/a/dest",
         0,
         "mien/dest"},
        {"a loop", {{"ax/a", "b", kUser}, {"ax/b", "a", kUser}}, "ax/a/dest", ELOOP, ""},
        {"the user's, to nothing: nothing made there", {{"ax/y", "../rien", kUser}}, "ax/y/dest", ENOENT, ""},
    };
    // A chain of 40 links is followed, one of 41 is not.
    for (const int n : {40, 41}) {
        Case c{n == 40 ? "40 links" : "41 links", {}, "ax/l0/dest", n == 40 ? 0 : ELOOP, n == 40 ? "mien/dest" : ""};
        for (int i = 0; i < n; ++i)
            c.links.push_back({"ax/l" + std::to_string(i), i + 1 < n ? "l" + std::to_string(i + 1) : "../mien", kUser});
        cases.push_back(std::move(c));
    }
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = tree("t" + std::to_string(n++));
        for (const auto& l : c.links)
            link(base / l.at, l.target.front() == '/' ? (base.string() + l.target) : l.target, l.owner);
        const auto r = as_user(kUser, [&] { return walked(base / c.dest); });
        ASSERT_TRUE(r.has_value());
        if (c.error) {
            EXPECT_EQ(*r, "error " + std::to_string(c.error));
        } else {
            EXPECT_EQ(r->substr(0, r->find(' ', 3)), "at " + identity(base / c.lands));
        }
        EXPECT_TRUE(fs::is_empty(base / "prive")) << "written in the user's private folder";
        EXPECT_FALSE(fs::exists(base / "rien"));
        EXPECT_FALSE(fs::exists(base / "mien" / "bas" / "dest"));
    }
}

// Missing folders under a followed link are made in its target, and the
// walk reports them and the folders it changed there.
TEST_F(LinkWalk, FoldersMissingUnderAFollowedLinkAreMadeInItsTarget) {
    const fs::path base = tree("t");
    link(base / "ax" / "y", "../mien", kUser);
    const auto r = as_user(kUser, [&] { return walked(base / "ax" / "y" / "n1" / "n2"); });
    ASSERT_TRUE(r.has_value());
    const fs::path made = base / "ax" / "y";
    EXPECT_EQ(*r, "at " + identity(base / "mien" / "n1" / "n2") + " made " + (made / "n1" / "n2").string() + " made " +
                      (made / "n1").string() + " changed " + identity(base / "mien") + " changed " +
                      identity(base / "mien" / "n1") + " changed " + identity(base / "mien" / "n1" / "n2"));
}

// She swaps, as fast as she can, the user's own link to her folder with one
// of hers to the user's private folder, while the user walks through it
// again and again: the walk reaches the right folder or refuses, and never
// the private folder.
TEST_F(LinkWalk, ALinkSwappedWhileTheWalkFollowsItNeverLeadsToHerTarget) {
    for (const char* holder : {"pub", "ax"}) {
        SCOPED_TRACE(holder);
        const fs::path base = tree(holder);
        link(base / holder / "y", (base / "mien").string(), kUser);
        link(base / holder / "z", (base / "prive").string(), kNobody);
        child_process::Child swapper(SWAP_LINKS, {base / holder / "y", base / holder / "z"});
        ASSERT_TRUE(swapper.wait_ready(10000));
        const auto r = as_user(kUser, [&] {
            int reached = 0, refused = 0;
            const std::string good = identity(base / "mien") + " ";
            for (int i = 0; i < 3000; ++i) {
                auto w = fs_util::walk_to_folder(base / holder / "y" / "dest", true);
                if (!w) {
                    if (w.error().os_code != EACCES) return "error " + std::to_string(w.error().os_code);
                    ++refused;
                    continue;
                }
                struct stat in;
                if (::fstatat(AT_FDCWD, (base / "prive" / "dest").c_str(), &in, AT_SYMLINK_NOFOLLOW) == 0)
                    return std::string("reached the private folder");
                ++reached;
                (void)::rmdir((base / "mien" / "dest").c_str());
            }
            return "reached " + std::to_string(reached) + ", refused " + std::to_string(refused);
        });
        swapper.kill_and_wait();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->rfind("reached ", 0), 0u) << *r;
        EXPECT_EQ(r->find("private"), std::string::npos) << *r;
        EXPECT_TRUE(fs::is_empty(base / "prive")) << *r;
        std::printf("%s: %s\n", holder, r->c_str());
    }
}

}  // namespace
#endif
