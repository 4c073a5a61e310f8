/*
 * Provides the engine's cryptographic primitives: error texts, Argon2id key derivation through
 * libargon2 with policy checks, random salts, keys and nonces, AES-256-GCM sealing and opening,
 * and SHA-256. Keys are held in WipedKey-based types that wipe their bytes on move and
 * destruction, and every temporary copy of key material or failed output is cleansed with purge.
 * Nonces come from one random base nonce plus a 64-bit counter, so callers draw a base once and
 * then take NonceSequence::next for each message. Any failure of the system random source or of
 * SHA-256 ends the process instead of returning an error.
 */
#include "crypto.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bulk_memory.h"
#include "fatal.h"

namespace crypto {

std::string message(CryptoError e) {
    switch (e) {
        case CryptoError::InvalidParams: return "paramètres Argon2id invalides";
        case CryptoError::Argon2ParamsOutOfPolicy: return "paramètres Argon2id hors politique de sécurité (min/max)";
        case CryptoError::KeyDerivationFailed: return "échec de la dérivation de clé";
        case CryptoError::AuthenticationFailed:
            return "échec d'authentification (mot de passe incorrect ou donnée altérée)";
        case CryptoError::NonceSequenceExhausted: return "séquence de nonces épuisée (compteur 64 bits atteint)";
    }
    // Reached only for a value outside the declared enumerators, since every named case returns
    // above.
    return "erreur cryptographique";
}

std::string_view debug_name(CryptoError e) {
    switch (e) {
        case CryptoError::InvalidParams: return "InvalidParams";
        case CryptoError::Argon2ParamsOutOfPolicy: return "Argon2ParamsOutOfPolicy";
        case CryptoError::KeyDerivationFailed: return "KeyDerivationFailed";
        case CryptoError::AuthenticationFailed: return "AuthenticationFailed";
        case CryptoError::NonceSequenceExhausted: return "NonceSequenceExhausted";
    }
    // An out-of-range value gives an empty view rather than a name.
    return {};
}

std::expected<void, CryptoError> Argon2Params::validate() const {
    // All bounds are inclusive, so a value equal to a MIN or MAX constant passes; one field out of
    // range is enough to refuse the whole set.
    const bool ok = memory_kib >= MIN_MEMORY_KIB && memory_kib <= MAX_MEMORY_KIB && iterations >= MIN_ITERATIONS &&
                    iterations <= MAX_ITERATIONS && parallelism >= MIN_PARALLELISM && parallelism <= MAX_PARALLELISM;
    if (!ok) return std::unexpected(CryptoError::Argon2ParamsOutOfPolicy);
    return {};
}

void purge(std::span<std::uint8_t> bytes) {
    // OPENSSL_cleanse is used instead of memset so the zeroing is not dropped by the compiler; an
    // empty span skips the call.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// ---- keys -------------------------------------------------------------------

WipedKey::WipedKey(std::span<const std::uint8_t, KEY_LEN> bytes) { std::memcpy(bytes_.data(), bytes.data(), KEY_LEN); }
// The source is copied and then wiped, so exactly one live object holds the key bytes after a
// move.
WipedKey::WipedKey(WipedKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
WipedKey& WipedKey::operator=(WipedKey&& other) noexcept {
    // The self-move guard matters: without it the wipe would erase the bytes just assigned.
    if (this != &other) {
        bytes_ = other.bytes_;
        other.wipe();
    }
    return *this;
}
WipedKey::~WipedKey() { wipe(); }
void WipedKey::wipe() { purge(bytes_); }

RawKey RawKey::generate_random() {
    // The random bytes pass through a stack array, which is purged once the key holds its own
    // copy.
    KeyBytes tmp;
    fill_random(tmp);
    RawKey key(tmp);
    purge(tmp);
    return key;
}

DerivedKey RawKey::into_derived_key() && {
    DerivedKey key(bytes());
    // Consumes the raw key: the derived key gets its own copy and this object is left wiped.
    wipe();
    return key;
}

// ---- nonces -----------------------------------------------------------------

Nonce nonce_for_counter(const Nonce& base_nonce, std::uint64_t counter) {
    Nonce n = base_nonce;
    // XORs the counter big-endian into bytes 4 through 11, leaving the first four base bytes
    // untouched; for counter 0x0102, byte 10 is XORed with 0x01 and byte 11 with 0x02, and counter
    // 0 returns the base nonce itself.
    for (int i = 0; i < 8; ++i) n[4 + i] ^= static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return n;
}

std::expected<Nonce, CryptoError> NonceSequence::next() {
    // The counter value UINT64_MAX is never used, so the sequence yields at most UINT64_MAX
    // distinct nonces, counters 0 through UINT64_MAX - 1.
    if (counter == UINT64_MAX) return std::unexpected(CryptoError::NonceSequenceExhausted);
    Nonce n = nonce_for_counter(base_nonce, counter);
    ++counter;
    return n;
}

// ---- Argon2id -----------------------------------------------------------------

std::expected<void, CryptoError> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> secret,
                                          std::span<const std::uint8_t> associated_data, std::uint32_t memory_kib,
                                          std::uint32_t iterations, std::uint32_t lanes, std::span<std::uint8_t> out) {
    // Every length is rejected above 32 bits because argon2_context stores them as uint32_t and
    // the casts below would otherwise truncate.
    if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX || secret.size() > UINT32_MAX ||
        associated_data.size() > UINT32_MAX || out.size() > UINT32_MAX)
        return std::unexpected(CryptoError::InvalidParams);
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    // libargon2 does not write through these pointers without the clear flags.
    ctx.pwd = const_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    // Empty optional inputs are passed as null with length zero.
    ctx.secret = secret.empty() ? nullptr : const_cast<std::uint8_t*>(secret.data());
    ctx.secretlen = static_cast<std::uint32_t>(secret.size());
    ctx.ad = associated_data.empty() ? nullptr : const_cast<std::uint8_t*>(associated_data.data());
    ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
    ctx.t_cost = iterations;
    ctx.m_cost = memory_kib;
    ctx.lanes = lanes;
    // Threads equal lanes, so parallelism from the parameters also sets how many threads libargon2
    // starts.
    ctx.threads = lanes;  // one thread per lane
    ctx.version = ARGON2_VERSION_13;
    // libargon2 wipes the matrix before it hands it back.
    ctx.allocate_cbk = [](std::uint8_t** memory, std::size_t bytes) {
        *memory = bulk_memory::allocate(bytes);
        return *memory ? static_cast<int>(ARGON2_OK) : static_cast<int>(ARGON2_MEMORY_ALLOCATION_ERROR);
    };
    ctx.free_cbk = [](std::uint8_t* memory, std::size_t bytes) { bulk_memory::release(memory, bytes); };
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc == ARGON2_OK) return {};
    // The output may be partly written on failure, so it is cleansed before any error is returned.
    purge(out);
    switch (rc) {
        case ARGON2_MEMORY_ALLOCATION_ERROR:
        // Memory and thread failures count as a failed derivation; every other libargon2 code is
        // reported as bad parameters.
        case ARGON2_THREAD_FAIL: return std::unexpected(CryptoError::KeyDerivationFailed);
        default: return std::unexpected(CryptoError::InvalidParams);
    }
}

