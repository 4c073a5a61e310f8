// Power lost at any moment of a restore or an encryption, on a volume that
// forgets whatever was not flushed. Each operation runs once to count its
// writes, renames and flushes, then again with the power lost at each of
// them (200 spread ones at most); after the volume comes back: a new
// destination is absent or whole, each top-level entry of an existing one
// is as it was or whole, a container is the old one or a whole new one, a
// success was kept whole, and the next operation there leaves no temporary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "pipeline.h"
#include "temporary_names.h"

#ifdef CORVANE_HAVE_FUSE3
#include "fuse/power_loss_fs.h"
#endif

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::tree_listing;
using test_support::write_file;

using test_support::CHEAP_KDF;
constexpr std::string_view kPassword = "coupure de courant";

#ifdef CORVANE_HAVE_FUSE3

// The listing of `p`, without the marker file a power loss may leave in a
// placed folder (until the next operation beside it removes it).
std::vector<std::string> listing(const fs::path& p) {
    std::vector<std::string> out;
    for (auto& line : tree_listing(p))
        if (!line.starts_with(".corvane-mark-")) out.push_back(std::move(line));
    return out;
}

// The temporaries left anywhere under `root`.
std::vector<std::string> temporaries_under(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (fs_util::is_temporary_name(it->path().filename().string())) found.push_back(it->path().string());
    return found;
}

// The steps to lose power at: all of them, or `most` spread over them.
std::vector<std::uint64_t> spread(std::uint64_t steps, std::uint64_t most = 200) {
    std::vector<std::uint64_t> out;
    if (steps <= most) {
        for (std::uint64_t k = 1; k <= steps; ++k) out.push_back(k);
    } else {
        for (std::uint64_t i = 0; i < most; ++i) out.push_back(1 + i * (steps - 1) / (most - 1));
    }
    return out;
}

class PowerLoss : public ::testing::Test {
protected:
    test_support::ScratchDir dir;
    fs::path mnt = dir / "volume";
    std::optional<power_loss_fs::Volume> volume;
    std::optional<power_loss_fs::Mount> mount;

    void SetUp() override {
        fs::create_directories(mnt);
        // Inputs of the operations, on the ordinary volume.
        fs::create_directories(dir / "entrée" / "dossier" / "sous");
        write_file(dir / "entrée" / "x.txt", "nouveau x");
        write_file(dir / "entrée" / "y.txt", std::string(20000, 'y'));
        write_file(dir / "entrée" / "dossier" / "a.txt", "a");
        write_file(dir / "entrée" / "dossier" / "sous" / "b.txt", std::string(70000, 'b'));
        ASSERT_TRUE(
            pipeline::encrypt_paths({dir / "entrée" / "x.txt", dir / "entrée" / "y.txt", dir / "entrée" / "dossier"},
                                    dir / "c.enc", kPassword, CHEAP_KDF));
    }

    void TearDown() override {
        mount.reset();
        volume.reset();
    }

    // A fresh volume, `prepare` run on it and made to last.
    bool fresh(const std::function<void()>& prepare) {
        mount.reset();
        volume.emplace();
        mount.emplace(*volume, mnt);
        if (!mount->mounted()) return false;
        prepare();
        volume->settle();
        return true;
    }

    // The volume mounted again after the operation: what lasted.
    void remount() {
        mount.reset();
        mount.emplace(*volume, mnt);
        ASSERT_TRUE(mount->mounted()) << mount->error();
    }

    // Runs `op` on a volume made by `prepare`: once whole, then with the power
    // lost at each step; after each, `check` (given whether `op` reported
    // success) and `next`, which must leave no temporary.
    void table(const std::function<void()>& prepare, const std::function<bool()>& op,
               const std::function<void(bool succeeded)>& check, const std::function<bool()>& next) {
        if (!fresh(prepare)) GTEST_SKIP() << "FUSE indisponible : " << mount->error();
        ASSERT_TRUE(op());
        const std::uint64_t steps = volume->steps();
        // A success lasts: the power goes right after it.
        volume->lose_power();
        remount();
        ASSERT_GT(steps, 0u);
        check(true);
        for (const std::uint64_t k : spread(steps)) {
            SCOPED_TRACE("power lost at step " + std::to_string(k) + " of " + std::to_string(steps));
            ASSERT_TRUE(fresh(prepare));
            volume->lose_power_at(k);
            const bool ok = op();
            const bool lost = volume->power_lost();
            if (!lost) volume->lose_power();
            remount();
            if (lost) {
                EXPECT_FALSE(ok) << "a success reported after the power was lost";
            }
            check(ok);
            const auto before = temporaries_under(mnt);
            EXPECT_TRUE(next());
            EXPECT_EQ(temporaries_under(mnt), std::vector<std::string>{})
                << "before the next operation: " << testing::PrintToString(before);
            if (HasFailure()) return;
        }
    }
};

