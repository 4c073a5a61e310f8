#include "compress/compress.h"

#include <gtest/gtest.h>

// zlib declares a global function named compress, which would clash with our namespace.
#define compress zlib_compress_unused
#include <zlib.h>
#undef compress

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive_test_util.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using test_support::bytes_of;

Bytes deflate_ok(const Bytes& in) {
    auto r = compress::compress_bytes(in);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Bytes{};
}

// zlib's inflate, whatever decoder the build uses (ISA-L on Linux).
std::optional<Bytes> zlib_inflate(const Bytes& in) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    Bytes out;
    Bytes room(65536);
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = room.data();
        zs.avail_out = static_cast<uInt>(room.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), room.begin(), room.end() - zs.avail_out);
    }
    const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!whole) return std::nullopt;
    return out;
}

// Both decoders give `expected` back from `stream`.
void expect_inflates_to(const Bytes& stream, const Bytes& expected) {
    auto ours = compress::decompress_bytes(stream);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    EXPECT_TRUE(*ours == expected);
    auto z = zlib_inflate(stream);
    ASSERT_TRUE(z.has_value());
    EXPECT_TRUE(*z == expected);
}

Bytes text_bytes(std::size_t n) {
    Bytes t;
    for (int i = 0; t.size() < n; ++i) {
        const std::string line = "ligne " + std::to_string(i * 7919 % 10007) + " : du texte ordinaire, " +
                                 std::to_string(i % 13) + " fois\n";
        t.insert(t.end(), line.begin(), line.end());
    }
    t.resize(n);
    return t;
}

// Writes DEFLATE bits, least significant first; Huffman codes go in reversed.
class BitWriter {
public:
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) push((value >> i) & 1);
    }
    void code(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) push((value >> i) & 1);
    }
    void align() {
        while (fill_ != 0) push(0);
    }
    Bytes take() { return std::move(out_); }

private:
    void push(std::uint32_t bit) {
        cur_ |= static_cast<std::uint8_t>(bit << fill_);
        if (++fill_ == 8) {
            out_.push_back(cur_);
            cur_ = 0;
            fill_ = 0;
        }
    }
    Bytes out_;
    std::uint8_t cur_ = 0;
    int fill_ = 0;
};

