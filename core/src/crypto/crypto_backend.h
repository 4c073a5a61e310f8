// The calls that differ between the two cryptographic backends the engine
// can be built with (OpenSSL, or libgcrypt), and Argon2id, which both take
// from libgcrypt (argon2_gcrypt.cpp). crypto.cpp holds everything else,
// checks and wiping included, so a backend only computes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "crypto.h"

namespace crypto::backend {

// libgcrypt initialised, once, from any thread.
void ensure_gcrypt();

// Argon2id, version 0x13, one thread per lane while threads can be started,
// the others on the caller's thread. Lengths fit in 32 bits.
// On failure `out` may hold anything: the caller wipes it.
std::expected<void, CryptoError> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> secret,
                                          std::span<const std::uint8_t> associated_data, std::uint32_t memory_kib,
                                          std::uint32_t iterations, std::uint32_t lanes, std::span<std::uint8_t> out);

// The operating system's secure generator; false when it cannot answer.
bool fill_random(std::span<std::uint8_t> out);

// AES-256-GCM with a 96-bit nonce: `ciphertext` is as long as `plaintext`.
bool gcm_seal(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
              std::span<const std::uint8_t> associated_data, std::uint8_t* ciphertext,
              std::span<std::uint8_t, TAG_LEN> tag);
// False when the tag does not match; `plaintext` may then hold anything.
bool gcm_open(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> ciphertext,
              std::span<const std::uint8_t, TAG_LEN> tag, std::span<const std::uint8_t> associated_data,
              std::uint8_t* plaintext);

// False when the digest cannot be computed at all.
bool sha256(std::span<const std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 32> out);

}  // namespace crypto::backend