std::vector<std::string> whole_restore() {
    return {"dossier/",        "dossier/a.txt=a",
            "dossier/sous/",   "dossier/sous/b.txt=" + std::string(70000, 'b'),
            "x.txt=nouveau x", "y.txt=" + std::string(20000, 'y')};
}

TEST_F(PowerLoss, ARestoreToANewDestinationIsAbsentOrWhole) {
    const fs::path dest = mnt / "n1" / "n2" / "sortie";
    table([] {}, [&] { return pipeline::decrypt_to_dir(dir / "c.enc", dest, kPassword).has_value(); },
          [&](bool ok) {
              if (ok || fs::exists(dest)) {
                  EXPECT_EQ(listing(dest), whole_restore());
              }
          },
          [&] {
              fs::create_directories(mnt / "n1" / "n2");
              return pipeline::decrypt_to_dir(dir / "c.enc", mnt / "n1" / "n2" / "suivante", kPassword).has_value();
          });
}

TEST_F(PowerLoss, ARestoreIntoAnExistingFolderKeepsEachEntryOldOrWhole) {
    const fs::path dest = mnt / "existant";
    const auto prepare = [&] {
        fs::create_directories(dest);
        write_file(dest / "x.txt", "ancien x");
        write_file(dest / "autre.txt", "à garder");
    };
    table(
        prepare, [&] { return pipeline::decrypt_to_dir(dir / "c.enc", dest, kPassword).has_value(); },
        [&](bool ok) {
            const auto whole = whole_restore();
            auto part = [&](std::string_view top) {
                std::vector<std::string> out;
                for (const auto& l : whole)
                    if (l.starts_with(top)) out.push_back(l);
                return out;
            };
            EXPECT_EQ(read_file(dest / "autre.txt"), "à garder");
            const std::string x = read_file(dest / "x.txt");
            EXPECT_TRUE(x == "ancien x" || (x == "nouveau x")) << x;
            if (ok) {
                EXPECT_EQ(x, "nouveau x");
            }
            if (ok || fs::exists(dest / "y.txt")) {
                EXPECT_EQ(read_file(dest / "y.txt"), std::string(20000, 'y'));
            }
            if (ok || fs::exists(dest / "dossier")) {
                std::vector<std::string> under;
                for (const auto& l : tree_listing(dest))
                    if (l.starts_with("dossier/")) under.push_back(l);
                EXPECT_EQ(under, part("dossier/"));
            }
        },
        [&] {
            // Sweeps the destination, where the extraction folder was.
            fs::remove_all(dest / "dossier");
            return pipeline::decrypt_to_dir(dir / "c.enc", dest, kPassword).has_value();
        });
}

TEST_F(PowerLoss, AContainerIsTheOldOneOrAWholeNewOne) {
    const fs::path dest = mnt / "c.enc";
    const std::string old = read_file(dir / "c.enc");
    fs::create_directories(dir / "contenu");
    write_file(dir / "contenu" / "z.txt", std::string(300000, 'z'));
    int round = 0;
    table([&] { write_file(dest, old); },
          [&] { return pipeline::encrypt_paths({dir / "contenu"}, dest, kPassword, CHEAP_KDF).has_value(); },
          [&](bool ok) {
              const std::string now = read_file(dest);
              if (!ok && now == old) return;
              const fs::path out = dir / ("vérif" + std::to_string(round++));
              auto r = pipeline::decrypt_to_dir(dest, out, kPassword);
              ASSERT_TRUE(r.has_value()) << "neither the old container nor a whole new one: " << r.error().message();
              EXPECT_EQ(tree_listing(out),
                        (std::vector<std::string>{"contenu/", "contenu/z.txt=" + std::string(300000, 'z')}));
          },
          [&] {
              return pipeline::encrypt_paths({dir / "contenu"}, mnt / "suivant.enc", kPassword, CHEAP_KDF).has_value();
          });
}

#else

TEST(PowerLoss, NeedsFuse) { GTEST_SKIP() << "built without libfuse3"; }

#endif

}  // namespace
