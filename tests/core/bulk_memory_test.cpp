// Page-backed buffers: zero-filled, every byte usable at sizes around the
// huge-page boundary (where the mapping is trimmed), ownership moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "crypto/bulk_memory.h"

namespace {

TEST(BulkMemory, EveryByteIsZeroAndWritable) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    // Sizes sit one below, at and one above 2 MiB, plus one that is not a multiple of 4096.
    for (std::size_t size : {std::size_t{1}, std::size_t{4096}, 2 * MiB - 1, 2 * MiB, 2 * MiB + 1, 5 * MiB + 12345}) {
        SCOPED_TRACE(size);
        bulk_memory::Buffer b(size);
        auto s = b.span();
        ASSERT_EQ(s.size(), size);
        EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](auto x) { return x == 0; }));
        // The byte pattern wraps modulo 256 (i = 37 stores 260 mod 256 = 4); reading back only
        // after every byte is written shows each byte keeps its own value.
        for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(s[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
    }
}

TEST(BulkMemory, EmptyAndMovedBuffersOwnNothing) {
    EXPECT_EQ(bulk_memory::allocate(0), nullptr);
    bulk_memory::Buffer empty(0);
    EXPECT_TRUE(empty.span().empty());

    bulk_memory::Buffer a(3 << 20);
    a.span()[0] = 42;
    bulk_memory::Buffer b(std::move(a));
    // A moved-from buffer is left owning nothing, so its span is empty.
    EXPECT_TRUE(a.span().empty());
    EXPECT_EQ(b.span()[0], 42);
    bulk_memory::Buffer c(4096);
    // Move assignment gives up c's 4096 bytes and takes b's 3 << 20 = 3145728 bytes.
    c = std::move(b);
    EXPECT_TRUE(b.span().empty());
    EXPECT_EQ(c.size(), std::size_t{3} << 20);
    EXPECT_EQ(c.span()[0], 42);
}

}  // namespace
