/*
 * Gathers the engine's cryptographic operations above a backend that only computes. It checks
 * lengths and the Argon2id cost, wipes outputs and temporaries on every failure path, names
 * errors, keeps keys in secret memory, derives nonces from counters, and seals and opens
 * AES-256-GCM buffers. A password goes through derive_key: the policy is checked before argon2id
 * runs, and the stack below the caller is overwritten once the backend returns. A failing random
 * source or SHA-256 ends the process through fatal::abort instead of returning an error.
 */
#include "crypto.h"

#include <array>
#include <cstring>

#include "crypto/crypto_backend.h"
#include "base/fatal.h"
#include "secret_memory.h"

namespace crypto {

// French text for the user. The switch has no default, so the final return only covers a value
// outside the listed enumerators.
std::string message(CryptoError e) {
    switch (e) {
        case CryptoError::InvalidParams: return "paramètres Argon2id invalides";
        case CryptoError::Argon2ParamsOutOfPolicy: return "paramètres Argon2id hors politique de sécurité (min/max)";
        case CryptoError::KeyDerivationFailed: return "échec de la dérivation de clé";
        case CryptoError::AuthenticationFailed:
            return "échec d'authentification (mot de passe incorrect ou donnée altérée)";
        case CryptoError::NonceSequenceExhausted: return "séquence de nonces épuisée (compteur 64 bits atteint)";
    }
    return "erreur cryptographique";
}

// Stable English identifiers for logs. A value outside the enumerators gives an empty view.
std::string_view debug_name(CryptoError e) {
    switch (e) {
        case CryptoError::InvalidParams: return "InvalidParams";
        case CryptoError::Argon2ParamsOutOfPolicy: return "Argon2ParamsOutOfPolicy";
        case CryptoError::KeyDerivationFailed: return "KeyDerivationFailed";
        case CryptoError::AuthenticationFailed: return "AuthenticationFailed";
        case CryptoError::NonceSequenceExhausted: return "NonceSequenceExhausted";
    }
    return {};
}

std::expected<void, CryptoError> Argon2Params::validate() const {
    // Every bound is inclusive. Any single field out of range gives Argon2ParamsOutOfPolicy;
    // InvalidParams is kept for the length checks in argon2id.
    const bool ok = memory_kib >= MIN_MEMORY_KIB && memory_kib <= MAX_MEMORY_KIB && iterations >= MIN_ITERATIONS &&
                    iterations <= MAX_ITERATIONS && parallelism >= MIN_PARALLELISM && parallelism <= MAX_PARALLELISM;
    if (!ok) return std::unexpected(CryptoError::Argon2ParamsOutOfPolicy);
    return {};
}

void purge(std::span<std::uint8_t> bytes) {
    if (bytes.empty()) return;
#if defined(__GNUC__) || defined(__clang__)
    std::memset(bytes.data(), 0, bytes.size());
    // The barrier makes the zeros observable, so the stores cannot be dropped
    // as dead even when the memory is released right after.
    __asm__ __volatile__("" : : "r"(bytes.data()) : "memory");
#else
    // Without GCC or Clang, the zeros are written byte by byte through a volatile pointer, which
    // the compiler must keep.
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
#endif
}

// ---- keys -------------------------------------------------------------------

WipedKey::WipedKey() noexcept : bytes_(secret_memory::allocate(KEY_LEN)) {
    // When the secret arena has no free slot or no pages, the key lives in spare_, inside the
    // object itself. The destructor tells the two cases apart by comparing bytes_ with
    // spare_.data().
    if (!bytes_) bytes_ = spare_.data();
}
WipedKey::WipedKey(std::span<const std::uint8_t, KEY_LEN> bytes) : WipedKey() {
    std::memcpy(bytes_, bytes.data(), KEY_LEN);
}
// Copies the bytes instead of taking the pointer, because each key keeps its own storage (an arena
// slot or its spare). The source is wiped, so only one copy stays live.
WipedKey::WipedKey(WipedKey&& other) noexcept : WipedKey() {
    std::memcpy(bytes_, other.bytes_, KEY_LEN);
    other.wipe();
}
WipedKey& WipedKey::operator=(WipedKey&& other) noexcept {
    if (this != &other) {
        // Overwrites this key's storage in place. The buffer is never exchanged, so the spare_
        // test in the destructor stays right.
        std::memcpy(bytes_, other.bytes_, KEY_LEN);
        other.wipe();
    }
    return *this;
}
WipedKey::~WipedKey() {
    // Needed for the spare_ case, which is never released. Arena::release also purges before it
    // frees a slot.
    wipe();
    if (bytes_ != spare_.data()) secret_memory::release(bytes_, KEY_LEN);
}
void WipedKey::wipe() { purge(std::span(bytes_, KEY_LEN)); }

RawKey RawKey::generate_random() {
    // The random bytes pass through this stack array, which is purged once the key holds its copy.
    KeyBytes tmp;
    fill_random(tmp);
    RawKey key(tmp);
    purge(tmp);
    return key;
}

DerivedKey RawKey::into_derived_key() && {
    // Rvalue-qualified: it consumes the RawKey. The bytes are copied into the DerivedKey, then
    // wiped from the source.
    DerivedKey key(bytes());
    wipe();
    return key;
}

// ---- nonces -----------------------------------------------------------------

Nonce nonce_for_counter(const Nonce& base_nonce, std::uint64_t counter) {
    Nonce n = base_nonce;
    // XORs the counter, most significant byte first, into bytes 4 to 11 of the base nonce. For
    // example, counter 0x0102 XORs 0x01 into byte 10 and 0x02 into byte 11. Distinct counters
    // therefore give distinct nonces for one base.
    for (int i = 0; i < 8; ++i) n[4 + i] ^= static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return n;
}

std::expected<Nonce, CryptoError> NonceSequence::next() {
    // UINT64_MAX itself is never used, so a sequence yields at most 2^64 - 1 nonces. Stopping here
    // keeps the counter from wrapping back to 0 and repeating that nonce.
    if (counter == UINT64_MAX) return std::unexpected(CryptoError::NonceSequenceExhausted);
    Nonce n = nonce_for_counter(base_nonce, counter);
    ++counter;
    return n;
}

// ---- Argon2id -----------------------------------------------------------------

namespace {

#if defined(__GNUC__) || defined(__clang__)
#define CORVANE_NOINLINE [[gnu::noinline]]
#else
#define CORVANE_NOINLINE __declspec(noinline)
#endif

// Overwrites the stack below the caller's frame, where the derivation ran:
// its last blocks, or vector registers that a lazily bound call or a signal
// saved there, would otherwise stay on the thread's stack, which is neither
// locked nor left out of dumps. Out of line, so that the buffer lies below.
CORVANE_NOINLINE void scrub_stack_below() {
    // 16 KiB, zeroed through purge, whose barrier keeps the stores from being dropped.
    std::array<std::uint8_t, std::size_t{16} << 10> below;
    purge(below);
}

}  // namespace

std::expected<void, CryptoError> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> secret,
                                          std::span<const std::uint8_t> associated_data, std::uint32_t memory_kib,
                                          std::uint32_t iterations, std::uint32_t lanes, std::span<std::uint8_t> out) {
    // The backend takes lengths that fit in 32 bits, so larger spans are refused here before any
    // work.
    if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX || secret.size() > UINT32_MAX ||
        associated_data.size() > UINT32_MAX || out.size() > UINT32_MAX)
        return std::unexpected(CryptoError::InvalidParams);
    auto rc = backend::argon2id(password, salt, secret, associated_data, memory_kib, iterations, lanes, out);
    // Runs on success and failure alike, right after the backend returns, so this frame lands
    // where the derivation's frames were.
    scrub_stack_below();
    // The backend may leave anything in out on failure.
    if (!rc) purge(out);
    return rc;
}

