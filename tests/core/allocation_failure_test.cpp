// A failed allocation anywhere in an operation, on the caller's thread or on
// one of the engine's workers, must end it with an error value and leave no
// temporary behind. This executable replaces the global operator new to make
// one chosen allocation fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>

#include "archive_test_util.h"
#include "pipeline.h"

namespace {

// Only allocations of at least this size can be made to fail: the working
// buffers of the engine, not the small bookkeeping of the test or of an
// error value being built.
constexpr std::size_t kLargeAllocation = 16 * 1024;

struct Hook {
    std::atomic<bool> armed{false};
    std::atomic<bool> workers_only{false};  // never fail on the test's own thread
    std::atomic<long> countdown{0};         // the allocation that brings it to 0 fails
    std::atomic<long> counted{0};           // large allocations seen while armed
    std::atomic<long> failed{0};
    std::thread::id test_thread;
};
Hook hook;

bool should_fail(std::size_t n) {
    if (n < kLargeAllocation || !hook.armed.load(std::memory_order_acquire)) return false;
    if (hook.workers_only.load() && std::this_thread::get_id() == hook.test_thread) return false;
    hook.counted.fetch_add(1);
    if (hook.countdown.fetch_sub(1) != 1) return false;
    hook.failed.fetch_add(1);
    return true;
}

void* allocate(std::size_t n, std::size_t align) {
    if (should_fail(n)) return nullptr;
    if (n == 0) n = 1;
    if (align <= alignof(std::max_align_t)) return std::malloc(n);
#ifdef _WIN32
    return _aligned_malloc(n, align);
#else
    return std::aligned_alloc(align, (n + align - 1) / align * align);
#endif
}

// Windows' aligned blocks have a release call of their own.
void free_aligned(void* p) {
#ifdef _WIN32
    _aligned_free(p);
#else
    std::free(p);
#endif
}

void* allocate_or_throw(std::size_t n, std::size_t align = alignof(std::max_align_t)) {
    void* p = allocate(n, align);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, alignof(std::max_align_t)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free_aligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free_aligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free_aligned(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

using test_support::CHEAP_KDF;
constexpr std::string_view kPassword = "mot de passe solide 42";

// Arms the hook for one operation: the `nth` large allocation fails (0: none,
// only counting), on the workers alone when `workers_only`.
class Injection {
public:
    Injection(long nth, bool workers_only) {
        hook.test_thread = std::this_thread::get_id();
        hook.workers_only = workers_only;
        hook.countdown = nth > 0 ? nth : -1;
        hook.counted = 0;
        hook.failed = 0;
        hook.armed = true;
    }
    ~Injection() { hook.armed = false; }
    Injection(const Injection&) = delete;
    Injection& operator=(const Injection&) = delete;
};

using Result = std::expected<std::vector<archive::ArchiveWarning>, pipeline::PipelineError>;

bool is_out_of_memory(const Result& r) {
    if (r) return false;
    const io::IoError* io = r.error().io_source();
    return io != nullptr && io->kind == io::IoErrorKind::OutOfMemory &&
           r.error().message().find("mémoire insuffisante") != std::string::npos;
}

class AllocationFailure : public ::testing::Test {
protected:
    test_support::ScratchDir dir;
    fs::path inputs = dir / "in";
    fs::path out = dir / "out";

    void SetUp() override {
        fs::create_directories(inputs / "docs" / "sub");
        fs::create_directories(out);
        // A compressible file, one of several blocks that does not compress,
        // an empty one and a nested one: every kind of worker task.
        write_file(inputs / "docs" / "texte.txt", std::string(300'000, 'a') + "fin");
        write_file(inputs / "docs" / "sub" / "bruit.bin", test_support::pseudo_random_bytes(2'500'000));
        write_file(inputs / "docs" / "vide", std::string_view{});
        write_file(inputs / "seul.txt", std::string(70'000, 'z'));
    }

    Result encrypt(const fs::path& container) {
        return pipeline::encrypt_paths({inputs / "docs", inputs / "seul.txt"}, container, kPassword, CHEAP_KDF);
    }

    void expect_clean_failure(const Result& r, const fs::path& destination) {
        EXPECT_TRUE(is_out_of_memory(r)) << (r ? std::string("succès") : r.error().message());
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_TRUE(test_support::temp_leftovers(out).empty());
        EXPECT_TRUE(test_support::temp_leftovers(dir.path()).empty());
    }

    void expect_restored(const fs::path& destination) {
        EXPECT_EQ(test_support::tree_listing(destination / "docs"), test_support::tree_listing(inputs / "docs"));
        EXPECT_EQ(test_support::read_file(destination / "seul.txt"), std::string(70'000, 'z'));
    }
};

// Today's failure: a compression or inflate task that cannot allocate
// throws on a worker thread, which ends the whole process.
TEST_F(AllocationFailure, OnAWorkerThreadIsAnErrorValue) {
    const fs::path container = out / "a.enc";
    {
        Injection inject(1, true);
        auto r = encrypt(container);
        EXPECT_EQ(hook.failed.load(), 1);
        expect_clean_failure(r, container);
    }
    ASSERT_TRUE(encrypt(container).has_value());
    const fs::path restored = out / "restauré";
    {
        Injection inject(1, true);
        auto r = pipeline::decrypt_to_dir(container, restored, kPassword);
        EXPECT_EQ(hook.failed.load(), 1);
        expect_clean_failure(r, restored);
    }
}

// Every large allocation of an encryption and of a decryption in turn: each
// one either is not reached (the workers' order varies) or ends the
// operation with the memory error, with nothing placed and nothing left.
TEST_F(AllocationFailure, AtAnyPointOfAnOperationLeavesNothing) {
    const fs::path container = out / "a.enc";
    long encrypt_allocations = 0;
    {
        Injection count(0, false);
        ASSERT_TRUE(encrypt(container).has_value());
        encrypt_allocations = hook.counted.load();
    }
    long decrypt_allocations = 0;
    {
        Injection count(0, false);
        ASSERT_TRUE(pipeline::decrypt_to_dir(container, out / "essai", kPassword).has_value());
        decrypt_allocations = hook.counted.load();
    }
    fs::remove_all(out / "essai");
    ASSERT_GT(encrypt_allocations, 0);
    ASSERT_GT(decrypt_allocations, 0);

    for (long nth = 1; nth <= encrypt_allocations; ++nth) {
        SCOPED_TRACE("encryption, allocation " + std::to_string(nth));
        const fs::path target = out / "b.enc";
        Result r;
        {
            Injection inject(nth, false);
            r = encrypt(target);
        }
        if (r) {
            fs::remove(target);
        } else {
            expect_clean_failure(r, target);
        }
    }
    for (long nth = 1; nth <= decrypt_allocations; ++nth) {
        SCOPED_TRACE("decryption, allocation " + std::to_string(nth));
        const fs::path target = out / "restauré";
        Result r;
        {
            Injection inject(nth, false);
            r = pipeline::decrypt_to_dir(container, target, kPassword);
        }
        if (r) {
            expect_restored(target);
            fs::remove_all(target);
        } else {
            expect_clean_failure(r, target);
        }
    }
}

}  // namespace
