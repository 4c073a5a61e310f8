// The byte layouts on their own: the version 1 header and the fields of an
// archive record, as exact bytes and back.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "container/chunk_layer.h"
#include "format.h"
#include "archive/record_layout.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a fixed-size array into a vector so gtest can compare it with `Bytes` and print both
// sides when they differ.
template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

TEST(HeaderV1Codec, FieldsLandAtTheirOffsetsAndComeBack) {
    format::Header h;
    for (std::size_t i = 0; i < h.salt.size(); ++i) h.salt[i] = static_cast<std::uint8_t>(0xA0 + i);
    for (std::size_t i = 0; i < h.base_nonce.size(); ++i) h.base_nonce[i] = static_cast<std::uint8_t>(0xC0 + i);
    h.params = {0x01020304, 0x05060708, 0x09};
    h.chunk_size = 1024;
    h.plaintext_size = 0x0102030405ULL;
    // Rounds up: 0x0102030405 / 1024 is 0x4080C1 with remainder 5, so one partial chunk more gives
    // 0x4080C2.
    h.chunk_count = format::chunk_count_for(h.plaintext_size, h.chunk_size);
    ASSERT_EQ(h.chunk_count, 0x4080C2ULL);

    // The expected header is built field by field in write order: magic, version 1, salt, params,
    // nonce, chunk size, chunk count, plaintext size, with every integer big-endian.
    Bytes expected{'E', 'N', 'C', '1', 1};
    expected.insert(expected.end(), h.salt.begin(), h.salt.end());
    for (std::uint8_t b : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}) expected.push_back(b);
    expected.insert(expected.end(), h.base_nonce.begin(), h.base_nonce.end());
    // Chunk size 1024 as four big-endian bytes.
    for (std::uint8_t b : {0x00, 0x00, 0x04, 0x00}) expected.push_back(b);
    for (std::uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x80, 0xC2}) expected.push_back(b);
    for (std::uint8_t b : {0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05}) expected.push_back(b);
    ASSERT_EQ(expected.size(), format::HEADER_LEN);

    const auto bytes = h.to_bytes();
    EXPECT_EQ(bytes_of(bytes), expected);
    auto back = format::Header::from_bytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h);

    // Each byte of the magic and the version is checked.
    for (std::size_t at = 0; at < 5; ++at) {
        auto bad = bytes;
        // Flipping only the lowest bit of one byte must still be enough for that byte to be
        // rejected.
        bad[at] ^= 0x01;
        auto r = format::Header::from_bytes(bad);
        ASSERT_FALSE(r) << "byte " << at;
        EXPECT_EQ(r.error().kind(), format::FormatError::Kind::InvalidHeader);
    }
}

TEST(RecordFieldsCodec, FieldsLandAtTheirOffsetsAndComeBack) {
    namespace rl = archive::record_layout;
    struct Case {
        rl::Fields fields;
        Bytes bytes;
    };
    // Each record is 13 bytes: a leading byte, the mode in four bytes, then the payload length in
    // eight, all big-endian.
    const Case cases[] = {
        {{0, archive::RECORD_MODE, 0x0102030405060708ULL},
         {0x00, 0x00, 0x00, 0x01, 0xA4, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {{1, archive::RECORD_MODE, 0}, {0x01, 0x00, 0x00, 0x01, 0xA4, 0, 0, 0, 0, 0, 0, 0, 0}},
        // A mode from elsewhere is kept as read.
        {{0, 0xFFFFFFFF, 7}, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 7}},
    };
    for (const auto& c : cases) {
        const auto bytes = rl::encode(c.fields);
        EXPECT_EQ(bytes_of(bytes), c.bytes);
        EXPECT_EQ(rl::decode(bytes), c.fields);
        // The payload length patched in later lands where the reader takes it.
        auto patched = bytes;
        // Overwriting just the length bytes must change only `payload_len` on decode; the leading
        // byte and mode come back as before.
        const auto len = byte_layout::encode_uint(std::uint64_t{0xFEDCBA9876543210ULL});
        std::copy(len.begin(), len.end(), patched.begin() + rl::PAYLOAD_LEN_AT);
        auto want = c.fields;
        want.payload_len = 0xFEDCBA9876543210ULL;
        EXPECT_EQ(rl::decode(patched), want);
    }
    // `encode_uint` takes its width from the argument's type: two bytes for `PathLen`, four for
    // `Count`.
    EXPECT_EQ(bytes_of(byte_layout::encode_uint(rl::PathLen{0x1234})), (Bytes{0x12, 0x34}));
    EXPECT_EQ(bytes_of(byte_layout::encode_uint(rl::Count{0x01020304})), (Bytes{0x01, 0x02, 0x03, 0x04}));
}

}  // namespace
