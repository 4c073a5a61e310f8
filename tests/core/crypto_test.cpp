/*
 * Exercises the crypto layer end to end: the Argon2id cost policy and key derivation, AES-256-GCM
 * sealing and opening, the nonce sequence, wiping of key material, random generation, error texts,
 * SHA-256, and a stored container that every backend must open. The small helpers build inputs
 * from hex text or a fill byte and check that memory was zeroed. threads::fail_after is a
 * process-wide setting, so the test that changes it restores it to -1 even when an assertion ends
 * the test early.
 */
#include "crypto.h"
#include "format.h"
#include "test_files.h"
#include "base/engine_threads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using crypto::Argon2Params;
using crypto::CryptoError;

// Reads two hex digits per byte. The loop needs a full pair, so an odd trailing digit is dropped
// and an empty string gives an empty vector, which the GCM cases use for empty plaintext and AAD.
std::vector<std::uint8_t> hex(std::string_view s) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}

// All bytes equal `fill`, so each test gets a distinct key from a single byte.
crypto::KeyBytes key_of(std::uint8_t fill) {
    crypto::KeyBytes k;
    k.fill(fill);
    return k;
}

// Byte-by-byte check that wiping or a failed open left only zeros; a length of zero counts as all
// zero.
bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

using test_support::CHEAP_KDF;

// Each limit is probed at its edge, which must pass, and one step past it, which must fail: memory
// 8192..1048576 KiB, iterations 1..50, lanes 1..16. The 0xFFFFFFFF case checks that a huge memory
// value is refused as well.
TEST(Argon2Policy, BoundsAreInclusive) {
    struct Case {
        Argon2Params p;
        bool ok;
    };
    const Case cases[] = {
        {{8191, 3, 4}, false},        {{1048577, 3, 4}, false}, {{65536, 0, 4}, false}, {{65536, 51, 4}, false},
        {{65536, 3, 0}, false},       {{65536, 3, 17}, false},  {{8192, 3, 4}, true},   {{1048576, 3, 4}, true},
        {{65536, 1, 4}, true},        {{65536, 50, 4}, true},   {{65536, 3, 1}, true},  {{65536, 3, 16}, true},
        {{0xFFFFFFFFu, 3, 4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.p.memory_kib) + "/" + std::to_string(c.p.iterations) + "/" +
                     std::to_string(c.p.parallelism));
        auto r = c.p.validate();
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            // Every refusal must carry the policy error, not a generic parameter error.
            EXPECT_EQ(r.error(), CryptoError::Argon2ParamsOutOfPolicy);
        }
    }
    // The built-in default (65536 KiB, 3 passes, 4 lanes) must itself pass the policy.
    EXPECT_TRUE(crypto::DEFAULT_KDF_PARAMS.validate());
    EXPECT_EQ(crypto::DEFAULT_KDF_PARAMS, (Argon2Params{65536, 3, 4}));
}

TEST(Argon2, Rfc9106Argon2idVector) {
    // RFC 9106 section 5.3.
    const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
    std::vector<std::uint8_t> out(32);
    // Called with 32 KiB, below the policy minimum, so the raw argon2id primitive does not apply
    // the policy that derive_key and validate do.
    ASSERT_TRUE(crypto::argon2id(password, salt, secret, ad, 32, 3, 4, out));
    EXPECT_EQ(out, hex("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"));
}

TEST(Argon2, DeriveKeyIsDeterministicAndSaltDependent) {
    crypto::Salt s1{}, s2{};
    // s2 differs from s1 only in its last byte, enough to change the key.
    s2[15] = 1;
    auto a = crypto::derive_key("mot de passe", s1, CHEAP_KDF);
    auto b = crypto::derive_key("mot de passe", s1, CHEAP_KDF);
    auto c = crypto::derive_key("mot de passe", s2, CHEAP_KDF);
    auto d = crypto::derive_key("mot de passe ", s1, CHEAP_KDF);  // no trimming
    ASSERT_TRUE(a && b && c && d);
    // Derived keys are compared over their 32 bytes.
    const auto eq = [](const crypto::DerivedKey& x, const crypto::DerivedKey& y) {
        return std::memcmp(x.bytes().data(), y.bytes().data(), 32) == 0;
    };
    EXPECT_TRUE(eq(*a, *b));
    EXPECT_FALSE(eq(*a, *c));
    EXPECT_FALSE(eq(*a, *d));
    // derive_key is the raw primitive without secret or associated data.
    std::vector<std::uint8_t> raw(32);
    const std::string pw = "mot de passe";
    // Empty secret and associated data here must give the same 32 bytes as derive_key with the
    // same password, salt and cost.
    ASSERT_TRUE(crypto::argon2id(std::span(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()), s1, {}, {},
                                 CHEAP_KDF.memory_kib, CHEAP_KDF.iterations, CHEAP_KDF.parallelism, raw));
    EXPECT_EQ(std::memcmp(raw.data(), a->bytes().data(), 32), 0);
}

