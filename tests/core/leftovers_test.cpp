// Temporary items of a killed run hold plaintext. The next operation that
// creates its temporaries in the same folder removes them, unless a live
// operation still holds them; walks never pack them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive_test_util.h"
#include "tmp_file.h"
#include "fs_util.h"
#include "pipeline.h"

namespace fs = std::filesystem;
using archive_test::temp_leftovers;
using archive_test::write_file;

namespace {

constexpr crypto::Argon2Params kFast{8192, 1, 1};
constexpr std::string_view kPassword = "restes d'une opération tuée";
const std::string MARKER = "MARQUEUR-RESTE-91c2";

// A child that makes one temporary file and one extraction folder in
// `folder` with the real classes, each holding the marker, then waits to be
// killed: SIGKILL leaves them behind as a crash would.
class Holder {
public:
    explicit Holder(const fs::path& folder) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            auto file = format::TmpPathGuard::create_in(folder, fs_util::TMP_FILE_PREFIX);
            auto dir = fs_util::TempDir::create(folder, fs_util::TMP_DIR_PREFIX);
            if (!file || !dir) ::_exit(2);
            const std::vector<std::uint8_t> bytes(MARKER.begin(), MARKER.end());
            if (!file->file().write_all(bytes)) ::_exit(3);
            write_file(dir->path() / "extrait.txt", MARKER);
            if (::write(fds[1], "k", 1) != 1) ::_exit(4);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char c = 0;
        ready_ = pid_ > 0 && ::read(fds[0], &c, 1) == 1;
        ::close(fds[0]);
    }
    ~Holder() { kill(); }

    bool ready() const { return ready_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::string everything_in(const fs::path& container, const fs::path& out) {
    auto r = pipeline::decrypt_to_dir(container, out, kPassword);
    if (!r) return "<" + r.error().message() + ">";
    std::string all;
    for (const auto& line : archive_test::tree_listing(out)) all += line + "\n";
    return all;
}

class Leftovers : public ::testing::Test {
protected:
    archive_test::ScratchDir dir;
};

TEST_F(Leftovers, LiveOnesStayLeftoversOfAKilledRunAreRemovedAndNeitherIsPacked) {
    const fs::path work = dir / "travail";
    fs::create_directories(work);
    write_file(work / "note.txt", "à chiffrer");
    Holder holder(work);
    ASSERT_TRUE(holder.ready());
    ASSERT_EQ(temp_leftovers(work).size(), 2u);

    // The whole folder is the input and the destination is inside it: its
    // temporaries are made (and the folder swept) before the walk.
    auto live = pipeline::encrypt_paths({work}, work / "a.enc", kPassword, kFast);
    ASSERT_TRUE(live.has_value()) << live.error().message();
    EXPECT_EQ(temp_leftovers(work).size(), 2u) << "a temporary of a running operation was removed";
    ASSERT_EQ(live->size(), 2u);
    for (const auto& w : *live) EXPECT_EQ(w.message, "élément temporaire de Corvane ignoré") << w.path;
    const std::string packed = everything_in(work / "a.enc", dir / "sortie1");
    EXPECT_EQ(packed.find(MARKER), std::string::npos) << packed;
    EXPECT_NE(packed.find("travail/note.txt=à chiffrer"), std::string::npos) << packed;

    holder.kill();
    ASSERT_EQ(temp_leftovers(work).size(), 2u);
    auto after = pipeline::encrypt_paths({work}, work / "b.enc", kPassword, kFast);
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_TRUE(temp_leftovers(work).empty()) << testing::PrintToString(temp_leftovers(work));
    EXPECT_TRUE(after->empty()) << "swept before the walk, so nothing to warn about";
    EXPECT_EQ(everything_in(work / "b.enc", dir / "sortie2").find(MARKER), std::string::npos);
}

// The folder a decryption extracts into is swept as well.
TEST_F(Leftovers, DecryptionSweepsWhereItExtracts) {
    write_file(dir / "doc.txt", "document");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "doc.txt"}, dir / "doc.enc", kPassword, kFast).has_value());
    const fs::path parent = dir / "parent";
    fs::create_directories(parent);
    {
        Holder holder(parent);
        ASSERT_TRUE(holder.ready());
    }  // killed
    ASSERT_EQ(temp_leftovers(parent).size(), 2u);
    auto r = pipeline::decrypt_to_dir(dir / "doc.enc", parent / "doc_dechiffre", kPassword);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(temp_leftovers(parent).empty()) << testing::PrintToString(temp_leftovers(parent));
    EXPECT_EQ(archive_test::read_file(parent / "doc_dechiffre" / "doc.txt"), "document");
}

// A sweep comes between a temporary's creation and its lock: the creator must
// notice and take another name, never keep working on a removed item.
TEST_F(Leftovers, ASweepRacingACreationNeverTakesALiveItem) {
    const fs::path folder = dir / "course";
    fs::create_directories(folder);
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0};
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop) fs_util::sweep_leftovers(folder);
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                if (t == 0) {
                    auto d = fs_util::TempDir::create(folder, fs_util::TMP_DIR_PREFIX);
                    if (!d) continue;
                    std::error_code ec;
                    if (!fs::is_directory(d->path(), ec)) ++lost;
                } else {
                    auto f = format::TmpPathGuard::create_in(folder, fs_util::TMP_FILE_PREFIX);
                    if (!f) continue;
                    if (!f->file().is_same_file_as(f->path())) ++lost;
                }
                ++made;
            }
        });
    }
    for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
    stop = true;
    for (std::size_t i = 0; i < 3; ++i) threads[i].join();
    EXPECT_EQ(made.load(), 1200);
    EXPECT_EQ(lost.load(), 0);
    EXPECT_TRUE(temp_leftovers(folder).empty());
}

}  // namespace
