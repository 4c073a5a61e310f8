// Damage sweeps: every single-bit flip and every truncation of small
// containers must end in the refusal that the container format maps to the
// damaged field, never in success or a crash, and must leave nothing behind
// but the damaged file itself. Under Wine, where every decryption is several
// times slower, the flips sweep one bit of every byte (a different bit from
// byte to byte) instead of all eight.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "base/big_endian.h"
#include "crypto.h"
#include "format.h"
#include "container/chunk_layer.h"
#include "container/header_v2.h"
#include "platform_skip.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Kind = format::FormatError::Kind;

using test_support::CHEAP_KDF;
const std::string PASSWORD = "balayage des dommages";

const std::vector<int> ALL_BITS{0, 1, 2, 3, 4, 5, 6, 7};

// The bits of byte `at` that a full sweep flips.
std::vector<int> swept_bits(std::size_t at) {
    if (platform_skip::under_wine()) return {static_cast<int>(at % 8)};
    return ALL_BITS;
}

std::uint64_t be(const Bytes& b, std::size_t at, int n) { return big_endian::get(b.data() + at, n); }

// The chunk-field rules of a header, stated independently of the parser.
bool chunk_fields_ok(std::uint64_t chunk_size, std::uint64_t count, std::uint64_t size) {
    const std::uint64_t max64 = ~std::uint64_t{0};
    if (chunk_size < 1024 || chunk_size > 67108864) return false;
    if (size == 0) return count == 1;
    if (size > max64 - chunk_size) return false;
    if (count != (size + chunk_size - 1) / chunk_size) return false;
    return count <= max64 / chunk_size;
}

bool cost_in_policy(std::uint64_t memory_kib, std::uint64_t iterations, std::uint64_t lanes) {
    return memory_kib >= 8192 && memory_kib <= 1048576 && iterations >= 1 && iterations <= 50 && lanes >= 1 &&
           lanes <= 16;
}

// What a reader must answer for a version 1 container with one bit flipped.
// Offsets: magic+version 0-4, salt 5-20, cost 21-29, base nonce 30-41,
// chunk fields 42-61, header tag 62-77, records from 78.
Kind expected_v1_flip(const Bytes& damaged, std::size_t at) {
    if (at < 5) return Kind::InvalidHeader;
    if (at >= 42 && at < 62 && !chunk_fields_ok(be(damaged, 42, 4), be(damaged, 46, 8), be(damaged, 54, 8)))
        return Kind::InvalidHeader;
    if (at >= 21 && at < 30 && !cost_in_policy(be(damaged, 21, 4), be(damaged, 25, 4), damaged[29]))
        return Kind::Crypto;
    if (at < 78) return Kind::WrongPassword;
    return Kind::Corrupted;
}

struct Outcome {
    bool ok = false;
    Kind kind = Kind::Io;
    std::optional<crypto::CryptoError> crypto;
    std::vector<std::string> left;  // names in the folder besides the container
};

class DamageSweep : public ::testing::Test {
protected:
    // Decrypts `bytes` from a file and reports what the reader said and what
    // it left in the folder.
    template <class Decrypt>
    Outcome run(const Bytes& bytes, Decrypt&& decrypt) {
        const fs::path container = scratch.path() / "in.enc";
        const fs::path out = scratch.path() / "out.bin";
        test_support::write_file(container, bytes);
        format::Result<void> r = decrypt(container, out);
        Outcome o;
        o.ok = r.has_value();
        if (!r) {
            o.kind = r.error().kind();
            o.crypto = r.error().crypto_error();
        }
        for (const auto& e : fs::directory_iterator(scratch.path()))
            if (e.path().filename() != "in.enc") o.left.push_back(e.path().filename().string());
        std::error_code ec;
        fs::remove(out, ec);
        return o;
    }

    test_support::ScratchDir scratch;
};

auto password_reader() {
    return [](const fs::path& c, const fs::path& out) { return format::decrypt_file(c, out, PASSWORD); };
}