TEST(Argon2, LanesThatFindNoThreadRunOnTheCallersWithTheSameKey) {
    // The lanes of each pass segment run on threads of their own; those the
    // system refuses run on the caller's thread, and the key is the same.
    struct Restore {
        // A destructor so that thread creation is restored even when an ASSERT leaves the test
        // early.
        ~Restore() { threads::fail_after(-1); }
    } restore;
    const crypto::Salt salt{7};
    // One cost with an even lane count and two passes, one with an odd count and a single pass.
    for (const Argon2Params cost : {Argon2Params{8192, 2, 4}, Argon2Params{8192, 1, 3}}) {
        auto whole = crypto::derive_key("mot de passe", salt, cost);
        ASSERT_TRUE(whole);
        // 0 refuses every thread; the larger counts let some threads start and refuse the rest, up
        // to more than either cost has lanes.
        for (const int granted : {0, 1, 2, 5, 9}) {
            SCOPED_TRACE(std::to_string(cost.parallelism) + " lanes, " + std::to_string(granted) + " threads");
            threads::fail_after(granted);
            auto key = crypto::derive_key("mot de passe", salt, cost);
            // Reset at once so the reference derivation of the next cost runs with threads
            // allowed.
            threads::fail_after(-1);
            ASSERT_TRUE(key);
            EXPECT_EQ(std::memcmp(key->bytes().data(), whole->bytes().data(), 32), 0);
        }
    }
}

TEST(Argon2, CostOutsidePolicyFailsBeforeAnyWork) {
    // 2^32-1 KiB would be 4 TiB: this must fail on the policy, not on allocation.
    auto r = crypto::derive_key("x", crypto::Salt{}, Argon2Params{0xFFFFFFFFu, 3, 4});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CryptoError::Argon2ParamsOutOfPolicy);
}

TEST(Gcm, NistVectors) {
    struct Case {
        const char* key;
        const char* iv;
        const char* pt;
        const char* aad;
        const char* sealed;
    };
    // Test cases 13, 14 and 16 of the published GCM test vectors (AES-256, 96-bit IV).
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de"
         "657ba637b39",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7"
         "a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        // The sealed form is ciphertext followed by the 16-byte tag: case 14 has 16 ciphertext
        // bytes plus 16 tag bytes, 64 hex digits in all.
        const auto key = hex(c.key), iv = hex(c.iv), pt = hex(c.pt), aad = hex(c.aad);
        crypto::Nonce n;
        std::memcpy(n.data(), iv.data(), 12);
        const crypto::KeyView kv(key.data(), 32);
        auto sealed = crypto::encrypt_buffer(kv, n, pt, aad);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(*sealed, hex(c.sealed));
        auto opened = crypto::decrypt_buffer(kv, n, *sealed, aad);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, pt);
    }
}

