// In-memory container operations and their interplay with the file ones.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "format.h"
#include "format_test_util.h"

namespace {
std::atomic<bool> g_track{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

// Records the largest single allocation while tracking is on. The
// replacement pair is malloc/free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (g_track) {
        std::size_t cur = g_largest.load();
        while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
        }
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace format_test;

class Memory : public TempDir {};

TEST_F(Memory, OutputLengthIsExact) {
    const Bytes two = pattern(2 * 1048576);
    auto c = format::encrypt_bytes(two, "pw", CHEAP);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), two.size() + 110);
    EXPECT_EQ(*format::decrypt_bytes(*c, "pw"), two);
}

TEST_F(Memory, BytesAndFilesAreTheSameFormat) {
    const Bytes pt = pattern(1048576 + 9);
    auto c = format::encrypt_bytes(pt, "pw", CHEAP);
    ASSERT_TRUE(c);
    write_file(dir / "mem.enc", *c);
    ASSERT_TRUE(format::decrypt_file(dir / "mem.enc", dir / "out", "pw"));
    EXPECT_EQ(read_file(dir / "out"), pt);

    write_file(dir / "in", pt);
    ASSERT_TRUE(format::encrypt_file(dir / "in", dir / "file.enc", "pw", CHEAP));
    auto back = format::decrypt_bytes(read_file(dir / "file.enc"), "pw");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, pt);
}

TEST_F(Memory, ForgedHugeSizeReservesNoMoreThanTheInput) {
    format::Header h;
    h.params = CHEAP;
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
    EXPECT_TRUE(r.error().kind() == Kind::WrongPassword || r.error().kind() == Kind::Truncated);
    EXPECT_LE(g_largest.load(), std::size_t{1} << 16);
}

TEST_F(Memory, CostOutsidePolicy) {
    auto r = format::encrypt_bytes(pattern(10), "pw", {8192, 0, 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Crypto);
    EXPECT_EQ(r.error().crypto_error(), crypto::CryptoError::Argon2ParamsOutOfPolicy);
}

}  // namespace