const std::array<std::uint8_t, crypto::KEY_LEN> KEY_BYTES = [] {
    std::array<std::uint8_t, crypto::KEY_LEN> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 11));
    return k;
}();

crypto::RawKey sweep_key() { return crypto::RawKey(std::span<const std::uint8_t, crypto::KEY_LEN>(KEY_BYTES)); }

auto raw_key_reader() {
    return
        [](const fs::path& c, const fs::path& out) { return format::decrypt_file_with_raw_key(c, out, sweep_key()); };
}

std::string describe(std::size_t at, int bit, const Outcome& o) {
    return "byte " + std::to_string(at) + " bit " + std::to_string(bit) + ": " +
           (o.ok ? std::string("success") : std::string(format::FormatError(o.kind).debug_name()));
}

// ---- version 1, password ------------------------------------------------------

TEST_F(DamageSweep, EveryBitFlipOfAVersion1ContainerIsRefusedWithItsFieldsError) {
    const Bytes plain{'m', 'a', 'r', 'q', 'u', 'e', 'u', 'r'};
    auto sealed = format::encrypt_bytes(plain, PASSWORD, CHEAP_KDF);
    ASSERT_TRUE(sealed.has_value());
    const Bytes good = *sealed;
    ASSERT_EQ(good.size(), 78u + plain.size() + 16u);
    ASSERT_TRUE(run(good, password_reader()).ok) << "the undamaged container must open";

    std::map<Kind, int> seen;
    int record_flips = 0;
    for (std::size_t at = 0; at < good.size(); ++at) {
        if (at >= 78) record_flips += static_cast<int>(swept_bits(at).size());
        for (int bit : swept_bits(at)) {
            Bytes damaged = good;
            damaged[at] ^= static_cast<std::uint8_t>(1u << bit);
            const Outcome o = run(damaged, password_reader());
            const Kind want = expected_v1_flip(damaged, at);
            ASSERT_FALSE(o.ok) << describe(at, bit, o);
            ASSERT_EQ(o.kind, want) << describe(at, bit, o);
            if (want == Kind::Crypto) {
                ASSERT_EQ(o.crypto, crypto::CryptoError::Argon2ParamsOutOfPolicy) << describe(at, bit, o);
            }
            ASSERT_TRUE(o.left.empty()) << describe(at, bit, o) << " left " << o.left.front();
            ++seen[o.kind];
        }
    }
    // Every region of the layout was hit, so the sweep covers what it claims.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[Kind::Corrupted], record_flips);
    EXPECT_GT(seen[Kind::Crypto], 0);
}

TEST_F(DamageSweep, EveryTruncationOfAVersion1ContainerIsTruncated) {
    auto sealed = format::encrypt_bytes(Bytes{'x', 'y', 'z'}, PASSWORD, CHEAP_KDF);
    ASSERT_TRUE(sealed.has_value());
    for (std::size_t len = 0; len < sealed->size(); ++len) {
        const Outcome o =
            run(Bytes(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(len)), password_reader());
        ASSERT_FALSE(o.ok) << "length " << len;
        ASSERT_EQ(o.kind, Kind::Truncated) << "length " << len << ": " << format::FormatError(o.kind).debug_name();
        ASSERT_TRUE(o.left.empty()) << "length " << len;
    }
}

// The in-memory reader follows the same mapping.
TEST_F(DamageSweep, InMemoryReaderAgreesWithTheFileReaderOnEveryTruncationAndRecordFlip) {
    auto sealed = format::encrypt_bytes(Bytes(40, 0x5A), PASSWORD, CHEAP_KDF);
    ASSERT_TRUE(sealed.has_value());
    for (std::size_t len = 0; len < sealed->size(); ++len) {
        auto r = format::decrypt_bytes(std::span(sealed->data(), len), PASSWORD);
        ASSERT_FALSE(r.has_value()) << "length " << len;
        ASSERT_EQ(r.error().kind(), Kind::Truncated) << "length " << len;
    }
    for (std::size_t at = 78; at < sealed->size(); ++at) {
        Bytes damaged = *sealed;
        damaged[at] ^= 0x80;
        auto r = format::decrypt_bytes(damaged, PASSWORD);
        ASSERT_FALSE(r.has_value()) << "byte " << at;
        ASSERT_EQ(r.error().kind(), Kind::Corrupted) << "byte " << at;
    }
}

