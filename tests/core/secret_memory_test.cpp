// Secrets kept out of swap and dumps: bulk buffers left out of core dumps,
// small secrets in a locked arena that still works when locking is refused,
// keys that outgrow the arena, a guarded process that crashes without
// writing a core, and dumps of an encrypting process that hold its key in the
// arena only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif
#ifdef __linux__
#include <elf.h>
#endif

#include "child_process.h"
#include "archive/archive_seams.h"
#include "crypto/bulk_memory.h"
#include "crypto.h"
#include "format.h"
#include "pipeline.h"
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

#ifdef __linux__
namespace fs = std::filesystem;

constexpr std::string_view kDumpPassword = "un mot de passe pour le vidage 42";
// Four lanes, so that the derivation runs on threads of its own too.
constexpr crypto::Argon2Params kDumpCost{crypto::Argon2Params::MIN_MEMORY_KIB, 1, 4};

// The salt of a version 1 container, if `file` is one.
std::optional<crypto::Salt> salt_of(const fs::path& file) {
    const auto bytes = test_support::read_bytes(file);
    if (bytes.size() < format::HEADER_LEN) return std::nullopt;
    auto h =
        format::Header::from_bytes(std::span<const std::uint8_t, format::HEADER_LEN>(bytes.data(), format::HEADER_LEN));
    if (!h) return std::nullopt;
    return h->salt;
}

// The range of the mapping that holds the secret arena.
std::pair<std::uintptr_t, std::uintptr_t> arena_range() {
    std::uint8_t* probe = secret_memory::allocate(1);
    if (!probe) std::_Exit(6);
    const auto at = reinterpret_cast<std::uintptr_t>(probe);
    secret_memory::release(probe, 1);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream(line) >> std::hex >> from >> dash >> to;
        if (from <= at && at < to) return {from, to};
    }
    std::_Exit(7);
}

// Encrypts args[0] into args[1] and waits to be dumped, after writing its
// pid and the arena's range to args[2]. With args[3] "packing" it waits
// while the archive is written, once the sealing key derived meanwhile is in
// the arena, and goes on when args[2] is removed; else once the encryption
// is over, with that container's key derived once more into the arena as the
// control.
const child_process::Job ENCRYPT_AND_WAIT("encrypt-and-wait", [](const std::vector<fs::path>& args,
                                                                 const std::function<void()>& ready) {
    process_guard::arm();  // as the tool and the window are
    const auto [from, to] = arena_range();
    auto report = [&] {
        std::ofstream(args[2]) << ::getpid() << ' ' << from << ' ' << to << '\n';
        ready();
    };
    bool waited = false;
    archive::seams::Scoped packing(archive::seams::after_file_open, [&](const fs::path&) {
        if (args[3] != "packing" || waited) return;
        waited = true;
        const auto* arena = reinterpret_cast<const std::uint8_t*>(from);
        while (std::all_of(arena, arena + (to - from), [](std::uint8_t b) { return b == 0; }))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        report();
        while (fs::exists(args[2])) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    if (!pipeline::encrypt_paths({args[0]}, args[1], kDumpPassword, kDumpCost)) std::_Exit(3);
    if (waited) return;
    const auto salt = salt_of(args[1]);
    if (!salt) std::_Exit(4);
    auto control = crypto::derive_key(kDumpPassword, *salt, kDumpCost);
    if (!control) std::_Exit(5);
    report();
    for (;;) ::pause();
});

bool has_ptrace_capability() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> 19) & 1;  // CAP_SYS_PTRACE
    return false;
}

int run_quiet(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) std::_Exit(126);
        ::execvp(argv[0], argv.data());
        std::_Exit(127);
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Hit {
    std::uint64_t address;
    std::string what;
};

