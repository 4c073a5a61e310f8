// The cryptographic backend of the Windows build: libgcrypt for AES-256-GCM
// and SHA-256 (and Argon2id, as in every build: argon2_gcrypt.cpp); random
// bytes from the system's own generator (system_random: BCryptGenRandom on
// Windows, getrandom elsewhere).
#include <gcrypt.h>

#include <algorithm>

#include "crypto/crypto_backend.h"
#include "crypto/system_random.h"

namespace crypto::backend {

namespace {

// Closes the handle on every return path, including when open_gcm fails partway.
struct CipherHandle {
    gcry_cipher_hd_t h = nullptr;
    ~CipherHandle() {
        if (h) gcry_cipher_close(h);  // wipes the key schedule
    }
};

bool open_gcm(CipherHandle& c, KeyView key, const Nonce& nonce, std::span<const std::uint8_t> associated_data) {
    ensure_gcrypt();
    // Each step runs only if the one before succeeded. The associated data is fed here, before any
    // encryption; empty associated data skips that call.
    return gcry_cipher_open(&c.h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) == 0 &&
           gcry_cipher_setkey(c.h, key.data(), key.size()) == 0 &&
           gcry_cipher_setiv(c.h, nonce.data(), nonce.size()) == 0 &&
           (associated_data.empty() ||
            gcry_cipher_authenticate(c.h, associated_data.data(), associated_data.size()) == 0);
}

}  // namespace

// Random bytes come from system_random, never from libgcrypt.
bool fill_random(std::span<std::uint8_t> out) { return system_random::fill(out); }

bool gcm_seal(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
              std::span<const std::uint8_t> associated_data, std::uint8_t* ciphertext,
              std::span<std::uint8_t, TAG_LEN> tag) {
    CipherHandle c;
    // An empty plaintext skips the encrypt call. The tag is read only after all data has gone
    // through.
    return open_gcm(c, key, nonce, associated_data) &&
           (plaintext.empty() ||
            gcry_cipher_encrypt(c.h, ciphertext, plaintext.size(), plaintext.data(), plaintext.size()) == 0) &&
           gcry_cipher_gettag(c.h, tag.data(), tag.size()) == 0;
}

bool gcm_open(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> ciphertext,
              std::span<const std::uint8_t, TAG_LEN> tag, std::span<const std::uint8_t> associated_data,
              std::uint8_t* plaintext) {
    CipherHandle c;
    // Decryption writes plaintext before checktag compares the tag. On a mismatch the caller wipes
    // that output.
    return open_gcm(c, key, nonce, associated_data) &&
           (ciphertext.empty() ||
            gcry_cipher_decrypt(c.h, plaintext, ciphertext.size(), ciphertext.data(), ciphertext.size()) == 0) &&
           gcry_cipher_checktag(c.h, tag.data(), tag.size()) == 0;
}

bool sha256(std::span<const std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 32> out) {
    // libgcrypt must be initialised before gcry_md_open.
    ensure_gcrypt();
    gcry_md_hd_t md = nullptr;
    if (gcry_md_open(&md, GCRY_MD_SHA256, 0) != 0) return false;
    for (const auto& p : parts) gcry_md_write(md, p.data(), p.size());
    const unsigned char* digest = gcry_md_read(md, GCRY_MD_SHA256);
    // The digest lives inside the handle, so it is copied out before gcry_md_close. A null digest
    // becomes false.
    if (digest) std::copy(digest, digest + 32, out.begin());
    gcry_md_close(md);
    return digest != nullptr;
}

}  // namespace crypto::backend