// ---- version 2, raw key, several small chunks ---------------------------------

// A version 2 container with 1024-byte chunks, sealed through the engine's
// chunk layer, so that about 1 KiB holds two records and the last-chunk flag
// and the record boundary are swept too.
struct V2Fixture {
    Bytes bytes;
    std::size_t header_len = 0;  // up to plaintext_size
    std::size_t label_at = 0, label_len = 0, wrapped_at = 0, wrapped_len = 0;
    std::size_t nonce_at = 0, chunk_fields_at = 0;
    std::vector<std::size_t> record_starts;
};

V2Fixture make_v2(std::size_t plain_len) {
    V2Fixture f;
    const std::uint32_t chunk = 1024;
    Bytes plain(plain_len);
    for (std::size_t i = 0; i < plain_len; ++i) plain[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    const Bytes label{'a', 'l', 'i', 'c', 'e'};
    const Bytes wrapped(9, 0xC3);
    format::KeySource ks{format::KeySource::Recipients{{{label, wrapped}}}};
    const crypto::Nonce nonce = crypto::generate_base_nonce();
    const std::uint64_t count = format::chunk_count_for(plain_len, chunk);
    f.bytes = format::serialize_header_v2(ks, nonce, chunk, count, plain_len);
    f.header_len = f.bytes.size();
    f.label_at = 6 + 2 + 2;
    f.label_len = label.size();
    f.wrapped_at = f.label_at + label.size() + 2;
    f.wrapped_len = wrapped.size();
    f.nonce_at = f.wrapped_at + wrapped.size();
    f.chunk_fields_at = f.nonce_at + 12;
    EXPECT_EQ(f.chunk_fields_at + 20, f.header_len);

    const auto key = sweep_key();
    auto tag = crypto::encrypt_buffer(key.bytes(), format::header_tag_nonce(nonce), {}, f.bytes);
    EXPECT_TRUE(tag.has_value());
    const auto digest = format::header_digest(f.bytes, std::span<const std::uint8_t, 16>(tag->data(), 16));
    f.bytes.insert(f.bytes.end(), tag->begin(), tag->end());
    format::ChunkLayer layer(crypto::DerivedKey(key.bytes()), nonce, digest, chunk, count, plain_len);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t len = layer.chunk_len(i);
        Bytes record(len + 16);
        EXPECT_TRUE(layer.seal(i, std::span(plain).subspan(i * chunk, len), record).has_value());
        f.record_starts.push_back(f.bytes.size());
        f.bytes.insert(f.bytes.end(), record.begin(), record.end());
    }
    return f;
}

class DamageSweepV2 : public DamageSweep {
protected:
    // Flips the chosen bits of each byte one at a time and checks each
    // refusal against the field it hit; returns the refusals seen by kind.
    std::map<Kind, int> sweep(const V2Fixture& f, const std::function<std::vector<int>(std::size_t)>& bits_of) {
        // Where the layout itself moves (tag, counts, lengths) the reader may
        // stop at any later structural check, but never anywhere else.
        const std::set<Kind> structural{Kind::InvalidHeader, Kind::Truncated, Kind::WrongPassword};
        auto in = [](std::size_t at, std::size_t from, std::size_t len) { return at >= from && at < from + len; };
        std::map<Kind, int> seen;
        for (std::size_t at = 0; at < f.bytes.size(); ++at) {
            for (int bit : bits_of(at)) {
                Bytes damaged = f.bytes;
                damaged[at] ^= static_cast<std::uint8_t>(1u << bit);
                const Outcome o = run(damaged, raw_key_reader());
                EXPECT_FALSE(o.ok) << describe(at, bit, o);
                EXPECT_TRUE(o.left.empty()) << describe(at, bit, o) << " left " << o.left.front();
                if (o.ok || !o.left.empty()) return seen;
                ++seen[o.kind];
                Kind want = o.kind;
                if (at < 5) {
                    want = Kind::InvalidHeader;
                } else if (in(at, f.label_at, f.label_len) || in(at, f.wrapped_at, f.wrapped_len) ||
                           in(at, f.nonce_at, 12) || in(at, f.header_len, 16)) {
                    want = Kind::WrongPassword;
                } else if (at >= f.chunk_fields_at && at < f.header_len) {
                    const std::size_t c = f.chunk_fields_at;
                    want = chunk_fields_ok(be(damaged, c, 4), be(damaged, c + 4, 8), be(damaged, c + 12, 8))
                               ? Kind::WrongPassword
                               : Kind::InvalidHeader;
                } else if (at >= f.header_len + 16) {
                    want = Kind::Corrupted;
                } else {
                    EXPECT_TRUE(structural.contains(o.kind)) << describe(at, bit, o);
                }
                EXPECT_EQ(o.kind, want) << describe(at, bit, o);
                if (o.kind != want) return seen;
            }
        }
        return seen;
    }
};