std::expected<DerivedKey, CryptoError> derive_key(std::string_view password,
                                                  std::span<const std::uint8_t, SALT_LEN> salt,
                                                  const Argon2Params& params) {
    // The cost may come from an untrusted header: check it before any work.
    if (auto ok = params.validate(); !ok) return std::unexpected(ok.error());
    // A zeroed stack array of KEY_LEN bytes. It is purged on both paths, after the key has taken
    // its copy on success.
    KeyBytes out{};
    // The password's characters are used as raw bytes, with no secret and no associated data.
    // Output length is KEY_LEN.
    auto rc = argon2id(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), salt, {}, {},
                       params.memory_kib, params.iterations, params.parallelism, out);
    if (!rc) {
        purge(out);
        return std::unexpected(rc.error());
    }
    DerivedKey key(out);
    purge(out);
    return key;
}

// ---- random -------------------------------------------------------------------

void fill_random(std::span<std::uint8_t> out) {
    // An empty span never reaches the backend. A failing generator ends the process, so callers
    // never receive unfilled bytes.
    if (!out.empty() && !backend::fill_random(out)) fatal::abort("source d'entropie du système indisponible");
}

bool random_available() {
    std::array<std::uint8_t, 16> probe{};
    // Calls the backend directly with a 16-byte probe, so an unavailable source gives false
    // instead of aborting.
    return backend::fill_random(probe);
}