// Where the key, or either of its 16-byte halves (a vector register saved
// by an xsave keeps the halves of a 256-bit register apart), lies in the
// memory of an ELF core.
std::vector<Hit> find_key(const fs::path& core, crypto::KeyView key) {
    std::ifstream in(core, std::ios::binary);
    Elf64_Ehdr eh{};
    in.read(reinterpret_cast<char*>(&eh), sizeof eh);
    if (!in || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_type != ET_CORE)
        throw std::runtime_error("no core");
    std::vector<Elf64_Phdr> segments(eh.e_phnum);
    in.seekg(static_cast<std::streamoff>(eh.e_phoff));
    in.read(reinterpret_cast<char*>(segments.data()),
            static_cast<std::streamsize>(segments.size() * sizeof(Elf64_Phdr)));
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> needles = {
        {"the key", {key.begin(), key.end()}},
        {"its first half", {key.begin(), key.begin() + 16}},
        {"its second half", {key.begin() + 16, key.end()}},
    };
    std::vector<Hit> hits;
    std::vector<char> bytes;
    for (const auto& seg : segments) {
        if (seg.p_type != PT_LOAD || seg.p_filesz == 0) continue;
        bytes.resize(seg.p_filesz);
        in.seekg(static_cast<std::streamoff>(seg.p_offset));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!in) throw std::runtime_error("short core");
        for (const auto& [what, needle] : needles) {
            for (auto it = bytes.begin();; ++it) {
                it = std::search(it, bytes.end(), needle.begin(), needle.end(),
                                 [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
                if (it == bytes.end()) break;
                hits.push_back({seg.p_vaddr + static_cast<std::uint64_t>(it - bytes.begin()), what});
            }
        }
    }
    return hits;
}
#endif

// After an encryption the derived key is in the locked arena only: no copy
// on a thread's stack (registers that a lazily bound call saved there after
// the derivation, say) or in the heap. A dump with gdb, which also writes
// the mappings left out of core dumps, of a child that encrypted and then
// holds the same key in the arena, where the search must find it.
TEST(SecretMemory, DumpsWhilePackingAndAfterAnEncryptionHoldTheKeyInTheArenaOnly) {
#ifndef __linux__
    GTEST_SKIP() << "dumps are read as ELF cores";
#else
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized process's shadow memory, which the dump would include, spans terabytes";
#endif
    if (!has_ptrace_capability()) GTEST_SKIP() << "dumping a process that is not dumpable needs CAP_SYS_PTRACE";
    if (run_quiet({"gdb", "--version"}) != 0) GTEST_SKIP() << "gdb is not installed";
    test_support::ScratchDir dir;
    test_support::write_file(dir / "bruit.bin", test_support::pseudo_random_bytes(1 << 20));
    for (const std::string moment : {"packing", "after"}) {
        SCOPED_TRACE(moment);
        const fs::path out = dir / moment;
        fs::create_directory(out);
        const fs::path where = dir / "where", core = dir / "core";
        child_process::Child child(ENCRYPT_AND_WAIT, {dir / "bruit.bin", out / "a.enc", where, moment});
        ASSERT_TRUE(child.wait_ready(60'000)) << "the child did not get to the dump";
        long pid = 0;
        std::uint64_t arena_from = 0, arena_to = 0;
        std::ifstream(where) >> pid >> arena_from >> arena_to;
        ASSERT_GT(pid, 0);
        const int gdb = run_quiet({"gdb", "-nx", "-batch", "-p", std::to_string(pid), "-ex",
                                   "set dump-excluded-mappings on", "-ex", "gcore " + core.string()});
        if (gdb != 0 || !fs::exists(core)) GTEST_SKIP() << "gdb could not dump the child (ptrace refused?)";
        if (moment == "packing") {
            fs::remove(where);  // the child finishes the container, whose key it held
            ASSERT_EQ(child.wait(), 0);
        } else {
            child.kill_and_wait();
        }
        const auto salt = salt_of(out / "a.enc");
        ASSERT_TRUE(salt.has_value());
        const auto key = crypto::derive_key(kDumpPassword, *salt, kDumpCost);
        ASSERT_TRUE(key.has_value());
        int inside = 0;
        for (const Hit& h : find_key(core, key->bytes())) {
            if (h.address >= arena_from && h.address < arena_to) {
                inside += h.what == "the key";
                continue;
            }
            ADD_FAILURE() << h.what << " at 0x" << std::hex << h.address << ", outside the arena";
        }
        EXPECT_GE(inside, 1) << "the key was not found in the arena";
        fs::remove(core);
    }
#endif
}

// The command-line tool takes its password out of its environment before any
// work: /proc/PID/environ, which reads the environment block itself, no
// longer holds it while the tool encrypts.
TEST(SecretMemory, TheToolTakesItsPasswordOutOfItsEnvironment) {
#ifndef __linux__
    GTEST_SKIP() << "the environment block is read through /proc";
#else
    test_support::ScratchDir dir;
    // Long enough to pack that the tool is caught at work.
    test_support::write_file(dir / "gros.bin", test_support::pseudo_random_bytes(64 << 20));
    const std::string password = "le mot de passe de l'outil 42";
    std::string variable = "CORVANE_PASSWORD=" + password;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stderr)) std::_Exit(126);
        char* env[] = {variable.data(), nullptr};
        const std::string out = (dir / "a.enc").string(), in = (dir / "gros.bin").string();
        ::execle(CORVANE_CONTAINER_TOOL, CORVANE_CONTAINER_TOOL, "encrypt", out.c_str(), in.c_str(), nullptr, env);
        std::_Exit(127);
    }
    ASSERT_GT(pid, 0);
    // Once the engine has started a thread, main is past the password.
    const fs::path task = "/proc/" + std::to_string(pid) + "/task";
    std::string block;
    bool working = false;
    for (int i = 0; i < 20'000 && !working; ++i) {
        std::error_code ec;
        working = std::distance(fs::directory_iterator(task, ec), fs::directory_iterator()) > 1;
        if (working) block = test_support::read_file("/proc/" + std::to_string(pid) + "/environ");
        if (!working) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(working) << "the tool ended before it was seen at work";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(block.find(password), std::string::npos);
    EXPECT_EQ(block.find("CORVANE_PASSWORD=" + std::string(password.size(), '\0')), 0u) << "zeroed in place";
#endif
}

}  // namespace
