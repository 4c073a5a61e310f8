// The cryptographic backend of the Linux build: OpenSSL for AES-256-GCM,
// SHA-256 and random bytes (Argon2id comes from libgcrypt, as in every
// build: argon2_gcrypt.cpp).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "crypto/crypto_backend.h"

namespace crypto::backend {

bool fill_random(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length, so larger requests give false instead of being truncated.
    // The caller then aborts.
    return out.size() <= INT_MAX && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes int lengths: feed large buffers in pieces.
constexpr std::size_t EVP_STEP = std::size_t{1} << 30;

// Feeds the input in pieces of at most 1 GiB; for example, 2.5 GiB goes as 1, 1 and 0.5 GiB. GCM
// outputs as many bytes as it takes, so each piece lands at out + off. A null out makes the bytes
// count as associated data.
bool feed(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out) {
    int len = 0;
    for (std::size_t off = 0; off < in.size(); off += EVP_STEP) {
        const std::size_t n = std::min(EVP_STEP, in.size() - off);
        if (EVP_CipherUpdate(ctx, out ? out + off : nullptr, &len, in.data() + off, static_cast<int>(n)) != 1)
            return false;
    }
    return true;
}

Ctx make_ctx(KeyView key, const Nonce& nonce, bool encrypt) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    // The cipher is chosen first, then the IV length is set to NONCE_LEN, and only then are the
    // key and nonce given. Any failure returns null, and the unique_ptr frees the context.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_LEN), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1)
        return nullptr;
    return ctx;
}

}  // namespace

bool gcm_seal(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
              std::span<const std::uint8_t> associated_data, std::uint8_t* ciphertext,
              std::span<std::uint8_t, TAG_LEN> tag) {
    Ctx ctx = make_ctx(key, nonce, true);
    int len = 0;
    // Associated data must go in before the plaintext. The tag can be read only after
    // EncryptFinal.
    return ctx && feed(ctx.get(), associated_data, nullptr) && feed(ctx.get(), plaintext, ciphertext) &&
           EVP_EncryptFinal_ex(ctx.get(), ciphertext + plaintext.size(), &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LEN), tag.data()) == 1;
}

bool gcm_open(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> ciphertext,
              std::span<const std::uint8_t, TAG_LEN> tag, std::span<const std::uint8_t> associated_data,
              std::uint8_t* plaintext) {
    Ctx ctx = make_ctx(key, nonce, false);
    int len = 0;
    // The expected tag must be set before DecryptFinal, which is where the comparison happens. A
    // mismatch makes the whole call false.
    return ctx && feed(ctx.get(), associated_data, nullptr) && feed(ctx.get(), ciphertext, plaintext) &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LEN),
                               const_cast<std::uint8_t*>(tag.data())) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), plaintext + ciphertext.size(), &len) == 1;
}

bool sha256(std::span<const std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 32> out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    // Once ok is false, the later updates and the final call are skipped. The context is still
    // freed on every path.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (const auto& p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace crypto::backend
