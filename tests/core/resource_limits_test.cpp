// Both roads run by an ordinary user under a limit on her threads and on the
// address space, through the command-line tool as a new user would: never a
// signal, a clear failure where a restore cannot get the threads it needs,
// and success from 4 threads and 512 MiB on. The user is a uid of this test
// process's own, so that no other process counts against her thread limit.
#ifdef _WIN32
#include "platform_skip.h"

TEST(ResourceLimits, NeedsAnotherUser) { SKIP_ON_WINDOWS("the other user is switched to with setpriv"); }
#else
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

constexpr const char* kPassword = "un mot de passe très solide 42";

struct Outcome {
    bool signalled = false;
    int status = -1;  // the exit status when not signalled
    int signal = 0;
};

class ResourceLimits : public ::testing::Test {
protected:
    test_support::ScratchDir dir;
    const uid_t uid = 2'000'000'000u + static_cast<uid_t>(::getpid() % 1'000'000);

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "il faut être root pour agir en tant qu'un autre utilisateur";
        ::setenv("CORVANE_PASSWORD", kPassword, 1);
        if (auto o = run({}, {"/bin/true"}); o.signalled || o.status != 0)
            GTEST_SKIP() << "impossible d'agir en tant qu'un autre utilisateur (setpriv, prlimit)";
        fs::create_directories(dir / "in" / "docs");
        write_file(dir / "in" / "gros.bin", test_support::pseudo_random_bytes(5'000'000));
        for (int i = 0; i < 20; ++i)
            write_file(dir / "in" / "docs" / (std::to_string(i) + ".txt"), "texte " + std::to_string(i));
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) own(e.path());
        own(dir.path());
    }

    void own(const fs::path& p) const { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

    // `command` as the user, under prlimit with `limits`, in the scratch folder.
    Outcome run(const std::vector<std::string>& limits, const std::vector<std::string>& command) const {
        std::vector<std::string> args = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                         "--clear-groups", "prlimit"};
        args.insert(args.end(), limits.begin(), limits.end());
        args.insert(args.end(), command.begin(), command.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir.path().c_str()) != 0) std::_Exit(126);
            if (std::FILE* null = std::freopen("/dev/null", "w", stderr); !null) std::_Exit(126);
            ::execvp("setpriv", argv.data());
            std::_Exit(127);
        }
        Outcome o;
        int st = 0;
        if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return o;
        o.signalled = WIFSIGNALED(st);
        o.signal = o.signalled ? WTERMSIG(st) : 0;
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return o;
    }

    Outcome tool(const std::vector<std::string>& limits, const std::vector<std::string>& args) const {
        std::vector<std::string> command = {CORVANE_CONTAINER_TOOL};
        command.insert(command.end(), args.begin(), args.end());
        return run(limits, command);
    }

    void expect_nothing_left() const {
        EXPECT_EQ(test_support::temp_leftovers(dir.path()), std::vector<std::string>{});
    }
};

TEST_F(ResourceLimits, BothRoadsNeverEndBySignalAndSucceedFromFourThreadsAnd512MiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized tool reserves far more address space and threads than these limits leave";
#endif
    const auto input = test_support::tree_listing(dir / "in");
    ASSERT_EQ(tool({}, {"encrypt", "ref.enc", "in"}).status, 0);
    const std::string mib512 = "--as=" + std::to_string(512u << 20);
    const std::vector<std::vector<std::string>> limits = {
        {"--nproc=1"}, {"--nproc=3"}, {"--nproc=4"}, {"--nproc=7"}, {"--nproc=16"}, {mib512}, {"--nproc=4", mib512},
    };
    for (const auto& limit : limits) {
        std::string label;
        for (const auto& l : limit) label += l + " ";
        SCOPED_TRACE(label);
        // Four threads: the caller, the extractor, a worker and a flusher.
        const bool enough = limit.back() == mib512 || std::stoi(limit[0].substr(8)) >= 4;
        const Outcome enc = tool(limit, {"encrypt", "out.enc", "in"});
        EXPECT_FALSE(enc.signalled) << "signal " << enc.signal;
        if (enough) {
            EXPECT_EQ(enc.status, 0);
        }
        // The container just made, restored under the same limit.
        const Outcome dec = tool(limit, {"decrypt", enc.status == 0 ? "out.enc" : "ref.enc", "out"});
        EXPECT_FALSE(dec.signalled) << "signal " << dec.signal;
        if (enough) {
            EXPECT_EQ(dec.status, 0);
        }
        if (dec.status == 0) {
            EXPECT_EQ(test_support::tree_listing(dir / "out" / "in"), input);
        } else {
            EXPECT_FALSE(fs::exists(dir / "out"));
        }
        fs::remove_all(dir / "out");
        fs::remove(dir / "out.enc");
        expect_nothing_left();
    }
}

}  // namespace
#endif