TEST(Gcm, EmptyPlaintextIsTagOnly) {
    const auto key = key_of(7);
    const crypto::Nonce n{};
    // Nothing to encrypt, so the result is just the 16-byte tag; opening it yields an empty
    // buffer.
    auto sealed = crypto::encrypt_buffer(key, n, {}, {});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 16u);
    auto opened = crypto::decrypt_buffer(key, n, *sealed, {});
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(Gcm, AnyChangeFailsAuthentication) {
    const auto key = key_of(9);
    crypto::Nonce nonce{};
    nonce[3] = 5;
    const std::vector<std::uint8_t> pt(100, 0xAB), aad = {1, 2, 3};
    const auto sealed = *crypto::encrypt_buffer(key, nonce, pt, aad);

    struct Case {
        const char* what;
        std::size_t ct_bit, tag_bit, nonce_bit, aad_bit, key_bit;  // SIZE_MAX = untouched
    };
    // SIZE_MAX in a field means that input is left as sealed, so each case changes exactly one
    // input by one bit.
    constexpr auto N = SIZE_MAX;
    const Case cases[] = {
        {"ciphertext", 13, N, N, N, N}, {"tag", N, 3, N, N, N},   {"nonce", N, N, 95, N, N},
        {"aad", N, N, N, 0, N},         {"key", N, N, N, N, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = sealed;
        auto n = nonce;
        auto a = aad;
        auto k = key;
        // Bit b lands in byte b/8 at position b%8; ct_bit 13 flips bit 5 of byte 1.
        if (c.ct_bit != N) s[c.ct_bit / 8] ^= static_cast<std::uint8_t>(1u << (c.ct_bit % 8));
        // The tag follows the 100 ciphertext bytes, so tag_bit 3 flips bit 3 of byte 100.
        if (c.tag_bit != N) s[100 + c.tag_bit / 8] ^= static_cast<std::uint8_t>(1u << (c.tag_bit % 8));
        // nonce_bit 95 is the top bit of the last of the 12 nonce bytes; key_bit 255 is the top
        // bit of byte 31.
        if (c.nonce_bit != N) n[c.nonce_bit / 8] ^= static_cast<std::uint8_t>(1u << (c.nonce_bit % 8));
        if (c.aad_bit != N) a[c.aad_bit / 8] ^= static_cast<std::uint8_t>(1u << (c.aad_bit % 8));
        if (c.key_bit != N) k[c.key_bit / 8] ^= static_cast<std::uint8_t>(1u << (c.key_bit % 8));
        auto r = crypto::decrypt_buffer(k, n, s, a);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CryptoError::AuthenticationFailed);
    }
    // 15 bytes cannot even hold a tag, yet the error is still AuthenticationFailed and not some
    // other error.
    auto shorter = crypto::decrypt_buffer(key, nonce, std::span(sealed).first(15), aad);
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error(), CryptoError::AuthenticationFailed);
}

TEST(Gcm, FailedOpenLeavesNoPlaintextInOutput) {
    const auto key = key_of(1);
    const crypto::Nonce n{};
    const std::vector<std::uint8_t> pt(64, 0x5A);
    auto sealed = *crypto::encrypt_buffer(key, n, pt, {});
    sealed.back() ^= 1;  // tag only: the decryption itself would yield pt
    // Filled with 0xEE so that zeros afterwards show open_into cleared what it had decrypted.
    std::vector<std::uint8_t> out(64, 0xEE);
    EXPECT_FALSE(crypto::open_into(key, n, sealed, {}, out));
    EXPECT_TRUE(all_zero(out.data(), out.size()));
}

TEST(NonceSequence, MasksAndExhaustion) {
    crypto::NonceSequence seq;
    for (int i = 0; i < 12; ++i) seq.base_nonce[i] = static_cast<std::uint8_t>(i);
    const auto base = seq.base_nonce;
    // Counter 0 leaves the base as it is; counter 1 XORs 1 into byte 11, so the counter is XORed
    // big-endian into the trailing bytes.
    EXPECT_EQ(*seq.next(), base);
    auto second = base;
    second[11] ^= 0x01;
    EXPECT_EQ(*seq.next(), second);
    EXPECT_EQ(seq.counter, 2u);

    // UINT64_MAX - 1 is the last counter next() hands out; the following call fails and leaves the
    // counter at UINT64_MAX, and later calls keep failing.
    seq.counter = UINT64_MAX - 1;
    auto last = seq.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, crypto::nonce_for_counter(base, UINT64_MAX - 1));
    auto none = seq.next();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), CryptoError::NonceSequenceExhausted);
    EXPECT_EQ(seq.counter, UINT64_MAX);
    EXPECT_FALSE(seq.next());
    // The reserved all-ones value is the header-tag nonce.
    const crypto::Nonce header_tag{0x00, 0x01, 0x02, 0x03, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7, 0xF6, 0xF5, 0xF4};
    EXPECT_EQ(crypto::nonce_for_counter(base, UINT64_MAX), header_tag);
}

TEST(Keys, WipedOnReleaseMoveAndConversion) {
    const auto bytes = key_of(0xA5);
    const std::uint8_t* held = nullptr;
    // The bytes live in the secrets' arena, which stays mapped after a release.
    {
        const crypto::DerivedKey k(bytes);
        // The pointer is kept past the key's lifetime to see what its destructor left in that
        // storage.
        held = k.bytes().data();
        EXPECT_FALSE(all_zero(held, 32));
    }
    EXPECT_TRUE(all_zero(held, 32));
    {
        const crypto::RawKey k(bytes);
        held = k.bytes().data();
    }
    EXPECT_TRUE(all_zero(held, 32));
    crypto::RawKey raw(bytes);
    // Converting consumes the raw key: its bytes are zeroed while the derived key holds the same
    // 32 bytes.
    crypto::DerivedKey derived = std::move(raw).into_derived_key();
    EXPECT_TRUE(all_zero(raw.bytes().data(), 32));
    EXPECT_EQ(std::memcmp(derived.bytes().data(), bytes.data(), 32), 0);

    crypto::RawKey a(bytes);
    // Moving a key zeroes the source, so only one object ever holds the bytes.
    crypto::RawKey b(std::move(a));
    EXPECT_TRUE(all_zero(a.bytes().data(), 32));
    EXPECT_EQ(std::memcmp(b.bytes().data(), bytes.data(), 32), 0);

    std::vector<std::uint8_t> buf(10, 0xFF);
    // purge zeroes any byte buffer, not only key types.
    crypto::purge(buf);
    EXPECT_TRUE(all_zero(buf.data(), buf.size()));
}

