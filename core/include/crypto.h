// Cryptographic primitives of the container format: Argon2id key derivation
// under a cost policy, AES-256-GCM over one buffer, secure random values, the
// per-chunk nonce sequence and key types that wipe themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

inline constexpr std::size_t SALT_LEN = 16;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t TAG_LEN = 16;

using Salt = std::array<std::uint8_t, SALT_LEN>;
using Nonce = std::array<std::uint8_t, NONCE_LEN>;
using KeyBytes = std::array<std::uint8_t, KEY_LEN>;
using KeyView = std::span<const std::uint8_t, KEY_LEN>;

enum class CryptoError {
    InvalidParams,
    Argon2ParamsOutOfPolicy,
    KeyDerivationFailed,
    AuthenticationFailed,
    NonceSequenceExhausted,
};

// French display text.
std::string message(CryptoError e);
// The variant's name, e.g. "AuthenticationFailed".
std::string_view debug_name(CryptoError e);

struct Argon2Params {
    std::uint32_t memory_kib = 0;
    std::uint32_t iterations = 0;
    std::uint8_t parallelism = 0;

    static constexpr std::uint32_t MIN_MEMORY_KIB = 8192;
    static constexpr std::uint32_t MAX_MEMORY_KIB = 1048576;
    static constexpr std::uint32_t MIN_ITERATIONS = 1;
    static constexpr std::uint32_t MAX_ITERATIONS = 50;
    static constexpr std::uint8_t MIN_PARALLELISM = 1;
    static constexpr std::uint8_t MAX_PARALLELISM = 16;

    // The cost policy: a header read from an untrusted file must not make us
    // spend more than 1 GiB, 50 passes or 16 lanes.
    std::expected<void, CryptoError> validate() const;
    bool operator==(const Argon2Params&) const = default;
};

inline constexpr Argon2Params DEFAULT_KDF_PARAMS{65536, 3, 4};

// Overwrites every byte with zero; the compiler may not elide the writes.
void purge(std::span<std::uint8_t> bytes);

// 32 key bytes that are wiped when released and wiped at the source when moved
// from. They live in the locked arena of secret_memory (out of swap and core
// dumps), or in the key itself once that arena is full. Only the two key
// kinds below are built on it.
class WipedKey {
public:
    WipedKey(const WipedKey&) = delete;
    WipedKey& operator=(const WipedKey&) = delete;

    KeyView bytes() const { return KeyView(bytes_, KEY_LEN); }

protected:
    explicit WipedKey(std::span<const std::uint8_t, KEY_LEN> bytes);
    WipedKey(WipedKey&& other) noexcept;
    WipedKey& operator=(WipedKey&& other) noexcept;
    ~WipedKey();

    // Wipes this key's own bytes, once they have been handed on.
    void wipe();

private:
    WipedKey() noexcept;  // zero bytes in their place

    std::uint8_t* bytes_;  // in the arena, or spare_
    KeyBytes spare_{};
};

// 32-byte AES-256 key of one container.
class DerivedKey : public WipedKey {
public:
    explicit DerivedKey(std::span<const std::uint8_t, KEY_LEN> bytes) : WipedKey(bytes) {}
};

// 32 key bytes supplied by a caller instead of a password.
class RawKey : public WipedKey {
public:
    explicit RawKey(std::span<const std::uint8_t, KEY_LEN> bytes) : WipedKey(bytes) {}

    static RawKey generate_random();
    // Moves the bytes into a DerivedKey; this key's own bytes are wiped.
    DerivedKey into_derived_key() &&;
};

// Nonce generator of one container: base_nonce XOR (0^32 || BE64(counter)).
// The all-ones counter is reserved for the header tag and never handed out.
struct NonceSequence {
    std::uint64_t counter = 0;
    Nonce base_nonce{};

    std::expected<Nonce, CryptoError> next();
};

// The nonce for a given counter value, without the exhaustion check.
Nonce nonce_for_counter(const Nonce& base_nonce, std::uint64_t counter);

// Argon2id (version 0x13, 32-byte output) under the cost policy. The password
// bytes are used as given.
std::expected<DerivedKey, CryptoError> derive_key(std::string_view password,
                                                  std::span<const std::uint8_t, SALT_LEN> salt,
                                                  const Argon2Params& params);

// The raw Argon2id primitive with optional secret and associated data and no
// policy check; derive_key builds on it. Output length is out.size().
std::expected<void, CryptoError> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> secret,
                                          std::span<const std::uint8_t> associated_data, std::uint32_t memory_kib,
                                          std::uint32_t iterations, std::uint32_t lanes, std::span<std::uint8_t> out);

// Operating-system CSPRNG. An unavailable generator is fatal (never returns).
void fill_random(std::span<std::uint8_t> out);
// Whether the generator gives bytes now, asked without the fatal end: a
// caller checks it first to report its failure as a result.
bool random_available();
Salt generate_salt();
Nonce generate_base_nonce();

// AES-256-GCM: ciphertext followed by the 16-byte tag.
std::expected<std::vector<std::uint8_t>, CryptoError> encrypt_buffer(KeyView key, const Nonce& nonce,
                                                                     std::span<const std::uint8_t> plaintext,
                                                                     std::span<const std::uint8_t> associated_data);
// Checks the tag before returning anything; the result is 16 bytes shorter.
std::expected<std::vector<std::uint8_t>, CryptoError> decrypt_buffer(KeyView key, const Nonce& nonce,
                                                                     std::span<const std::uint8_t> sealed,
                                                                     std::span<const std::uint8_t> associated_data);

// Allocation-free forms used by the chunk loops. `out` must be exactly
// plaintext.size() + TAG_LEN (seal) or sealed.size() - TAG_LEN (open). On an
// authentication failure `out` is wiped.
std::expected<void, CryptoError> seal_into(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                                           std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> out);
std::expected<void, CryptoError> open_into(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                           std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> out);

// SHA-256 of the concatenation of the parts.
std::array<std::uint8_t, 32> sha256(std::span<const std::span<const std::uint8_t>> parts);

}  // namespace crypto
