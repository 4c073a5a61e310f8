// Version 2 containers: raw-key writer and reader, recipients limits, header
// parsing, key requirement inspection.
#include <gtest/gtest.h>

#include <cstring>

#include "format.h"
#include "container/chunk_layer.h"
#include "container/header_v2.h"
#include "format_test_util.h"

namespace {

using namespace format_test;
using format::KeyRequirement;
using format::KeySource;
using format::Recipient;

// A key whose every byte is fill. Tests pick fills so that the writer and reader keys match or
// differ on purpose.
crypto::KeyBytes key_bytes(std::uint8_t fill) {
    crypto::KeyBytes k;
    k.fill(fill);
    return k;
}

crypto::RawKey raw(std::uint8_t fill) { return crypto::RawKey(key_bytes(fill)); }

// A version 2 container assembled from the public layout pieces.
Bytes build_v2(const KeySource& ks, std::uint8_t key_fill, const Bytes& plaintext) {
    // A new base nonce per container. The header tag nonce and the chunk layer are both derived
    // from it.
    const crypto::Nonce base = crypto::generate_base_nonce();
    const auto count = format::chunk_count_for(plaintext.size());
    Bytes out = format::serialize_header_v2(ks, base, format::CHUNK_SIZE, count, plaintext.size());
    const auto k = key_bytes(key_fill);
    // The header tag comes from encrypt_buffer under the raw key with a nonce taken from the base
    // nonce. Its first 16 bytes feed header_digest.
    auto tag = *crypto::encrypt_buffer(k, format::header_tag_nonce(base), {}, out);
    std::array<std::uint8_t, 16> t16;
    std::memcpy(t16.data(), tag.data(), 16);
    // The layer takes a digest of the header and its tag, which ties every record sealed below to
    // them.
    const format::ChunkLayer layer(crypto::DerivedKey(k), base, format::header_digest(out, t16), format::CHUNK_SIZE,
                                   count, plaintext.size());
    // The tag is appended only now, because header_digest above was given the header bytes and the
    // tag separately.
    out.insert(out.end(), tag.begin(), tag.end());
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t len = layer.chunk_len(i);
        // Each record is the chunk plus a 16-byte tag. chunk_len(i) gives the length of chunk i,
        // which can be shorter for the last one.
        Bytes rec(len + 16);
        EXPECT_TRUE(layer.seal(i, std::span(plaintext).subspan(i * format::CHUNK_SIZE, len), rec));
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
}

class V2 : public ScratchTest {};

TEST_F(V2, EmptyRecipientRoundTrip) {
    // 1 MiB + 33 bytes makes two chunks: one full chunk and one of 33 bytes.
    const Bytes pt = pseudo_random_bytes(1048576 + 33);
    write_file(dir / "in", pt);
    auto key = raw(0x42);
    ASSERT_TRUE(format::encrypt_file_with_raw_key(dir / "in", dir / "c.enc", std::move(key), {Recipient{}}));
    // The caller's copy is wiped as soon as the key is taken over.
    const auto zero = key_bytes(0);
    EXPECT_EQ(std::memcmp(key.bytes().data(), zero.data(), 32), 0);

    const Bytes c = read_bytes(dir / "c.enc");
    // The header is 6 + 2 + (2 + 2) + 32 = 44 bytes for one empty recipient. It is followed by its
    // 16-byte tag, the plaintext, and a 16-byte tag for each of the two records.
    EXPECT_EQ(c.size(), 44u + 16u + pt.size() + 2 * 16u);
    // The bytes are the magic, version 2, key-source tag 1, a two-byte recipient count of 1, then
    // zero label length and zero wrapped-key length.
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 12), (Bytes{'E', 'N', 'C', '1', 2, 1, 0, 1, 0, 0, 0, 0}));

    auto req = format::inspect_key_requirement(dir / "c.enc");
    ASSERT_TRUE(req);
    const auto* rs = std::get_if<KeyRequirement::Recipients>(&req->value);
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs->entries.size(), 1u);
    EXPECT_TRUE(rs->entries[0].label.empty());
    EXPECT_TRUE(rs->entries[0].wrapped_key.empty());

    std::vector<format::ProgressUpdate> seen;
    ASSERT_TRUE(format::decrypt_file_with_raw_key_and_progress(dir / "c.enc", dir / "out", raw(0x42),
                                                               [&](format::ProgressUpdate u) {
                                                                   seen.push_back(u);
                                                                   return true;
                                                               }));
    EXPECT_EQ(read_bytes(dir / "out"), pt);
    // There is one update per chunk. The last carries chunk index 1 of 2 and pt.size() in both
    // byte fields.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back(), (format::ProgressUpdate{1, 2, pt.size(), pt.size()}));

    // A different raw key is reported as WrongPassword, the same kind the password path uses.
    auto wrong = format::decrypt_file_with_raw_key(dir / "c.enc", dir / "out2", raw(0x43));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), Kind::WrongPassword);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(V2, RecipientLimits) {
    write_file(dir / "in", pseudo_random_bytes(10));
    // The largest accepted recipient has a 256-byte label and a 1024-byte wrapped key. One byte
    // past either limit is refused below.
    const Recipient biggest{Bytes(256, 'l'), Bytes(1024, 'k')};
    struct Case {
        const char* what;
        std::vector<Recipient> recipients;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"none", {}, false},
        {"65", std::vector<Recipient>(65), false},
        {"label 257", {Recipient{Bytes(257, 'l'), {}}}, false},
        {"wrapped key 1025", {Recipient{{}, Bytes(1025, 'k')}}, false},
        {"64 of the largest", std::vector<Recipient>(64, biggest), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Refusals come before the source is even looked at.
        const fs::path src = c.ok ? dir / "in" : dir / "absent";
        auto r = format::encrypt_file_with_raw_key(src, dir / "c.enc", raw(1), c.recipients);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().kind(), Kind::InvalidHeader);
        }
    }
    // The largest header parses back whole.
    auto req = format::inspect_key_requirement(dir / "c.enc");
    ASSERT_TRUE(req);
    // c.enc here was written by the only accepted case, the 64 largest recipients.
    const auto& entries = std::get<KeyRequirement::Recipients>(req->value).entries;
    ASSERT_EQ(entries.size(), 64u);
    EXPECT_EQ(entries[63].label, biggest.label);
    EXPECT_EQ(entries[63].wrapped_key, biggest.wrapped_key);
    // The header is 6 + 2 + 64 × (2 + 256 + 2 + 1024) + 32 = 82216 bytes. It is followed by the
    // header tag, 10 plaintext bytes and one record tag.
    EXPECT_EQ(fs::file_size(dir / "c.enc"), 82216u + 16u + 10u + 16u);
    EXPECT_TRUE(format::decrypt_file_with_raw_key(dir / "c.enc", dir / "out", raw(1)));
}