TEST(Random, ValuesAreFreshAndNotZero) {
    const auto s1 = crypto::generate_salt(), s2 = crypto::generate_salt();
    const auto n1 = crypto::generate_base_nonce(), n2 = crypto::generate_base_nonce();
    const auto k1 = crypto::RawKey::generate_random(), k2 = crypto::RawKey::generate_random();
    // Two draws of each kind must differ, and a generated key must not be all zero.
    EXPECT_NE(s1, s2);
    EXPECT_NE(n1, n2);
    EXPECT_NE(std::memcmp(k1.bytes().data(), k2.bytes().data(), 32), 0);
    EXPECT_FALSE(all_zero(k1.bytes().data(), 32));
}

TEST(CryptoErrorText, MessagesAndDebugNames) {
    struct Case {
        CryptoError e;
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {CryptoError::InvalidParams, "paramètres Argon2id invalides", "InvalidParams"},
        {CryptoError::Argon2ParamsOutOfPolicy, "paramètres Argon2id hors politique de sécurité (min/max)",
         "Argon2ParamsOutOfPolicy"},
        {CryptoError::KeyDerivationFailed, "échec de la dérivation de clé", "KeyDerivationFailed"},
        {CryptoError::AuthenticationFailed, "échec d'authentification (mot de passe incorrect ou donnée altérée)",
         "AuthenticationFailed"},
        {CryptoError::NonceSequenceExhausted, "séquence de nonces épuisée (compteur 64 bits atteint)",
         "NonceSequenceExhausted"},
    };
    for (const auto& c : cases) {
        // Each error has a French user message and a debug name equal to its enumerator.
        EXPECT_EQ(crypto::message(c.e), c.text);
        EXPECT_EQ(crypto::debug_name(c.e), c.name);
    }
}

// FIPS 180-4 examples, and the parts of one input digested as a whole.
TEST(Sha256, PublishedVectorsAndPartsJoined) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Each input is hashed once as a single part and once as three parts with an empty middle;
    // equal digests show the parts are digested as one concatenated stream.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 10));
        const std::span<const std::uint8_t> whole(reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                                  c.input.size());
        const std::span<const std::uint8_t> one[] = {whole};
        const auto digest = crypto::sha256(one);
        EXPECT_EQ(std::vector<std::uint8_t>(digest.begin(), digest.end()), hex(c.digest));
        const std::span<const std::uint8_t> split[] = {
            whole.first(whole.size() / 3), {}, whole.subspan(whole.size() / 3)};
        EXPECT_EQ(crypto::sha256(split), digest);
    }
}

// A container written once by the OpenSSL build (two lanes, so that the
// key derivation's threads take part): every backend must open it.
TEST(FixedContainer, OpensWithEveryBackend) {
    const auto container =
        hex("454e433101b9904e18bc5269918ad95a36f14a0ee8000020000000000202dfdcee33eb2432419cd3e5870010000000000000000000"
            "010000000000000029d9ea45f3b1cbba371e14e7aa92ca483bde6573d0d1ba6963ce49082374216aa99f6b8faf120a3616f427427"
            "8bd34732decac8b1d984bf494fa30a0f72d43159771f9a77f2eb42dede0");
    const std::string plaintext = "Conteneur fixe, lu par les deux backends.";
    // The same bytes must open under whichever backend this build uses, with the password used
    // when they were written.
    auto r = format::decrypt_bytes(container, "mot de passe fixe");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(std::string(r->begin(), r->end()), plaintext);
    auto wrong = format::decrypt_bytes(container, "mot de passe faux");
    ASSERT_FALSE(wrong.has_value());
    // A wrong password must be reported as WrongPassword, not as damage to the container.
    EXPECT_EQ(wrong.error().kind(), format::FormatError::Kind::WrongPassword);
}

}  // namespace
