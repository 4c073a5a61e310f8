// Internal: the version 2 header and its key-source section.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "format.h"
#include "io_streams.h"

namespace format {

struct KeySource {
    struct Password {
        crypto::Salt salt;
        crypto::Argon2Params params;
        bool operator==(const Password&) const = default;
    };
    struct Recipients {
        std::vector<Recipient> entries;
        bool operator==(const Recipients&) const = default;
    };
    std::variant<Password, Recipients> value;
    bool operator==(const KeySource&) const = default;
};

struct HeaderV2 {
    std::vector<std::uint8_t> header_bytes;  // magic .. plaintext_size, as read
    KeySource key_source;
    crypto::Nonce base_nonce{};
    std::uint32_t chunk_size = CHUNK_SIZE;
    std::uint64_t chunk_count = 1;
    std::uint64_t plaintext_size = 0;

    // Leaves `reader` at the header tag.
    static Result<HeaderV2> from_reader(io::ByteSource& reader);
};

// Serialises a version 2 header (without tag). No validation.
std::vector<std::uint8_t> serialize_header_v2(const KeySource& key_source, const crypto::Nonce& base_nonce,
                                              std::uint32_t chunk_size, std::uint64_t chunk_count,
                                              std::uint64_t plaintext_size);

}  // namespace format