TEST_F(DamageSweepV2, EveryBitFlipOfASingleChunkContainerIsRefused) {
    const V2Fixture f = make_v2(40);
    ASSERT_EQ(f.record_starts.size(), 1u);
    ASSERT_TRUE(run(f.bytes, raw_key_reader()).ok) << "the undamaged container must open";
    auto seen = sweep(f, swept_bits);
    int total = 0, flips = 0, record_flips = 0;
    for (auto& [k, n] : seen) total += n;
    for (std::size_t at = 0; at < f.bytes.size(); ++at) {
        const int n = static_cast<int>(swept_bits(at).size());
        flips += n;
        if (at >= f.header_len + 16) record_flips += n;
    }
    EXPECT_EQ(total, flips);
    EXPECT_EQ(seen[Kind::Corrupted], record_flips);
}

// Two records, the last one short: every bit of the header, the tag and the
// edges of each record (where index, flag and boundary matter), one bit of
// every other record byte, which only the tag check can see.
TEST_F(DamageSweepV2, EveryHeaderBitAndEveryRecordByteOfATwoChunkContainerIsRefused) {
    const V2Fixture f = make_v2(1024 + 40);
    ASSERT_EQ(f.record_starts.size(), 2u);
    ASSERT_TRUE(run(f.bytes, raw_key_reader()).ok) << "the undamaged container must open";
    std::vector<std::pair<std::size_t, std::size_t>> records;
    for (std::size_t i = 0; i < f.record_starts.size(); ++i)
        records.emplace_back(f.record_starts[i],
                             i + 1 < f.record_starts.size() ? f.record_starts[i + 1] : f.bytes.size());
    auto bits_of = [&](std::size_t at) -> std::vector<int> {
        if (at < f.header_len + 16) return swept_bits(at);
        for (auto [from, to] : records)
            if (at < from + 16 || (at >= to - 16 && at < to)) return swept_bits(at);
        return {static_cast<int>(at % 8)};
    };
    auto seen = sweep(f, bits_of);
    EXPECT_GT(seen[Kind::Corrupted], 0);
    EXPECT_GT(seen[Kind::WrongPassword], 0);
    EXPECT_GT(seen[Kind::InvalidHeader], 0);
}

TEST_F(DamageSweepV2, EveryTruncationOfATwoChunkContainerIsTruncated) {
    const V2Fixture f = make_v2(1024 + 40);
    for (std::size_t len = 0; len < f.bytes.size(); ++len) {
        const Outcome o =
            run(Bytes(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(len)), raw_key_reader());
        ASSERT_FALSE(o.ok) << "length " << len;
        // Five bytes or more of a version 2 magic: the header reader runs out.
        // Fewer: the version is not even there yet; both end as Truncated.
        ASSERT_EQ(o.kind, Kind::Truncated) << "length " << len << ": " << format::FormatError(o.kind).debug_name();
        ASSERT_TRUE(o.left.empty()) << "length " << len;
    }
}

}  // namespace
