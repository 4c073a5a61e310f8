// The .enc container: version 1 (password, Argon2id), version 2 (raw key with
// a key-source section), file and in-memory operations.
//
// Chunks of one container are sealed and opened on all cores; the bytes are
// those of a sequential writer, and the progress sink is called on the
// caller's thread, once per chunk, in chunk order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto.h"
#include "format_error.h"

namespace format {

inline constexpr std::array<std::uint8_t, 4> MAGIC{0x45, 0x4E, 0x43, 0x31};  // "ENC1"
inline constexpr std::uint8_t VERSION_1 = 1;
inline constexpr std::uint8_t VERSION_2 = 2;
inline constexpr std::size_t HEADER_LEN = 62;
inline constexpr std::size_t HEADER_TAG_LEN = crypto::TAG_LEN;
inline constexpr std::uint32_t CHUNK_SIZE = 1048576;
inline constexpr std::uint32_t MIN_CHUNK_SIZE = 1024;
inline constexpr std::uint32_t MAX_CHUNK_SIZE = 67108864;
inline constexpr std::size_t CHUNK_AAD_LEN = 41;
inline constexpr std::size_t MAX_RECIPIENTS = 64;
inline constexpr std::size_t MAX_LABEL_LEN = 256;
inline constexpr std::size_t MAX_WRAPPED_KEY_LEN = 1024;

// ---- Version 1 layout -------------------------------------------------------

struct Header {
    crypto::Salt salt{};
    crypto::Argon2Params params{};
    crypto::Nonce base_nonce{};
    std::uint32_t chunk_size = CHUNK_SIZE;
    std::uint64_t chunk_count = 1;
    std::uint64_t plaintext_size = 0;

    // Exactly 62 bytes; checks magic, version and the chunk fields, not the
    // Argon2id cost (derive_key does that first).
    static Result<Header> from_bytes(std::span<const std::uint8_t, HEADER_LEN> bytes);
    std::array<std::uint8_t, HEADER_LEN> to_bytes() const;
    bool operator==(const Header&) const = default;
};

// ---- Version 1 file operations ---------------------------------------------

// Seals `source` into a version 1 container at `destination`, verified by a
// full read-back before it replaces anything.
Result<void> encrypt_file_with_progress(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        std::string_view password, const crypto::Argon2Params& params,
                                        const ProgressSink& progress);
Result<void> encrypt_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                          std::string_view password, const crypto::Argon2Params& params);

// Restores the plaintext of a version 1 container into `destination`
// (replaced only by the complete, authenticated plaintext).
Result<void> decrypt_file_with_progress(const std::filesystem::path& container,
                                        const std::filesystem::path& destination, std::string_view password,
                                        const ProgressSink& progress);
Result<void> decrypt_file(const std::filesystem::path& container, const std::filesystem::path& destination,
                          std::string_view password);

// ---- Version 2 --------------------------------------------------------------

struct Recipient {
    std::vector<std::uint8_t> label;        // at most 256 bytes
    std::vector<std::uint8_t> wrapped_key;  // at most 1024 bytes
    bool operator==(const Recipient&) const = default;
};

struct KeyRequirement {
    struct Password {
        bool operator==(const Password&) const = default;
    };
    struct Recipients {
        std::vector<Recipient> entries;
        bool operator==(const Recipients&) const = default;
    };
    std::variant<Password, Recipients> value;
    bool operator==(const KeyRequirement&) const = default;
};

// The key is taken over at once (the caller's RawKey is wiped by the move).
Result<void> encrypt_file_with_raw_key_and_progress(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination, crypto::RawKey key,
                                                    const std::vector<Recipient>& recipients,
                                                    const ProgressSink& progress);
Result<void> encrypt_file_with_raw_key(const std::filesystem::path& source, const std::filesystem::path& destination,
                                       crypto::RawKey key, const std::vector<Recipient>& recipients);
Result<void> decrypt_file_with_raw_key_and_progress(const std::filesystem::path& container,
                                                    const std::filesystem::path& destination, crypto::RawKey key,
                                                    const ProgressSink& progress);
Result<void> decrypt_file_with_raw_key(const std::filesystem::path& container, const std::filesystem::path& destination,
                                       crypto::RawKey key);

Result<KeyRequirement> inspect_key_requirement(const std::filesystem::path& container);

// Whether the regular file `path` (a final link not followed) is a container
// as far as can be told without its key: a version 1 or 2 header that passes
// every check, an Argon2id cost inside the policy, and exactly the length that
// header calls for. A file that merely starts with the magic is not one.
bool looks_like_container(const std::filesystem::path& path);

// ---- In memory --------------------------------------------------------------

Result<std::vector<std::uint8_t>> encrypt_bytes(std::span<const std::uint8_t> plaintext, std::string_view password,
                                                const crypto::Argon2Params& params);
Result<std::vector<std::uint8_t>> decrypt_bytes(std::span<const std::uint8_t> container, std::string_view password);

}  // namespace format