TEST(Compress, RoundTripsAcrossSizesAndShapes) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"short text", bytes_of("Bonjour, Corvane !")},
        {"random 1 MiB + 3", test_support::pseudo_random_bytes((1 << 20) + 3)},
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
    const Bytes packed = deflate_ok(test_support::pseudo_random_bytes(100'000));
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

// The archive writer's way: each block compressed apart (stored when it
// looks incompressible, primed with the 32 KiB before it), the pieces joined.
// Block sizes sit around where the encoders split their own blocks.
TEST(Compress, BlocksOfAnySizeJoinIntoOneStream) {
    const Bytes text = text_bytes(1'300'000);
    Bytes mixed = text_bytes(600'000);  // text, noise in the middle, text
    const Bytes noise = test_support::pseudo_random_bytes(300'000, 5);
    mixed.insert(mixed.begin() + 250'000, noise.begin(), noise.end());
    struct Case {
        const char* name;
        Bytes data;
        std::size_t block;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 1 << 20},
        {"1-byte blocks", text_bytes(300), 1},
        {"7-byte blocks", text_bytes(5000), 7},
        {"text in 4 KiB blocks", text, 4096},
        {"text in 9999-byte blocks", text, 9999},
        {"text in 10000-byte blocks", text, 10000},
        {"text in 64 KiB blocks", text, 65536},
        {"text in 299999-byte blocks", text, 299'999},
        {"text in 300001-byte blocks", text, 300'001},
        {"text in 1 MiB blocks", text, 1 << 20},
        {"exact 1 MiB blocks, empty last", text_bytes(2 << 20), 1 << 20},
        {"noise in 100000-byte blocks", noise, 100'000},
        {"mixed in 1 MiB blocks", mixed, 1 << 20},
        {"mixed in 200000-byte blocks", mixed, 200'000},
    };
    auto level6 = compress::BlockDeflater::create();
    auto store = compress::BlockDeflater::create(0);
    ASSERT_TRUE(level6.has_value() && store.has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes joined;
        bulk_memory::WipedBytes piece;
        std::size_t start = 0;
        for (bool last = false; !last; start += c.block) {
            const std::size_t len = std::min(c.block, c.data.size() - start);
            // A length that ends the data exactly still leaves an empty last block.
            last = start + c.block > c.data.size();
            const auto in = std::span(c.data).subspan(start, len);
            const auto dict = std::span(c.data).first(start).last(std::min(start, compress::WINDOW_SIZE));
            auto& coder = compress::looks_incompressible(in) ? *store : *level6;
            ASSERT_TRUE(compress::deflate_block(coder, dict, in, last, piece).has_value());
            if (!last) {
                ASSERT_GE(piece.size(), 4u);
                EXPECT_TRUE(Bytes(piece.end() - 4, piece.end()) == Bytes({0x00, 0x00, 0xFF, 0xFF}));
            }
            joined.insert(joined.end(), piece.begin(), piece.end());
        }
        expect_inflates_to(joined, c.data);
    }
}

// A stream of two fixed-code blocks whose final one holds k 9-bit literals:
// k = 0..7 ends the stream with every count of padding bits, set to ones
// here, which a sync flush must not take for its own header bits.
TEST(Compress, ContinuedStreamsJoinWhateverThePadding) {
    const Bytes tail_raw = text_bytes(5000);
    const Bytes tail = deflate_ok(tail_raw);
    std::set<int> paddings;
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        BitWriter w;
        Bytes raw;
        w.bits(0, 1);  // not final
        w.bits(1, 2);  // fixed codes
        for (char ch : std::string("ab")) {
            w.code(0x30 + static_cast<std::uint8_t>(ch), 8);
            raw.push_back(static_cast<std::uint8_t>(ch));
        }
        w.code(0, 7);  // end of block
        w.bits(1, 1);  // final
        w.bits(1, 2);
        for (int i = 0; i < k; ++i) {
            w.code(0x190 + (200 - 144), 9);  // literal 200
            raw.push_back(200);
        }
        w.code(0, 7);
        const int used = (26 + 10 + 9 * k) % 8;
        const int padding = (8 - used) % 8;
        paddings.insert(padding);
        w.align();
        const Bytes taken = w.take();
        bulk_memory::WipedBytes stream(taken.begin(), taken.end());
        stream.back() |= static_cast<std::uint8_t>(0xFF << (8 - padding));
        const std::size_t before = stream.size();

        ASSERT_TRUE(compress::continue_stream(stream, raw.size()).has_value());
        EXPECT_EQ(stream.size(), before + (padding >= 3 ? 4 : 5));
        Bytes joined(stream.begin(), stream.end());
        joined.insert(joined.end(), tail.begin(), tail.end());
        raw.insert(raw.end(), tail_raw.begin(), tail_raw.end());
        expect_inflates_to(joined, raw);
    }
    EXPECT_EQ(paddings.size(), 8u);
}

TEST(Compress, ContinueStreamRefusesWhatIsNotOneWholeStream) {
    const Bytes raw = text_bytes(50'000);
    const Bytes whole = deflate_ok(raw);
    struct Case {
        const char* name;
        Bytes stream;
        std::size_t raw_len;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0},
        {"cut short", Bytes(whole.begin(), whole.end() - 1), raw.size()},
        {"a byte after its end",
         [&] {
             Bytes b = whole;
             b.push_back(0);
             return b;
         }(),
         raw.size()},
        {"another length", whole, raw.size() - 1},
        {"reserved block type", {0xFF, 0xFF, 0xFF, 0xFF}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bulk_memory::WipedBytes stream(c.stream.begin(), c.stream.end());
        auto r = compress::continue_stream(stream, c.raw_len);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, io::IoErrorKind::InvalidData);
    }
}

// Blocks judged incompressible are stored instead of searched: the judgement
// must never pass over data that level 6 would shrink noticeably.
TEST(Compress, OnlyBlocksLevelSixCannotShrinkAreJudgedIncompressible) {
    const Bytes noise = test_support::pseudo_random_bytes(1 << 20, 3);
    Bytes repeated;  // even bytes, but a 20 KiB pattern repeated within the window
    const Bytes unit = test_support::pseudo_random_bytes(20'000, 4);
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

// Any split of the input and any output room give the same bytes: the
// extractor feeds pieces as they arrive and drains in fixed steps.
TEST(Compress, InflaterGivesTheSameBytesWhateverThePiecesAndRoom) {
    Bytes data;  // compressed blocks, a stored block and matches across the seams
    const Bytes noise = test_support::pseudo_random_bytes(70'000, 9);
    for (int i = 0; data.size() < 400'000; ++i) {
        const std::string line = "entrée " + std::to_string(i % 977) + " ; ";
        data.insert(data.end(), line.begin(), line.end());
        if (i == 5000) data.insert(data.end(), noise.begin(), noise.end());
    }
    const Bytes packed = deflate_ok(data);
    struct Case {
        std::size_t in_piece;
        std::size_t out_room;
    };
    for (const Case c : {Case{1, 1}, Case{7, 100}, Case{4096, 65536}, Case{packed.size(), 3}}) {
        SCOPED_TRACE(std::to_string(c.in_piece) + " / " + std::to_string(c.out_room));
        auto inf = compress::Inflater::create();
        ASSERT_TRUE(inf.has_value());
        Bytes out;
        Bytes room(c.out_room);
        std::span<const std::uint8_t> rest = packed;
        for (int guard = 0; !inf->finished(); ++guard) {
            ASSERT_LT(guard, 10'000'000);
            const auto piece = rest.first(std::min(c.in_piece, rest.size()));
            auto st = inf->run(piece, room);
            ASSERT_TRUE(st.has_value()) << st.error().message();
            rest = rest.subspan(st->consumed);
            out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(st->produced));
            if (!st->stream_end && st->consumed == 0 && st->produced == 0) FAIL() << "stalled";
        }
        EXPECT_EQ(out, data);
        ASSERT_TRUE(inf->reset().has_value());
        EXPECT_FALSE(inf->finished());
    }
}

// Where a stream may be cut: just past each `00 00 FF FF` at or after the
// offset asked. The decoder stands between blocks only once it has taken a
// block that ends on the last byte given, whatever the output room; a
// dictionary lets the next block refer back before the decoder's start.
TEST(Compress, CutsAreFoundAndTheDecoderSaysWhereBlocksEnd) {
    const Bytes hay{1, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 7, 0, 0, 0xFF, 0xFF};
    EXPECT_EQ(compress::next_cut(hay, 0), 5u);
    EXPECT_EQ(compress::next_cut(hay, 2), 13u);
    EXPECT_EQ(compress::next_cut(hay, 10), compress::NO_CUT);
    EXPECT_EQ(compress::next_cut(Bytes{0, 0, 0xFF}, 0), compress::NO_CUT);

    Bytes text;
    for (int i = 0; text.size() < 200'000; ++i) {
        const std::string line = "ligne " + std::to_string(i % 613) + " ; ";
        text.insert(text.end(), line.begin(), line.end());
    }
    const auto half = std::span<const std::uint8_t>(text).first(text.size() / 2);
    const auto rest = std::span<const std::uint8_t>(text).subspan(text.size() / 2);
    bulk_memory::WipedBytes first;
    auto coder = compress::BlockDeflater::create();
    ASSERT_TRUE(compress::deflate_block(*coder, {}, half, false, first));
    // zlib's own block, primed with what goes before it: it refers back.
    Bytes second(rest.size() + 1024);
    {
        z_stream zs{};
        ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        ASSERT_EQ(deflateSetDictionary(&zs, half.last(32768).data(), 32768), Z_OK);
        zs.next_in = const_cast<Bytef*>(rest.data());
        zs.avail_in = static_cast<uInt>(rest.size());
        zs.next_out = second.data();
        zs.avail_out = static_cast<uInt>(second.size());
        ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        second.resize(zs.total_out);
        deflateEnd(&zs);
    }
    struct Case {
        const char* name;
        std::span<const std::uint8_t> in;
        bool between;
    };
    const bulk_memory::WipedBytes short_by_one(first.begin(), first.end() - 1);
    for (std::size_t room : {std::size_t{100}, std::size_t{65536}, std::size_t{1} << 20}) {
        for (const Case c : {Case{"a whole block", first, true}, Case{"one byte short", short_by_one, false}}) {
            SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(room));
            auto inf = compress::Inflater::create();
            Bytes out(room);
            std::size_t produced = 0;
            std::span<const std::uint8_t> in = c.in;
            for (int guard = 0; guard < 100'000; ++guard) {
                auto st = inf->run(in, out);
                ASSERT_TRUE(st.has_value());
                in = in.subspan(st->consumed);
                produced += st->produced;
                if (in.empty() && st->produced < out.size()) break;
            }
            EXPECT_EQ(inf->at_block_boundary(), c.between);
            if (c.between) {
                EXPECT_EQ(produced, half.size());
            }
        }
    }
    // From the cut: refused with no history, the same bytes with it.
    EXPECT_FALSE(compress::decompress_bytes(second).has_value());
    auto inf = compress::Inflater::create();
    ASSERT_TRUE(inf->set_dictionary(half).has_value());
    Bytes out(rest.size() + 1);
    auto st = inf->run(second, out);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->stream_end);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), out.begin()) && st->produced == rest.size());
    EXPECT_FALSE(inf->at_block_boundary());
}

// A file of more than 4 GiB is one stream: matches right after the 4 GiB
// mark reach back across it. The stream is a stored block of 32 KiB of noise
// followed by one block (fed again and again) of 258-byte matches at
// distance 32768, each ending in a sync flush.
TEST(Compress, InflatesPastFourGibibytesWithFarMatches) {
    const Bytes unit = test_support::pseudo_random_bytes(32768, 11);
    Bytes head = {0x00, 0x00, 0x80, 0xFF, 0x7F};  // stored, not final, LEN 32768
    head.insert(head.end(), unit.begin(), unit.end());
    constexpr std::uint64_t MATCHES = 1 << 20;  // 258 MiB of output per block
    BitWriter w;
    w.bits(0, 1);  // not final
    w.bits(1, 2);  // fixed Huffman codes
    for (std::uint64_t i = 0; i < MATCHES; ++i) {
        w.code(0xC5, 8);   // length code 285: 258 bytes
        w.code(29, 5);     // distance code 29 ...
        w.bits(8191, 13);  // ... + 8191 = 32768
    }
    w.code(0, 7);  // end of block
    w.bits(0, 3);  // sync flush: empty stored block
    w.align();
    Bytes block = w.take();
    block.insert(block.end(), {0x00, 0x00, 0xFF, 0xFF});
    const Bytes tail = {0x03, 0x00};  // empty final block
    constexpr int BLOCKS = 17;        // 17 x 258 MiB: past 4 GiB
    const std::uint64_t expected = unit.size() + BLOCKS * MATCHES * 258;
    ASSERT_GT(expected, std::uint64_t{1} << 32);

    auto inf = compress::Inflater::create();
    ASSERT_TRUE(inf.has_value());
    Bytes room(compress::DECOMPRESS_STEP);
    std::uint64_t total = 0;
    Bytes recent;  // the last 16 bytes out
    auto feed = [&](std::span<const std::uint8_t> in) {
        while (!in.empty() || !inf->finished()) {
            auto st = inf->run(in, room);
            if (!st) return testing::AssertionFailure() << st.error().message() << " after " << total;
            in = in.subspan(st->consumed);
            total += st->produced;
            recent.insert(recent.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(st->produced));
            if (recent.size() > 16) recent.erase(recent.begin(), recent.end() - 16);
            if (st->produced < room.size() && in.empty()) break;
        }
        return testing::AssertionSuccess();
    };
    ASSERT_TRUE(feed(head));
    for (int b = 0; b < BLOCKS; ++b) ASSERT_TRUE(feed(block));
    ASSERT_TRUE(feed(tail));
    EXPECT_TRUE(inf->finished());
    EXPECT_EQ(total, expected);
    // The output repeats the unit to its very end.
    ASSERT_EQ(recent.size(), 16u);
    for (std::size_t k = 0; k < 16; ++k)
        EXPECT_EQ(recent[k], unit[static_cast<std::size_t>((expected - 16 + k) % unit.size())]) << k;
}

}  // namespace
