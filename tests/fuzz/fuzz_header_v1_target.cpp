// Version 1 header parser, checked against an independent statement of the
// header rules in 128-bit arithmetic. Inputs whose cost is outside the
// Argon2id policy also go through the whole in-memory reader, which must stop
// before any key derivation.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/big_endian.h"
#include "format.h"
#include "container/chunk_layer.h"
#include "fuzz_support.h"

namespace {

// Restates the header rules apart from the parser, in 128-bit arithmetic so that no sum or product
// can wrap.
bool header_rules_hold(const std::array<std::uint8_t, format::HEADER_LEN>& b) {
    using u128 = unsigned __int128;
    const u128 max64 = ~std::uint64_t{0};
    // The magic "ENC1" must be followed by version byte 1.
    if (std::memcmp(b.data(), "ENC1", 4) != 0 || b[4] != 1) return false;
    // These are big-endian fields read at offset 42 (4 bytes) and at offsets 46 and 54 (8 bytes
    // each).
    const u128 cs = big_endian::get(&b[42], 4), cc = big_endian::get(&b[46], 8), ps = big_endian::get(&b[54], 8);
    // The 4-byte field must lie in 1024..67108864, so 1023 is refused.
    if (cs < 1024 || cs > 67108864) return false;
    if (ps == 0) {
        // A zero value at offset 54 still requires exactly one chunk.
        if (cc != 1) return false;
    } else {
        if (ps + cs > max64) return false;
        // This is a ceiling division: 2500 at offset 54 with 1024 at offset 42 gives (2500 + 1023)
        // / 1024 = 3, so the field at offset 46 must hold 3.
        if (cc != (ps + cs - 1) / cs) return false;
    }
    // Their product must also fit in 64 bits.
    return cs * cc <= max64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, format::HEADER_LEN> bytes{};
    // Inputs shorter than the header are zero-padded, so the parser always sees a full array.
    std::copy_n(data, std::min(size, bytes.size()), bytes.begin());

    auto header = format::Header::from_bytes(bytes);
    const bool expected_ok = header_rules_hold(bytes);
    if (header.has_value() != expected_ok)
        fuzz::fail(std::string("header verdict differs from the rules: parser says ") + (header ? "valid" : "invalid"));
    if (header) {
        // An accepted header must round-trip byte for byte.
        if (header->to_bytes() != bytes) fuzz::fail("parsed header does not serialise to its bytes");
        if (!format::chunk_fields_valid(header->chunk_size, header->chunk_count, header->plaintext_size))
            fuzz::fail("parsed header fails chunk_fields_valid");
    } else if (header.error().kind() != format::FormatError::Kind::InvalidHeader) {
        fuzz::fail("header refusal is not InvalidHeader: " + std::string(header.error().debug_name()));
    }

    // The whole reader, only where no Argon2id run can happen.
    if (size < format::HEADER_LEN || !header || !header->params.validate()) {
        // No key derivation can start here, because the input is short, the header is refused or
        // its cost fails validate, so any success fails the run.
        auto r = format::decrypt_bytes(std::span(data, size), "password");
        if (r) fuzz::fail("decrypt_bytes accepted a container it could not have derived a key for");
        using K = format::FormatError::Kind;
        const K k = r.error().kind();
        // Short input must be Truncated even when its zero-padded header parses.
        if (size < format::HEADER_LEN && k != K::Truncated) fuzz::fail("short input is not Truncated");
        if (size >= format::HEADER_LEN && !header && k != K::InvalidHeader)
            fuzz::fail("bad header is not InvalidHeader");
        // When a valid header has its tag present, an out-of-policy cost must be refused with
        // Argon2ParamsOutOfPolicy.
        if (header && size >= format::HEADER_LEN + format::HEADER_TAG_LEN &&
            (k != K::Crypto || r.error().crypto_error() != crypto::CryptoError::Argon2ParamsOutOfPolicy))
            fuzz::fail("out-of-policy cost is not Argon2ParamsOutOfPolicy: " + std::string(r.error().debug_name()));
        // When a valid header has no room for its tag, the input must be Truncated, ahead of the
        // cost check.
        if (header && size < format::HEADER_LEN + format::HEADER_TAG_LEN && k != K::Truncated)
            fuzz::fail("missing tag is not Truncated");
    }
    return 0;
}
