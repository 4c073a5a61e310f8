// The container replaces the entry of the destination's name in its folder,
// under whatever spelling a volume that folds letter case keeps it: that
// entry is the destination's own, as an input or below one, even where each
// spelling of a path shows an identity of its own (exFAT through exfat-fuse).
// Where letter case tells names apart, two spellings stay two files.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "format.h"
#include "pipeline.h"
#include "platform_skip.h"

#ifdef CORVANE_HAVE_FUSE3
#include "fuse/case_folding_fs.h"

namespace case_folding_fs {
void PrintTo(Identity identity, std::ostream* os) {
    *os << (identity == Identity::Backing ? "backing inode" : "inode per spelling");
}
}  // namespace case_folding_fs
#endif

namespace {

namespace fs = std::filesystem;
using archive_test::StreamBuilder;
using test_support::CHEAP_KDF;
using test_support::read_file;
using test_support::write_file;
using AKind = archive::ArchiveError::Kind;

// Windows has neither case: its volumes fold letter case, and FUSE is Linux's.
#ifndef _WIN32
constexpr std::string_view kPassword = "mot de passe solide 42";
constexpr const char* CONTAINER = "<container>";

std::string container_bytes() {
    auto sealed =
        format::encrypt_bytes(StreamBuilder().count(1).file("ancien.txt", "ancien").build(), kPassword, CHEAP_KDF);
    EXPECT_TRUE(sealed.has_value());
    return sealed ? std::string(sealed->begin(), sealed->end()) : std::string();
}

struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // made below the case's folder; CONTAINER: an earlier container
    std::vector<std::string> inputs;
    std::string destination;
    std::string refused;              // the path DestinationIsInput names; empty: encrypted
    std::vector<std::string> packed;  // what the new container restores
};

// Runs each case in a folder of its own below `base`: a refused case leaves
// every file as it was and no temporary; an encrypted one replaces the
// destination with a container of what `packed` lists.
void run_cases(const fs::path& base, const std::vector<Case>& cases) {
    const std::string old = container_bytes();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path root = base / ("cas" + std::to_string(i));
        for (const auto& [path, content] : c.files) {
            fs::create_directories((root / path).parent_path());
            write_file(root / path, content == CONTAINER ? old : content);
        }
        std::vector<fs::path> inputs;
        for (const auto& in : c.inputs) inputs.push_back(root / in);
        auto r = pipeline::encrypt_paths(inputs, root / c.destination, kPassword, CHEAP_KDF);
        if (!c.refused.empty()) {
            ASSERT_FALSE(r.has_value());
            ASSERT_NE(r.error().archive_error(), nullptr) << r.error().message();
            EXPECT_EQ(r.error().archive_error()->kind(), AKind::DestinationIsInput) << r.error().message();
            EXPECT_EQ(r.error().archive_error()->detail(), (root / c.refused).string());
            for (const auto& [path, content] : c.files)
                EXPECT_EQ(read_file(root / path), content == CONTAINER ? old : content) << path;
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            auto out = pipeline::decrypt_to_dir(root / c.destination, base / ("sortie" + std::to_string(i)), kPassword);
            ASSERT_TRUE(out.has_value()) << out.error().message();
            EXPECT_EQ(test_support::tree_listing(base / ("sortie" + std::to_string(i))), c.packed);
        }
        EXPECT_TRUE(test_support::temp_leftovers(root / fs::path(c.destination).parent_path()).empty());
    }
}

#endif  // _WIN32

#ifdef CORVANE_HAVE_FUSE3

// Tells whether two spellings of one item show one inode number.
[[maybe_unused]] bool same_inode(const fs::path& a, const fs::path& b) {
    struct stat x {
    }, y{};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_ino == y.st_ino;
}

class FoldingVolume : public ::testing::TestWithParam<case_folding_fs::Identity> {
protected:
    test_support::ScratchDir dir;
    std::unique_ptr<case_folding_fs::Mount> mount;
    fs::path volume = dir / "volume";