TEST_F(V2, VersionsAreNotInterchangeable) {
    write_file(dir / "in", pseudo_random_bytes(100));
    ASSERT_TRUE(format::encrypt_file(dir / "in", dir / "v1.enc", "pw", CHEAP));
    ASSERT_TRUE(format::encrypt_file_with_raw_key(dir / "in", dir / "v2.enc", raw(5), {Recipient{}}));
    // Each reader refuses the other version as InvalidHeader, and neither creates out.
    auto a = format::decrypt_file_with_raw_key(dir / "v1.enc", dir / "out", raw(5));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), Kind::InvalidHeader);
    auto b = format::decrypt_file(dir / "v2.enc", dir / "out", "pw");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), Kind::InvalidHeader);
    EXPECT_TRUE(
        std::holds_alternative<KeyRequirement::Password>(format::inspect_key_requirement(dir / "v1.enc")->value));
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(V2, InspectAndParseShortOrOddHeaders) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<Kind> error;  // none: a password requirement
    };
    // Zero padding keeps the data from running out, so the error comes from the field under test.
    Bytes tag2 = {'E', 'N', 'C', '1', 2, 2};
    tag2.resize(100);
    Bytes count0 = {'E', 'N', 'C', '1', 2, 1, 0, 0};
    count0.resize(100);
    Bytes count65 = {'E', 'N', 'C', '1', 2, 1, 0, 65};
    count65.resize(100);
    // Lengths are two-byte big-endian: 0x01 0x01 is 257 and, below, 0x04 0x01 is 1025, one past
    // each limit.
    Bytes label257 = {'E', 'N', 'C', '1', 2, 1, 0, 1, 0x01, 0x01};
    label257.resize(400);
    Bytes key1025 = {'E', 'N', 'C', '1', 2, 1, 0, 1, 0, 0, 0x04, 0x01};
    key1025.resize(1200);
    // A version 1 header needs only magic and version to report a password requirement. Four bytes
    // cannot show the version and give Truncated.
    const std::vector<Case> cases = {
        {"v1 magic and version only", {'E', 'N', 'C', '1', 1}, std::nullopt},
        {"four bytes", {'E', 'N', 'C', '1'}, Kind::Truncated},
        {"other magic", {'E', 'N', 'C', '2', 1}, Kind::InvalidHeader},
        {"version 3", {'E', 'N', 'C', '1', 3}, Kind::InvalidHeader},
        {"key-source tag 2", tag2, Kind::InvalidHeader},
        {"count 0", count0, Kind::InvalidHeader},
        {"count 65", count65, Kind::InvalidHeader},
        {"label 257", label257, Kind::InvalidHeader},
        {"wrapped key 1025", key1025, Kind::InvalidHeader},
        {"ends in the recipients", {'E', 'N', 'C', '1', 2, 1, 0, 2, 0, 0, 0, 0}, Kind::Truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "h", c.bytes);
        auto r = format::inspect_key_requirement(dir / "h");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.error);
        } else {
            ASSERT_TRUE(r);
            EXPECT_TRUE(std::holds_alternative<KeyRequirement::Password>(r->value));
        }
    }
}

