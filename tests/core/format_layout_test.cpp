// Byte layout of the version 1 container: header fields, nonces, chunk
// associated data, header checks, sizes at the chunk boundary, error texts.
#include <gtest/gtest.h>

#include <cstring>

#include "format.h"
#include "container/chunk_layer.h"
#include "format_test_util.h"

namespace {

using namespace format_test;
using format::FormatError;
using format::Header;

// Takes the first 62 bytes, the length of a serialized Header; the caller must pass at least 62
// bytes.
std::array<std::uint8_t, 62> header_bytes(const Bytes& c) {
    std::array<std::uint8_t, 62> h{};
    std::memcpy(h.data(), c.data(), 62);
    return h;
}

// Rebuilds a container sequentially from its header with the primitives
// alone, to check the layout and that parallel sealing changes no byte.
Bytes reference_container(const Bytes& produced, const Bytes& plaintext, std::string_view pw) {
    // Salt, base nonce and cost come from the produced header, so the rebuild reuses whatever
    // random values the encryptor chose and can match it byte for byte.
    const auto hb = header_bytes(produced);
    const Header h = *Header::from_bytes(hb);
    auto key = *crypto::derive_key(pw, h.salt, h.params);
    // Counter starts at 0, so chunk i is sealed under the nonce for counter i.
    crypto::NonceSequence seq{0, h.base_nonce};
    Bytes out(hb.begin(), hb.end());
    // The header tag encrypts an empty plaintext with the header as associated data, so the result
    // is the 16-byte tag alone. It uses counter UINT64_MAX, which no chunk index reaches.
    auto tag = *crypto::encrypt_buffer(key.bytes(), crypto::nonce_for_counter(h.base_nonce, UINT64_MAX), {}, hb);
    out.insert(out.end(), tag.begin(), tag.end());
    std::array<std::uint8_t, 16> t16;
    std::memcpy(t16.data(), tag.data(), 16);
    // Every chunk's associated data starts with this digest of header and tag, which binds each
    // chunk to this header.
    const auto digest = format::header_digest(hb, t16);
    for (std::uint64_t i = 0; i < h.chunk_count; ++i) {
        const std::size_t from = static_cast<std::size_t>(i * h.chunk_size);
        // Only the last chunk can be short. For an empty plaintext chunk_count is 1 and from and
        // len are 0, so one record of just a tag is written.
        const std::size_t len = std::min<std::size_t>(h.chunk_size, plaintext.size() - from);
        Bytes aad(digest.begin(), digest.end());
        // The index is appended as 8 big-endian bytes, followed by a final-chunk flag of 1 or 0.
        for (int b = 7; b >= 0; --b) aad.push_back(static_cast<std::uint8_t>(i >> (8 * b)));
        aad.push_back(i + 1 == h.chunk_count ? 1 : 0);
        auto rec = *crypto::encrypt_buffer(key.bytes(), *seq.next(), std::span(plaintext).subspan(from, len), aad);
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
}

// Reads fixed offsets of a real container. Bytes 0 to 4 are the four magic characters and the
// version byte, the nine bytes at 21 to 29 hold the default cost, and the four bytes at 42 to 45
// hold the chunk size big-endian (0x00100000, 1 MiB).
TEST(Layout, DefaultCostAndChunkSizeBytes) {
    auto c = format::encrypt_bytes(pseudo_random_bytes(10), "pw", crypto::DEFAULT_KDF_PARAMS);
    ASSERT_TRUE(c);
    const Bytes cost(c->begin() + 21, c->begin() + 30);
    EXPECT_EQ(cost, (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x04}));
    const Bytes chunk(c->begin() + 42, c->begin() + 46);
    EXPECT_EQ(chunk, (Bytes{0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ(Bytes(c->begin(), c->begin() + 5), (Bytes{'E', 'N', 'C', '1', 1}));
}

// The nonce is the base with the counter XORed big-endian into its last 8 bytes. UINT64_MAX flips
// all eight (0x04 becomes 0xFB), while counter 1 only turns the last byte 11 into 10.
TEST(Layout, NonceMasks) {
    const crypto::Nonce base{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(format::header_tag_nonce(base),
              (crypto::Nonce{0x00, 0x01, 0x02, 0x03, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7, 0xF6, 0xF5, 0xF4}));
    EXPECT_EQ(format::chunk_nonce(base, 0), base);
    EXPECT_EQ(format::chunk_nonce(base, 1), (crypto::Nonce{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}));
}

// Associated data is 41 bytes: the 32-byte digest, the index as 8 big-endian bytes, and 1 for the
// final chunk or 0 otherwise.
TEST(Layout, ChunkAssociatedData) {
    format::Digest d;
    for (int i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(0xC0 + i);
    const auto a2 = format::chunk_aad(d, 2, true);
    const auto a1 = format::chunk_aad(d, 1, false);
    EXPECT_EQ(std::memcmp(a2.data(), d.data(), 32), 0);
    EXPECT_EQ(Bytes(a2.begin() + 32, a2.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 1}));
    EXPECT_EQ(Bytes(a1.begin() + 32, a1.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0}));
}

// 94 = 62 header bytes + 16 header tag + 16 tag of the single empty chunk.
TEST(Layout, EmptyPlaintextIs94Bytes) {
    auto c = format::encrypt_bytes({}, "pw", CHEAP);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 94u);
    const Header h = *Header::from_bytes(header_bytes(*c));
    EXPECT_EQ(h.chunk_count, 1u);
    EXPECT_EQ(h.plaintext_size, 0u);
    EXPECT_EQ(*c, reference_container(*c, {}, "pw"));
    auto p = format::decrypt_bytes(*c, "pw");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->empty());
}

TEST(Layout, ChunkBoundary) {
    struct Case {
        std::size_t size;
        std::uint64_t chunks;
        std::size_t last_record;
    };
    // Each case gives the plaintext size, the expected chunk count and the expected last record
    // length. 1048576 fills one chunk, a record of 1048576 + 16. One byte more starts a second
    // chunk whose record is 1 + 16 = 17. Two MiB gives two full records.
    const Case cases[] = {{1048576, 1, 1048592}, {1048577, 2, 17}, {2 * 1048576, 2, 1048592}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes pt = pseudo_random_bytes(c.size);
        auto out = format::encrypt_bytes(pt, "pw", CHEAP);
        ASSERT_TRUE(out);
        const Header h = *Header::from_bytes(header_bytes(*out));
        EXPECT_EQ(h.chunk_count, c.chunks);
        // 78 is header plus header tag, and each chunk adds a 16-byte tag.
        EXPECT_EQ(out->size(), 78 + c.size + 16 * c.chunks);
        // Every record before the last takes a full stride of 1048576 + 16 bytes.
        const std::size_t last_start = 78 + (c.chunks - 1) * (1048576 + 16);
        EXPECT_EQ(out->size() - last_start, c.last_record);
    }
}

TEST(Layout, ParallelFileWriterMatchesSequentialReference) {
    // Six chunks, the last one short: bytes must be exactly a sequential writer's.
    const test_support::ScratchDir d;
    // 5 MiB + 3 bytes makes five full chunks and a sixth of 3 bytes.
    const Bytes pt = pseudo_random_bytes(5 * 1048576 + 3, 7);
    write_file(d / "in", pt);
    ASSERT_TRUE(format::encrypt_file(d / "in", d / "out.enc", "pw", CHEAP));
    const Bytes c = read_bytes(d / "out.enc");
    EXPECT_EQ(c, reference_container(c, pt, "pw"));
}

TEST(Layout, HeaderChecks) {
    Header base;
    base.params = CHEAP;
    struct Case {
        const char* what;
        std::uint32_t chunk_size;
        std::uint64_t chunk_count;
        std::uint64_t plaintext_size;
        bool ok;
    };
    // Chunk size is accepted from 1024 to 67108864 inclusive. An empty plaintext needs exactly one
    // chunk, and otherwise the count must be the rounded-up quotient (1025 / 1024 gives 2). In the
    // overflow case the count equals 2^44, the rounded-up value of (2^64 - 1) / 2^20, so only the
    // size itself causes the refusal.
    const Case cases[] = {
        {"chunk_size 1023", 1023, 1, 10, false},
        {"chunk_size 67108865", 67108865, 1, 10, false},
        {"chunk_size 1024", 1024, 1, 10, true},
        {"chunk_size 67108864", 67108864, 1, 10, true},
        {"empty with 0 chunks", 1048576, 0, 0, false},
        {"empty with 2 chunks", 1048576, 2, 0, false},
        {"empty with 1 chunk", 1048576, 1, 0, true},
        {"size 2^64-1 overflows", 1048576, 17592186044416, UINT64_MAX, false},
        {"count too small", 1024, 1, 1025, false},
        {"count too large", 1024, 3, 1025, false},
        {"count exact", 1024, 2, 1025, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Header h = base;
        h.chunk_size = c.chunk_size;
        h.chunk_count = c.chunk_count;
        h.plaintext_size = c.plaintext_size;
        // Every case goes through serialization. An accepted header must come back equal field by
        // field.
        auto r = Header::from_bytes(h.to_bytes());
        EXPECT_EQ(r.has_value(), c.ok);
        if (r) {
            EXPECT_EQ(*r, h);
        } else {
            EXPECT_EQ(r.error().kind(), Kind::InvalidHeader);
        }
    }
    auto bytes = base.to_bytes();
    // Byte 4 is the version, and any value other than 1 is refused.
    bytes[4] = 2;
    EXPECT_EQ(Header::from_bytes(bytes).error().kind(), Kind::InvalidHeader);
    bytes = base.to_bytes();
    bytes[0] = 'X';
    EXPECT_EQ(Header::from_bytes(bytes).error().kind(), Kind::InvalidHeader);
}

TEST(Layout, NotAContainer) {
    // 40 bytes are fewer than the 62-byte header, so the length check fires first and the error is
    // Truncated rather than InvalidHeader.
    EXPECT_EQ(format::decrypt_bytes(pseudo_random_bytes(40), "pw").error().kind(), Kind::Truncated);
    Bytes other = pseudo_random_bytes(100);
    // With enough bytes, a first byte that breaks the magic gives InvalidHeader.
    other[0] = 'P';
    EXPECT_EQ(format::decrypt_bytes(other, "pw").error().kind(), Kind::InvalidHeader);
}

TEST(FormatErrorText, MessagesAndDebugNames) {
    struct Case {
        FormatError e;
        std::string text;
        const char* name;
    };
    // Io and Crypto errors carry their cause. The message adds the cause's own text after a fixed
    // prefix, and both share the debug names Io and Crypto.
    const Case cases[] = {
        {Kind::WrongPassword, "mot de passe incorrect", "WrongPassword"},
        {Kind::Corrupted, "fichier corrompu ou altéré", "Corrupted"},
        {Kind::Truncated, "fichier tronqué (données manquantes)", "Truncated"},
        {Kind::InvalidHeader, "en-tête invalide (magic ou version incompatible)", "InvalidHeader"},
        {io::IoError::custom(io::IoErrorKind::Other, "T"), "erreur système : T", "Io"},
        {crypto::CryptoError::KeyDerivationFailed, "erreur cryptographique interne : échec de la dérivation de clé",
         "Crypto"},
        {Kind::Cancelled, "opération annulée", "Cancelled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.message(), c.text);
        EXPECT_EQ(c.e.debug_name(), c.name);
    }
    const FormatError io_err(io::IoError::from_os_code(2));
    // io_error() is non-null only for Io errors, and it keeps the OS code given at construction.
    ASSERT_NE(io_err.io_error(), nullptr);
    EXPECT_EQ(io_err.io_error()->os_code, 2);
    EXPECT_EQ(io_err.message(), "erreur système : " + io::IoError::from_os_code(2).display());
    EXPECT_EQ(FormatError(crypto::CryptoError::InvalidParams).crypto_error(), crypto::CryptoError::InvalidParams);
    EXPECT_EQ(FormatError(Kind::Corrupted).io_error(), nullptr);
}

}  // namespace