Salt generate_salt() {
    Salt s;
    fill_random(s);
    return s;
}

Nonce generate_base_nonce() {
    Nonce n;
    fill_random(n);
    return n;
}

// ---- AES-256-GCM ----------------------------------------------------------------

std::expected<void, CryptoError> seal_into(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                                           std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> out) {
    // out must be exactly plaintext.size() + TAG_LEN: ciphertext in the first plaintext.size()
    // bytes, then the tag. A size mismatch is reported as AuthenticationFailed, the only error
    // these functions use.
    if (out.size() != plaintext.size() + TAG_LEN) return std::unexpected(CryptoError::AuthenticationFailed);
    if (!backend::gcm_seal(key, nonce, plaintext, associated_data, out.data(),
                           out.subspan(plaintext.size()).first<TAG_LEN>())) {
        // Wipes whatever the backend had written before it failed.
        purge(out);
        return std::unexpected(CryptoError::AuthenticationFailed);
    }
    return {};
}

std::expected<void, CryptoError> open_into(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                           std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> out) {
    // The sizes are checked before the subtraction is used, so a sealed span shorter than the tag
    // cannot underflow. body is everything except the trailing tag.
    if (sealed.size() < TAG_LEN || out.size() != sealed.size() - TAG_LEN)
        return std::unexpected(CryptoError::AuthenticationFailed);
    const auto body = sealed.first(sealed.size() - TAG_LEN);
    // The tag is copied out first: `out` may overlap the sealed bytes.
    std::array<std::uint8_t, TAG_LEN> tag;
    std::memcpy(tag.data(), sealed.data() + body.size(), TAG_LEN);
    if (!backend::gcm_open(key, nonce, body, tag, associated_data, out.data())) {
        // Never let unauthenticated plaintext escape.
        purge(out);
        return std::unexpected(CryptoError::AuthenticationFailed);
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, CryptoError> encrypt_buffer(KeyView key, const Nonce& nonce,
                                                                     std::span<const std::uint8_t> plaintext,
                                                                     std::span<const std::uint8_t> associated_data) {
    // Sized exactly, so the size check in seal_into always passes.
    std::vector<std::uint8_t> out(plaintext.size() + TAG_LEN);
    if (auto r = seal_into(key, nonce, plaintext, associated_data, out); !r) return std::unexpected(r.error());
    return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> decrypt_buffer(KeyView key, const Nonce& nonce,
                                                                     std::span<const std::uint8_t> sealed,
                                                                     std::span<const std::uint8_t> associated_data) {
    // Checked before sizing the vector, because sealed.size() - TAG_LEN would wrap around for
    // short input.
    if (sealed.size() < TAG_LEN) return std::unexpected(CryptoError::AuthenticationFailed);
    std::vector<std::uint8_t> out(sealed.size() - TAG_LEN);
    if (auto r = open_into(key, nonce, sealed, associated_data, out); !r) return std::unexpected(r.error());
    return out;
}

// ---- SHA-256 ----------------------------------------------------------------------

std::array<std::uint8_t, 32> sha256(std::span<const std::span<const std::uint8_t>> parts) {
    // The parts are hashed in order, as one message.
    std::array<std::uint8_t, 32> out{};
    // A failing digest ends the process, so callers always get a full 32-byte result.
    if (!backend::sha256(parts, out)) fatal::abort("SHA-256 indisponible");
    return out;
}

}  // namespace crypto
