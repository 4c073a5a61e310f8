// The cryptographic backend of the Windows build: libgcrypt for Argon2id,
// AES-256-GCM and SHA-256; random bytes from the system's own generator
// (system_random: BCryptGenRandom on Windows, getrandom elsewhere).
#include <gcrypt.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto_backend.h"
#include "fatal.h"
#include "system_random.h"

namespace crypto::backend {

namespace {

// libgcrypt must be initialised once before its first use, from any thread.
void ensure_initialised() {
    static const bool ready = [] {
        if (!gcry_check_version(GCRYPT_VERSION)) return false;
        // No key material lives in libgcrypt's own buffers beyond one call.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    if (!ready) fatal::abort("libgcrypt " GCRYPT_VERSION " indisponible");
}

// The lanes of one pass segment run on threads of their own; libgcrypt waits
// for all of them before the next segment.
struct Lanes {
    std::vector<std::thread> running;

    static int dispatch(void* self, gcry_kdf_job_fn_t job, void* priv) {
        try {
            static_cast<Lanes*>(self)->running.emplace_back(job, priv);
        } catch (const std::system_error&) {
            fatal::abort("impossible de démarrer un fil de travail");
        }
        return 0;
    }
    static int wait_all(void* self) {
        auto& running = static_cast<Lanes*>(self)->running;
        for (auto& t : running) t.join();
        running.clear();
        return 0;
    }
};

struct KdfHandle {
    gcry_kdf_hd_t h = nullptr;
    ~KdfHandle() {
        if (h) gcry_kdf_close(h);  // wipes the matrix before freeing it
    }
};

struct CipherHandle {
    gcry_cipher_hd_t h = nullptr;
    ~CipherHandle() {
        if (h) gcry_cipher_close(h);  // wipes the key schedule
    }
};

bool open_gcm(CipherHandle& c, KeyView key, const Nonce& nonce, std::span<const std::uint8_t> associated_data) {
    ensure_initialised();
    return gcry_cipher_open(&c.h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) == 0 &&
           gcry_cipher_setkey(c.h, key.data(), key.size()) == 0 &&
           gcry_cipher_setiv(c.h, nonce.data(), nonce.size()) == 0 &&
           (associated_data.empty() ||
            gcry_cipher_authenticate(c.h, associated_data.data(), associated_data.size()) == 0);
}

}  // namespace

std::expected<void, CryptoError> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> secret,
                                          std::span<const std::uint8_t> associated_data, std::uint32_t memory_kib,
                                          std::uint32_t iterations, std::uint32_t lanes, std::span<std::uint8_t> out) {
    ensure_initialised();
    // Lengths were checked to fit in 32 bits: unsigned long holds them on Windows too.
    const unsigned long param[4] = {static_cast<unsigned long>(out.size()), iterations, memory_kib, lanes};
    KdfHandle kdf;
    if (const gcry_error_t rc =
            gcry_kdf_open(&kdf.h, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, param, 4, password.data(), password.size(),
                          salt.data(), salt.size(), secret.empty() ? nullptr : secret.data(), secret.size(),
                          associated_data.empty() ? nullptr : associated_data.data(), associated_data.size()) != 0) {
        // The matrix is reserved here.
        if (gcry_err_code(rc) == GPG_ERR_ENOMEM) return std::unexpected(CryptoError::KeyDerivationFailed);
        return std::unexpected(CryptoError::InvalidParams);
    }
    Lanes running;
    const gcry_kdf_thread_ops_t ops{&running, &Lanes::dispatch, &Lanes::wait_all};
    const gcry_error_t rc = gcry_kdf_compute(kdf.h, lanes > 1 ? &ops : nullptr);
    Lanes::wait_all(&running);  // a failed pass returns with lanes still running
    if (rc != 0 || gcry_kdf_final(kdf.h, out.size(), out.data()) != 0)
        return std::unexpected(CryptoError::KeyDerivationFailed);
    return {};
}

bool fill_random(std::span<std::uint8_t> out) { return system_random::fill(out); }

bool gcm_seal(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> plaintext,
              std::span<const std::uint8_t> associated_data, std::uint8_t* ciphertext,
              std::span<std::uint8_t, TAG_LEN> tag) {
    CipherHandle c;
    return open_gcm(c, key, nonce, associated_data) &&
           (plaintext.empty() ||
            gcry_cipher_encrypt(c.h, ciphertext, plaintext.size(), plaintext.data(), plaintext.size()) == 0) &&
           gcry_cipher_gettag(c.h, tag.data(), tag.size()) == 0;
}

bool gcm_open(KeyView key, const Nonce& nonce, std::span<const std::uint8_t> ciphertext,
              std::span<const std::uint8_t, TAG_LEN> tag, std::span<const std::uint8_t> associated_data,
              std::uint8_t* plaintext) {
    CipherHandle c;
    return open_gcm(c, key, nonce, associated_data) &&
           (ciphertext.empty() ||
            gcry_cipher_decrypt(c.h, plaintext, ciphertext.size(), ciphertext.data(), ciphertext.size()) == 0) &&
           gcry_cipher_checktag(c.h, tag.data(), tag.size()) == 0;
}

bool sha256(std::span<const std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 32> out) {
    ensure_initialised();
    gcry_md_hd_t md = nullptr;
    if (gcry_md_open(&md, GCRY_MD_SHA256, 0) != 0) return false;
    for (const auto& p : parts) gcry_md_write(md, p.data(), p.size());
    const unsigned char* digest = gcry_md_read(md, GCRY_MD_SHA256);
    if (digest) std::copy(digest, digest + 32, out.begin());
    gcry_md_close(md);
    return digest != nullptr;
}

}  // namespace crypto::backend
