// In-memory container operations and their interplay with the file ones;
// what the engine leaves in the memory it frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#if defined(__linux__) || defined(_WIN32)
#include <malloc.h>
#endif

#include "format.h"
#include "container/sealed_stream.h"
#include "container/container_engine.h"
#include "fs/temporaries.h"
#include "format_test_util.h"

namespace {
// Size of the largest single request to operator new while g_track is set. It is atomic because
// engine threads allocate too.
std::atomic<bool> g_track{false};
std::atomic<std::size_t> g_largest{0};

// While scanning, every freed heap block is searched for this marker: a hit
// is plaintext released without being wiped.
constexpr char MARKER[] = "Corvane-plaintext-marker-0123456";  // 32 bytes
// Both flags are atomic because blocks are freed on the engine's worker threads as well as the
// test thread.
std::atomic<bool> g_scan{false};
std::atomic<int> g_unwiped{0};

void check_freed(void* p, std::size_t n) {
    // A block smaller than the 32-byte marker cannot hold it. A block counts once, however many
    // copies of the marker it contains.
    if (!g_scan || !p || n < 32) return;
    const char* bytes = static_cast<const char*>(p);
    if (std::search(bytes, bytes + n, MARKER, MARKER + 32) != bytes + n) ++g_unwiped;
}

// Returns the allocator's usable size, which can exceed the size requested. Elsewhere it returns
// 0, so check_freed skips unsized deletes there.
std::size_t usable_size(void* p) {
#ifdef __linux__
    return p ? malloc_usable_size(p) : 0;
#elif defined(_WIN32)
    return p ? _msize(p) : 0;
#else
    (void)p;
    return 0;
#endif
}
}  // namespace

// Records the largest single allocation while tracking is on. The
// replacement pair is malloc/free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (g_track) {
        std::size_t cur = g_largest.load();
        // compare_exchange_weak reloads cur when it fails, so the loop ends once the stored value
        // is at least n, even with concurrent writers.
        while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {}
    }
    // A request for 0 bytes asks malloc for 1 byte, so new always returns a non-null pointer or
    // throws.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    // Unsized delete scans the whole usable block, slack included.
    if (g_scan) check_freed(p, usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
    // check_freed tests g_scan itself, so a sized delete costs nothing when scanning is off.
    check_freed(p, n);
    std::free(p);
}

namespace {

using namespace format_test;

class Memory : public ScratchTest {};

TEST_F(Memory, OutputLengthIsExact) {
    const Bytes two = pseudo_random_bytes(2 * 1048576);
    auto c = format::encrypt_bytes(two, "pw", CHEAP);
    ASSERT_TRUE(c);
    // Two full chunks: 78 bytes of header and header tag + 2 × 16 chunk tags = 110 bytes of
    // overhead.
    EXPECT_EQ(c->size(), two.size() + 110);
    EXPECT_EQ(*format::decrypt_bytes(*c, "pw"), two);
}

TEST_F(Memory, BytesAndFilesAreTheSameFormat) {
    const Bytes pt = pseudo_random_bytes(1048576 + 9);
    auto c = format::encrypt_bytes(pt, "pw", CHEAP);
    ASSERT_TRUE(c);
    write_file(dir / "mem.enc", *c);
    ASSERT_TRUE(format::decrypt_file(dir / "mem.enc", dir / "out", "pw"));
    EXPECT_EQ(read_bytes(dir / "out"), pt);

    write_file(dir / "in", pt);
    ASSERT_TRUE(format::encrypt_file(dir / "in", dir / "file.enc", "pw", CHEAP));
    auto back = format::decrypt_bytes(read_bytes(dir / "file.enc"), "pw");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, pt);
}

TEST_F(Memory, ForgedHugeSizeReservesNoMoreThanTheInput) {
    format::Header h;
    h.params = CHEAP;
    // The header claims 2^40 bytes, but the input is only 100 bytes: 62 header bytes followed by
    // filler.
    h.plaintext_size = std::uint64_t{1} << 40;
    h.chunk_count = h.plaintext_size / format::CHUNK_SIZE;
    const auto hb = h.to_bytes();
    Bytes forged(hb.begin(), hb.end());
    forged.resize(100, 0xAA);

    g_largest = 0;
    g_track = true;
    auto r = format::decrypt_bytes(forged, "pw");
    g_track = false;
    ASSERT_FALSE(r);
    // Either the header tag fails against the filler or the chunks are missing. Which one is
    // reported depends on the engine's check order.
    EXPECT_TRUE(r.error().kind() == Kind::WrongPassword || r.error().kind() == Kind::Truncated);
    // Decryption must size its buffers from the real input, never from the claimed plaintext size.
    // A reservation of that size would exceed 64 KiB by far.
    EXPECT_LE(g_largest.load(), std::size_t{1} << 16);
}