std::expected<DerivedKey, CryptoError> derive_key(std::string_view password,
                                                  std::span<const std::uint8_t, SALT_LEN> salt,
                                                  const Argon2Params& params) {
    // The cost may come from an untrusted header: check it before any work.
    if (auto ok = params.validate(); !ok) return std::unexpected(ok.error());
    KeyBytes out{};
    // No secret or associated data is used here: the key depends only on the password, the salt
    // and the three cost values.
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
    if (out.empty()) return;
    // Lengths above INT_MAX cannot be passed to RAND_bytes, and both that case and a failed call
    // abort, so callers never receive unfilled bytes.
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        fatal::abort("source d'entropie du système indisponible");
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

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes int lengths: feed large buffers in pieces.
constexpr std::size_t EVP_STEP = std::size_t{1} << 30;

// EVP_CipherUpdate with a null output feeds associated data; each piece is at most EVP_STEP bytes,
// so 3 GiB plus 5 bytes takes four calls.
bool feed_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
    int len = 0;
    for (std::size_t off = 0; off < aad.size(); off += EVP_STEP) {
        const std::size_t n = std::min(EVP_STEP, aad.size() - off);
        if (EVP_CipherUpdate(ctx, nullptr, &len, aad.data() + off, static_cast<int>(n)) != 1) return false;
    }
    return true;
}