TEST_F(V2, PasswordKeySourceIsParsedButTheRawKeyOpens) {
    // A password key source with a fixed salt and the default KDF parameters. build_v2 still seals
    // with the raw key 0x77.
    KeySource::Password pw{};
    pw.salt.fill(9);
    pw.params = crypto::DEFAULT_KDF_PARAMS;
    const Bytes pt = pseudo_random_bytes(3000);
    const Bytes c = build_v2(KeySource{pw}, 0x77, pt);
    write_file(dir / "c.enc", c);

    io::SpanSource src(c);
    auto h = format::HeaderV2::from_reader(src);
    ASSERT_TRUE(h);
    // header_bytes excludes the tag. It holds 6 bytes of magic, version and key-source tag, 25
    // bytes of password key source, and 32 bytes for the base nonce and the chunk and size fields.
    EXPECT_EQ(h->header_bytes.size(), 6u + 25u + 32u);
    EXPECT_EQ(h->key_source, KeySource{pw});
    EXPECT_EQ(h->plaintext_size, 3000u);

    // Inspection reports a password requirement from the key source, yet the raw key the container
    // was sealed with opens it.
    EXPECT_TRUE(
        std::holds_alternative<KeyRequirement::Password>(format::inspect_key_requirement(dir / "c.enc")->value));
    ASSERT_TRUE(format::decrypt_file_with_raw_key(dir / "c.enc", dir / "out", raw(0x77)));
    EXPECT_EQ(read_bytes(dir / "out"), pt);
}

TEST_F(V2, ChangedRecipientLabelOrRecordIsDetected) {
    write_file(dir / "in", pseudo_random_bytes(5000));
    ASSERT_TRUE(format::encrypt_file_with_raw_key(dir / "in", dir / "c.enc", raw(3),
                                                  {Recipient{Bytes{'a', 'l', 'i', 'c', 'e'}, Bytes(32, 1)}}));
    const Bytes good = read_bytes(dir / "c.enc");
    struct Case {
        const char* what;
        std::size_t at;
        Kind expected;
    };
    // header: 6 + 2 + (2 + 5 + 2 + 32) + 32 = 81 bytes, tag 81..96.
    const Case cases[] = {
        {"label byte", 10, Kind::WrongPassword},      {"wrapped key byte", 20, Kind::WrongPassword},
        {"base nonce byte", 49, Kind::WrongPassword}, {"header tag byte", 90, Kind::WrongPassword},
        {"record byte", 200, Kind::Corrupted},
    };
    // Label, wrapped key, base nonce and header tag all fall under the header tag and fail as
    // WrongPassword. Byte 200 lies in the first record and fails as Corrupted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        bad[c.at] ^= 1;
        write_file(dir / "bad.enc", bad);
        auto r = format::decrypt_file_with_raw_key(dir / "bad.enc", dir / "out", raw(3));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.expected);
        // A failed decryption leaves no out behind, whichever part was changed.
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    Bytes longer = good;
    longer.push_back(0);
    write_file(dir / "bad.enc", longer);
    // One trailing byte after the last record is reported as Corrupted, not ignored.
    EXPECT_EQ(format::decrypt_file_with_raw_key(dir / "bad.enc", dir / "out", raw(3)).error().kind(), Kind::Corrupted);
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