    void SetUp() override {
        // A file system served by this process must not be able to hang CI.
        ::alarm(60);
        fs::create_directories(dir / "backing");
        fs::create_directories(volume);
        mount = std::make_unique<case_folding_fs::Mount>(dir / "backing", volume, 0, GetParam());
        if (!mount->mounted()) GTEST_SKIP() << "pas de volume FUSE ici : " << mount->error();
        // The volume folds, and shows identities, as it should, or the cases below prove nothing.
        fs::create_directories(volume / "Sonde");
        write_file(volume / "Sonde" / "Fichier", "x");
        const bool per_spelling = GetParam() == case_folding_fs::Identity::PerSpelling;
        ASSERT_TRUE(fs::exists(volume / "sONDE" / "fICHIER"));
        EXPECT_NE(same_inode(volume / "Sonde", volume / "sONDE"), per_spelling);
        EXPECT_NE(same_inode(volume / "Sonde" / "Fichier", volume / "Sonde" / "fICHIER"), per_spelling);
        EXPECT_TRUE(same_inode(volume / "Sonde" / "Fichier", volume / "Sonde" / "Fichier"));
        fs::remove_all(volume / "Sonde");
    }

    void TearDown() override {
        mount.reset();
        ::alarm(0);
    }
};

TEST_P(FoldingVolume, TheDestinationIsFoundByItsNameUnderAnySpelling) {
    const std::map<std::string, std::string> notes = {{"Y/a.txt", "a"}, {"Y/NOTES.enc", "mes notes"}};
    const std::map<std::string, std::string> deep = {{"Y/a.txt", "a"}, {"Y/Sub/NOTES.enc", "mes notes"}};
    const std::map<std::string, std::string> old = {{"Y/a.txt", "a"}, {"Y/OUT.enc", CONTAINER}};
    run_cases(volume, {
                          {"a user file below the input", notes, {"Y"}, "Y/notes.enc", "Y/NOTES.enc", {}},
                          {"an earlier container below the input", old, {"Y"}, "Y/out.enc", {}, {"Y/", "Y/a.txt=a"}},
                          {"the input itself", notes, {"Y/NOTES.enc"}, "Y/notes.enc", "Y/NOTES.enc", {}},
                          {"the input itself, its folder in another spelling",
                           notes,
                           {"y/NOTES.ENC"},
                           "Y/notes.enc",
                           "y/NOTES.ENC",
                           {}},
                          {"an earlier container as the input", old, {"Y/OUT.enc"}, "Y/out.enc", "Y/OUT.enc", {}},
                          {"its folder in another spelling", deep, {"Y"}, "y/sub/Notes.enc", "Y/Sub/NOTES.enc", {}},
                          {"the input in another spelling", deep, {"y"}, "Y/Sub/notes.enc", "y/Sub/NOTES.enc", {}},
                          // Only the destination's own folder holds it.
                          {"the same name in another folder",
                           {{"Y/Sub/NOTES.enc", CONTAINER}, {"Z/sub/notes.enc", "z"}, {"Z/NOTES.enc", "n"}},
                           {"Z"},
                           "y/sub/notes.enc",
                           {},
                           {"Z/", "Z/NOTES.enc=n", "Z/sub/", "Z/sub/notes.enc=z"}},
                      });
}

INSTANTIATE_TEST_SUITE_P(Identities, FoldingVolume,
                         ::testing::Values(case_folding_fs::Identity::Backing, case_folding_fs::Identity::PerSpelling),
                         [](const auto& test_case) {
                             return test_case.param == case_folding_fs::Identity::Backing ? "BackingInode"
                                                                                          : "InodePerSpelling";
                         });

#else
TEST(FoldingVolume, NeedsFuse) { GTEST_SKIP() << "construit sans libfuse3 : pas de volume qui replie la casse"; }
#endif

// Where letter case tells names apart, NOTES.enc is a file of its own and is packed.
TEST(CaseKeepingVolume, AnotherSpellingIsAnotherFile) {
#ifdef _WIN32
    SKIP_ON_WINDOWS("volumes fold letter case");
#else
    test_support::ScratchDir dir;
    const std::map<std::string, std::string> both = {
        {"Y/a.txt", "a"}, {"Y/NOTES.enc", "mes notes"}, {"Y/notes.enc", CONTAINER}};
    run_cases(dir.path(),
              {
                  {"below the input", both, {"Y"}, "Y/notes.enc", {}, {"Y/", "Y/NOTES.enc=mes notes", "Y/a.txt=a"}},
                  {"as the input", both, {"Y/NOTES.enc"}, "Y/notes.enc", {}, {"NOTES.enc=mes notes"}},
              });
#endif
}

}  // namespace
