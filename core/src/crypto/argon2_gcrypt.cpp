// Argon2id for both builds, from libgcrypt: it hands each lane of a pass
// segment to the caller to run, so a lane that finds no thread runs on the
// caller's own and the derivation goes on with the threads there are (its
// result does not depend on them). libargon2 starts its threads itself, and
// one that fails to start leaves the others running on freed memory.
#include <gcrypt.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "crypto/bulk_memory.h"
#include "crypto/crypto_backend.h"
#include "base/fatal.h"
#include "base/engine_threads.h"

namespace crypto::backend {

namespace {

// libgcrypt's allocations go through these, so that the Argon2id matrix lies
// on large pages as the engine's other large buffers do (on small pages a
// derivation takes about twice as long). Each block starts with its size.
constexpr std::size_t HEADER = 64;  // keeps the alignment malloc gives
constexpr std::size_t LARGE = std::size_t{1} << 20;

std::size_t size_of(void* block) {
    std::size_t n = 0;
    std::memcpy(&n, static_cast<std::uint8_t*>(block) - HEADER, sizeof n);
    return n;
}

void* allocate(std::size_t n) {
    if (n > SIZE_MAX - HEADER) return nullptr;
    auto* p = n >= LARGE ? bulk_memory::allocate(n + HEADER) : static_cast<std::uint8_t*>(std::malloc(n + HEADER));
    if (!p) return nullptr;
    std::memcpy(p, &n, sizeof n);
    return p + HEADER;
}

void release(void* block) {
    if (!block) return;
    const std::size_t n = size_of(block);
    auto* p = static_cast<std::uint8_t*>(block) - HEADER;
    if (n >= LARGE)
        bulk_memory::release(p, n + HEADER);
    else
        std::free(p);
}

void* reallocate(void* block, std::size_t n) {
    if (!block) return allocate(n);
    void* moved = allocate(n);
    if (!moved) return nullptr;
    std::memcpy(moved, block, std::min(n, size_of(block)));
    release(block);
    return moved;
}

int never_secure(const void*) { return 0; }

}  // namespace

void ensure_gcrypt() {
    static const bool ready = [] {
        // Only before libgcrypt's first initialisation, by us or anyone.
        if (!gcry_control(GCRYCTL_ANY_INITIALIZATION_P))
            gcry_set_allocation_handler(allocate, allocate, never_secure, reallocate, release);
        if (!gcry_check_version(GCRYPT_VERSION)) return false;
        // No key material lives in libgcrypt's own buffers beyond one call.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    if (!ready) fatal::abort("libgcrypt " GCRYPT_VERSION " indisponible");
}

namespace {

// The lanes of one pass segment; libgcrypt waits for all of them before the
// next segment.
struct Lanes {
    std::vector<threads::Thread> running;  // room for every lane, reserved first

    static int dispatch(void* self, gcry_kdf_job_fn_t job, void* priv) {
        threads::Thread t;
        try {
            t = threads::start([job, priv] { job(priv); });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {}
        if (!t.joinable()) {
            job(priv);  // nothing started: this lane here
            return 0;
        }
        static_cast<Lanes*>(self)->running.push_back(std::move(t));
        return 0;
    }
    static int wait_all(void* self) {
        static_cast<Lanes*>(self)->running.clear();  // joins them
        return 0;
    }
};

struct KdfHandle {
    gcry_kdf_hd_t h = nullptr;
    ~KdfHandle() {
        if (h) gcry_kdf_close(h);  // wipes the matrix before freeing it
    }
};

}  // namespace

std::expected<void, CryptoError> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> secret,
                                          std::span<const std::uint8_t> associated_data, std::uint32_t memory_kib,
                                          std::uint32_t iterations, std::uint32_t lanes, std::span<std::uint8_t> out) {
    ensure_gcrypt();
    // Lengths were checked to fit in 32 bits: unsigned long holds them on Windows too.
    const unsigned long param[4] = {static_cast<unsigned long>(out.size()), iterations, memory_kib, lanes};
    KdfHandle kdf;
    const gcry_error_t opened =
        gcry_kdf_open(&kdf.h, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, param, 4, password.data(), password.size(),
                      salt.data(), salt.size(), secret.empty() ? nullptr : secret.data(), secret.size(),
                      associated_data.empty() ? nullptr : associated_data.data(), associated_data.size());
    if (opened != 0) {
        // The matrix is reserved here: short of memory, the derivation
        // failed; anything else is a refusal of the parameters.
        if (gcry_err_code(opened) == GPG_ERR_ENOMEM) return std::unexpected(CryptoError::KeyDerivationFailed);
        return std::unexpected(CryptoError::InvalidParams);
    }
    Lanes running;
    running.running.reserve(lanes);
    const gcry_kdf_thread_ops_t ops{&running, &Lanes::dispatch, &Lanes::wait_all};
    const gcry_error_t rc = gcry_kdf_compute(kdf.h, lanes > 1 ? &ops : nullptr);
    Lanes::wait_all(&running);  // a failed pass returns with lanes still running
    if (rc != 0 || gcry_kdf_final(kdf.h, out.size(), out.data()) != 0)
        return std::unexpected(CryptoError::KeyDerivationFailed);
    return {};
}

}  // namespace crypto::backend
