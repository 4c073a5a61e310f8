#include "compress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_test_util.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes deflate_ok(const Bytes& in) {
    auto r = compress::compress_bytes(in);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Bytes{};
}

TEST(Compress, RoundTripsAcrossSizesAndShapes) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"short text", bytes_of("Bonjour, Corvane !")},
        {"random 1 MiB + 3", archive_test::pseudo_random_bytes((1 << 20) + 3)},
        {"zeros 5 MiB", Bytes(5 << 20, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes packed = deflate_ok(c.data);
        EXPECT_FALSE(packed.empty());  // even empty input is a real (short) stream
        auto back = compress::decompress_bytes(packed);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, c.data);
    }
    // Highly repetitive data really is compressed.
    EXPECT_LT(deflate_ok(Bytes(5 << 20, 0)).size(), 50'000u);
}

TEST(Compress, CapAcceptsExactFitAndRefusesOneMore) {
    const Bytes data(200'000, 'x');
    const Bytes packed = deflate_ok(data);
    EXPECT_TRUE(compress::decompress_bytes_capped(packed, data.size()).has_value());
    auto over = compress::decompress_bytes_capped(packed, data.size() - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind(), compress::DecompressError::Kind::LimitExceeded);
    EXPECT_EQ(over.error().message(),
              "sortie décompressée dépasse la limite autorisée (décompression bombe suspectée)");

    // Cap 0: only an empty stream gets through.
    EXPECT_TRUE(compress::decompress_bytes_capped(deflate_ok({}), 0).has_value());
    auto one = compress::decompress_bytes_capped(deflate_ok(bytes_of("a")), 0);
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().kind(), compress::DecompressError::Kind::LimitExceeded);
}

TEST(Compress, BytesAfterTheEndMarkerAreIgnored) {
    Bytes packed = deflate_ok(bytes_of("payload"));
    packed.insert(packed.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    auto back = compress::decompress_bytes(packed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes_of("payload"));
}

TEST(Compress, DamagedStreamsAreErrorsNotCrashes) {
    const Bytes packed = deflate_ok(archive_test::pseudo_random_bytes(100'000));
    struct Case {
        const char* name;
        Bytes data;
        compress::DecompressError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"reserved block type", {0xFF, 0xFF, 0xFF, 0xFF}, compress::DecompressError::Kind::Malformed},
        {"no input at all", {}, compress::DecompressError::Kind::Truncated},
        {"cut before the final block", Bytes(packed.begin(), packed.begin() + packed.size() / 2),
         compress::DecompressError::Kind::Truncated},
        {"last byte missing", Bytes(packed.begin(), packed.end() - 1), compress::DecompressError::Kind::Truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = compress::decompress_bytes(c.data);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug_name();
    }
}

// Blocks compressed apart (sync flush, primed with the previous 32 KiB) join
// into one stream: the seam block-parallel compression relies on.
TEST(Compress, SyncFlushedBlocksConcatenateIntoOneStream) {
    const Bytes data = [] {
        Bytes d;
        for (int i = 0; i < 300'000; ++i) d.push_back(static_cast<std::uint8_t>("abcdefgh"[i % 8] + (i / 5000) % 3));
        return d;
    }();
    const std::size_t block = 100'000;
    Bytes joined;
    Bytes out(1 << 20);
    for (std::size_t start = 0; start < data.size(); start += block) {
        auto d = compress::Deflater::create();
        ASSERT_TRUE(d.has_value());
        if (start > 0) {
            ASSERT_TRUE(d->set_dictionary(std::span(data).subspan(start - 32768, 32768)).has_value());
        }
        const bool last = start + block >= data.size();
        auto st = d->run(std::span(data).subspan(start, std::min(block, data.size() - start)), out,
                         last ? compress::Deflater::Flush::Finish : compress::Deflater::Flush::Sync);
        ASSERT_TRUE(st.has_value());
        joined.insert(joined.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(st->produced));
    }
    auto back = compress::decompress_bytes(joined);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, data);
}

// Blocks judged incompressible are stored instead of searched: the judgement
// must never pass over data that level 6 would shrink noticeably.
TEST(Compress, OnlyBlocksLevelSixCannotShrinkAreJudgedIncompressible) {
    const Bytes noise = archive_test::pseudo_random_bytes(1 << 20, 3);
    Bytes repeated;  // even bytes, but a 20 KiB pattern repeated within the window
    const Bytes unit = archive_test::pseudo_random_bytes(20'000, 4);
    while (repeated.size() < (1 << 20)) repeated.insert(repeated.end(), unit.begin(), unit.end());
    Bytes hex;  // random, but only 16 byte values: Huffman codes shrink it
    for (std::uint8_t b : noise) hex.push_back(static_cast<std::uint8_t>("0123456789abcdef"[b & 15]));
    Bytes text;
    for (int i = 0; text.size() < (1 << 20); ++i) {
        const std::string line = "ligne " + std::to_string(i * 7 % 1000) + " : texte ordinaire\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    Bytes mostly_noise = noise;  // a compressible stretch inside noise
    std::fill(mostly_noise.begin() + 400'000, mostly_noise.begin() + 420'000, 0x41);
    struct Case {
        const char* name;
        Bytes data;
        bool incompressible;
    };
    const std::vector<Case> cases = {
        {"noise", noise, true},
        {"short noise", Bytes(noise.begin(), noise.begin() + 1000), false},
        {"repeated noise", repeated, false},
        {"hex digits", hex, false},
        {"text", text, false},
        {"noise with a run", mostly_noise, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compress::looks_incompressible(c.data), c.incompressible);
        if (c.incompressible) {
            EXPECT_GT(deflate_ok(c.data).size(), c.data.size() * 99 / 100);
        }
    }
}

}  // namespace
