// Secrets kept out of swap and dumps: bulk buffers left out of core dumps,
// small secrets in a locked arena that still works when locking is refused,
// keys that outgrow the arena, and a guarded process that crashes without
// writing a core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "crypto/bulk_memory.h"
#include "crypto.h"
#include "process_guard.h"
#include "crypto/secret_arena.h"
#include "secret_memory.h"
#include "test_files.h"

namespace {

bool all_zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

#ifdef __linux__
// The VmFlags of the mapping of /proc/self/smaps that holds `address`.
std::string vm_flags_of(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(' ') > line.find('-')) {
            inside = from <= at && at < to;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
    }
    return {};
}

bool has_flag(const std::string& flags, const char* flag) {
    return flags.find(std::string(" ") + flag + " ") != std::string::npos;
}
#endif

TEST(SecretMemory, BulkBuffersAreLeftOutOfCoreDumps) {
#ifndef __linux__
    GTEST_SKIP() << "VmFlags are Linux's";
#else
    for (std::size_t size : {std::size_t{4096}, std::size_t{1} << 20, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        bulk_memory::Buffer b(size);
        b.span()[0] = 1;  // a mapping only shows once touched on some kernels
        const std::string flags = vm_flags_of(b.data());
        ASSERT_FALSE(flags.empty());
        EXPECT_TRUE(has_flag(flags, "dd")) << flags;
    }
#endif
}

TEST(SecretMemory, KeysAndTextsAreLockedAndLeftOutOfDumps) {
#ifndef __linux__
    GTEST_SKIP() << "VmFlags are Linux's";
#else
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (std::size_t{64} << 10))
        GTEST_SKIP() << "locked-memory limit below the arena";
    const auto key = crypto::RawKey::generate_random();
    const std::string flags = vm_flags_of(key.bytes().data());
    EXPECT_TRUE(secret_memory::locked());
    EXPECT_TRUE(has_flag(flags, "dd")) << flags;
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer makes mlock a no-op
    EXPECT_TRUE(has_flag(flags, "lo")) << flags;
#endif
#endif
}

// A refused lock (the limit reached, a system without mlock) leaves a
// working arena: zeroed room handed out, wiped when given back, first fit.
TEST(SecretMemory, ArenaWorksWhenLockingIsRefused) {
    constexpr std::size_t SIZE = 4096;
    secret_memory::Arena arena(SIZE, [](std::uint8_t*, std::size_t) { return false; });
    EXPECT_FALSE(arena.locked());

    std::uint8_t* a = arena.allocate(5);
    std::uint8_t* b = arena.allocate(40);  // two units
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(all_zero(b, 40));
    std::memset(a, 0xAA, 5);
    std::memset(b, 0xBB, 40);
    EXPECT_TRUE(arena.release(a, 5));
    EXPECT_TRUE(all_zero(a, secret_memory::Arena::UNIT));
    EXPECT_EQ(arena.allocate(32), a) << "the freed unit is used again";
    EXPECT_EQ(arena.allocate(33), b + 2 * secret_memory::Arena::UNIT) << "two units fit only after b";

    std::uint8_t outside = 0;
    EXPECT_FALSE(arena.release(&outside, 1));
    EXPECT_EQ(arena.allocate(SIZE), nullptr) << "no room left for the whole arena";
    EXPECT_EQ(arena.allocate(0), nullptr);
}

// Keys outgrow a full arena into their own bytes and keep every promise:
// the same bytes, wiped at the source when moved, equal after a move.
TEST(SecretMemory, KeysWorkWithTheArenaFull) {
    std::vector<std::uint8_t*> taken;
    while (std::uint8_t* p = secret_memory::allocate(secret_memory::Arena::UNIT)) taken.push_back(p);
    const auto bytes = test_support::pseudo_random_bytes(crypto::KEY_LEN, 7);
    const std::span<const std::uint8_t, crypto::KEY_LEN> key_bytes(bytes.data(), crypto::KEY_LEN);
    {
        // Released, the key's own storage reads as zeros.
        alignas(crypto::DerivedKey) unsigned char storage[sizeof(crypto::DerivedKey)];
        auto* k = new (storage) crypto::DerivedKey(key_bytes);
        const std::uint8_t* held = k->bytes().data();
        ASSERT_TRUE(held >= storage && held + crypto::KEY_LEN <= storage + sizeof storage) << "in the key itself";
        EXPECT_FALSE(all_zero(held, crypto::KEY_LEN));
        k->~DerivedKey();
        EXPECT_TRUE(all_zero(held, crypto::KEY_LEN));
    }
    {
        crypto::RawKey a(key_bytes);
        crypto::RawKey b(std::move(a));
        EXPECT_TRUE(all_zero(a.bytes().data(), crypto::KEY_LEN));
        crypto::DerivedKey d = std::move(b).into_derived_key();
        EXPECT_TRUE(all_zero(b.bytes().data(), crypto::KEY_LEN));
        EXPECT_EQ(std::memcmp(d.bytes().data(), bytes.data(), crypto::KEY_LEN), 0);
    }
    for (auto* p : taken) EXPECT_TRUE(secret_memory::release(p, secret_memory::Arena::UNIT));
}

#ifndef _WIN32
// The status of a child that raises SIGSEGV with core dumps allowed, in an
// empty folder of its own; whether it leaves a core file there.
struct Crash {
    int status = 0;
    bool core_file = false;
};

Crash crash_in(const std::filesystem::path& folder, bool armed) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        rlimit allowed{};
        ::getrlimit(RLIMIT_CORE, &allowed);
        allowed.rlim_cur = allowed.rlim_max;
        ::setrlimit(RLIMIT_CORE, &allowed);
        if (::chdir(folder.c_str()) != 0) std::_Exit(2);
        if (armed) process_guard::arm();
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
        std::_Exit(3);
    }
    Crash c;
    ::waitpid(pid, &c.status, 0);
    for (const auto& e : std::filesystem::directory_iterator(folder))
        c.core_file = c.core_file || e.path().filename().string().rfind("core", 0) == 0;
    return c;
}
#endif

TEST(ProcessGuard, CrashWritesNoCore) {
#ifdef _WIN32
    GTEST_SKIP() << "no fork";
#else
    std::string pattern;
    std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
    if (pattern.rfind('|', 0) == 0) GTEST_SKIP() << "core dumps go to a handler: " << pattern;
    if (pattern.find('/') != std::string::npos) GTEST_SKIP() << "core dumps go to another folder: " << pattern;
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    if (limit.rlim_max == 0) GTEST_SKIP() << "core dumps cannot be allowed here (hard limit 0)";

    // Unguarded, the same crash does dump here; else the check says nothing.
    test_support::ScratchDir control;
    const Crash bare = crash_in(control.path(), false);
    ASSERT_TRUE(WIFSIGNALED(bare.status));
    if (!WCOREDUMP(bare.status) || !bare.core_file) GTEST_SKIP() << "this system writes no core here";

    test_support::ScratchDir guarded;
    const Crash armed = crash_in(guarded.path(), true);
    ASSERT_TRUE(WIFSIGNALED(armed.status));
    EXPECT_EQ(WTERMSIG(armed.status), SIGSEGV);
    EXPECT_FALSE(WCOREDUMP(armed.status));
    EXPECT_FALSE(armed.core_file);
#endif
}

}  // namespace