#ifdef __linux__
Bytes marked(std::size_t n) {
    Bytes b(n);
    // The marker repeats from offset 0, so any freed block holding 63 or more contiguous plaintext
    // bytes contains a whole marker.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(MARKER[i % 32]);
    return b;
}

// Runs `op` with scanning on and returns how many freed blocks still held
// plaintext.
template <class Op>
int unwiped_during(Op op) {
    // The counter is reset before scanning starts, so the result counts only blocks freed while op
    // ran.
    g_unwiped = 0;
    g_scan = true;
    op();
    g_scan = false;
    return g_unwiped.load();
}

TEST_F(Memory, PlaintextBuffersAreWipedBeforeRelease) {
    const Bytes pt = marked(3 * 1048576 + 64);
    write_file(dir / "in", pt);
    ASSERT_TRUE(format::encrypt_file(dir / "in", dir / "c.enc", "pw", CHEAP));
    Bytes damaged = read_bytes(dir / "c.enc");
    // Flipping the last byte breaks the final chunk's tag, so earlier chunks decrypt before the
    // failure.
    damaged.back() ^= 1;
    write_file(dir / "bad.enc", damaged);
    const Bytes good = read_bytes(dir / "c.enc");

    struct Case {
        const char* what;
        std::function<void()> op;
    };
    const std::vector<Case> cases = {
        {"file encryption (source read buffers)",
         [&] { EXPECT_TRUE(format::encrypt_file(dir / "in", dir / "c2.enc", "pw", CHEAP)); }},
        {"file decryption (write buffers)",
         [&] { EXPECT_TRUE(format::decrypt_file(dir / "c.enc", dir / "out", "pw")); }},
        {"file decryption cancelled",
         [&] {
             EXPECT_FALSE(format::decrypt_file_with_progress(
                 dir / "c.enc", dir / "out2", "pw", [](format::ProgressUpdate u) { return u.chunk_index < 1; }));
         }},
        {"damaged container in memory", [&] { EXPECT_FALSE(format::decrypt_bytes(damaged, "pw")); }},
        {"in-memory encryption", [&] { EXPECT_TRUE(format::encrypt_bytes(pt, "pw", CHEAP)); }},
        {"sealed temporary stream",
         [&] {
             auto tmp = format::create_tmp_path(dir / "s");
             ASSERT_TRUE(tmp);
             std::optional<format::SealedStream> s;
             {
                 format::SealedStreamWriter w(tmp->file());
                 ASSERT_TRUE(w.write(pt));
                 ASSERT_TRUE(w.patch(5, std::span(pt).subspan(5, 40)));
                 auto f = w.finish();
                 ASSERT_TRUE(f);
                 s.emplace(std::move(*f));
             }
             format::SealedStreamReader r(tmp->file(), std::move(*s));
             std::vector<std::uint8_t> buf(100);
             ASSERT_TRUE(r.read(buf));
             // buf holds plaintext read back. Wiping it before it goes out of scope keeps the
             // test's own buffer out of the count.
             crypto::purge(buf);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unwiped_during(c.op), 0);
    }
    // The scan itself works: an unwiped buffer is seen.
    EXPECT_EQ(unwiped_during([&] { Bytes copy = pt; }), 1);
    (void)good;
}
#endif

TEST_F(Memory, CostOutsidePolicy) {
    // The KDF refuses this cost before deriving anything. The failure surfaces as a Crypto error
    // with the specific reason kept.
    auto r = format::encrypt_bytes(pseudo_random_bytes(10), "pw", {8192, 0, 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Crypto);
    EXPECT_EQ(r.error().crypto_error(), crypto::CryptoError::Argon2ParamsOutOfPolicy);
}

}  // namespace