bool feed_data(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out) {
    int len = 0;
    for (std::size_t off = 0; off < in.size(); off += EVP_STEP) {
        const std::size_t n = std::min(EVP_STEP, in.size() - off);
        // Output for each piece lands at the same offset as its input, so ciphertext and plaintext
        // stay aligned byte for byte.
        if (EVP_CipherUpdate(ctx, out + off, &len, in.data() + off, static_cast<int>(n)) != 1) return false;
    }
    return true;
}

Ctx make_ctx(KeyView key, const Nonce& nonce, bool encrypt) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    // Initialisation is split in two so the IV length can be set after the cipher is chosen and
    // before the key and nonce are loaded.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_LEN), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1)
        return nullptr;
    return ctx;
}

}  // namespace

std::expected<void, CryptoError> seal_into(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
                                           std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> out) {
    // A size mismatch is reported as AuthenticationFailed, the only error this function returns.
    if (out.size() != plaintext.size() + TAG_LEN) return std::unexpected(CryptoError::AuthenticationFailed);
    Ctx ctx = make_ctx(key, nonce, true);
    int len = 0;
    if (!ctx || !feed_aad(ctx.get(), associated_data) || !feed_data(ctx.get(), plaintext, out.data()) ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LEN),
                            out.data() + plaintext.size()) != 1) {
        purge(out);
        return std::unexpected(CryptoError::AuthenticationFailed);
    }
    return {};
}

std::expected<void, CryptoError> open_into(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> sealed,
                                           std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> out) {
    // Input shorter than a tag, or an output not exactly the ciphertext length, is refused before
    // any decryption.
    if (sealed.size() < TAG_LEN || out.size() != sealed.size() - TAG_LEN)
        return std::unexpected(CryptoError::AuthenticationFailed);
    const auto body = sealed.first(sealed.size() - TAG_LEN);
    std::uint8_t tag[TAG_LEN];
    // The trailing TAG_LEN bytes are the tag; it is set before the final call, which is where GCM
    // checks it.
    std::memcpy(tag, sealed.data() + body.size(), TAG_LEN);
    Ctx ctx = make_ctx(key, nonce, false);
    int len = 0;
    if (!ctx || !feed_aad(ctx.get(), associated_data) || !feed_data(ctx.get(), body, out.data()) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LEN), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + body.size(), &len) != 1) {
        // Never let unauthenticated plaintext escape.
        purge(out);
        return std::unexpected(CryptoError::AuthenticationFailed);
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, CryptoError> encrypt_buffer(KeyView key, const Nonce& nonce,
                                                                     std::span<const std::uint8_t> plaintext,
                                                                     std::span<const std::uint8_t> associated_data) {
    // Output is sized plaintext plus tag, so seal_into's exact-size check always passes here.
    std::vector<std::uint8_t> out(plaintext.size() + TAG_LEN);
    if (auto r = seal_into(key, nonce, plaintext, associated_data, out); !r) return std::unexpected(r.error());
    return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> decrypt_buffer(KeyView key, const Nonce& nonce,
                                                                     std::span<const std::uint8_t> sealed,
                                                                     std::span<const std::uint8_t> associated_data) {
    // Checked here too, because subtracting TAG_LEN from a shorter length would wrap around to a
    // huge allocation.
    if (sealed.size() < TAG_LEN) return std::unexpected(CryptoError::AuthenticationFailed);
    std::vector<std::uint8_t> out(sealed.size() - TAG_LEN);
    if (auto r = open_into(key, nonce, sealed, associated_data, out); !r) return std::unexpected(r.error());
    return out;
}

// ---- SHA-256 ----------------------------------------------------------------------

std::array<std::uint8_t, 32> sha256(std::span<const std::span<const std::uint8_t>> parts) {
    std::array<std::uint8_t, 32> out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    // Parts are hashed in order as one continuous message; once a step fails, later updates are
    // skipped.
    for (const auto& p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    // A null context or any failed step aborts the process instead of returning a zero digest.
    if (!ok) fatal::abort("SHA-256 indisponible");
    return out;
}

}  // namespace crypto
