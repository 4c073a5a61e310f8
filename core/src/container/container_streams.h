// Internal: the version 1 operations on streams the pipeline composes, and
// the key derived early for an encryption.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "crypto.h"
#include "format.h"
#include "io_streams.h"
#include "base/engine_threads.h"

namespace format {

// The same from any byte source of known length. Reads exactly `size` bytes
// and then checks that the source has ended: shorter or longer input is an
// I/O error and no container is placed.
Result<void> encrypt_source_with_progress(io::ByteSource& source, std::uint64_t size,
                                          const std::filesystem::path& destination, std::string_view password,
                                          const crypto::Argon2Params& params, const ProgressSink& progress);

// A key derived on a thread of its own while the caller does other work: the
// sealing key of an encryption (the pipeline packs its archive meanwhile; the
// salt is then drawn at once), or the read-back check's. `password` must
// outlive the object, whose destructor waits for the derivation.
class EarlyKey {
public:
    EarlyKey(std::string_view password, const crypto::Argon2Params& params);
    EarlyKey(std::string_view password, const crypto::Salt& salt, const crypto::Argon2Params& params);
    ~EarlyKey();
    EarlyKey(const EarlyKey&) = delete;
    EarlyKey& operator=(const EarlyKey&) = delete;

    const crypto::Salt& salt() const { return salt_; }
    const crypto::Argon2Params& params() const { return params_; }
    // Waits for the derivation and hands over its outcome, once (a derivation
    // that failed or threw, or found no thread, is run again here).
    std::expected<crypto::DerivedKey, crypto::CryptoError> take();

private:
    std::string_view password_;
    crypto::Argon2Params params_;
    crypto::Salt salt_;
    std::optional<std::expected<crypto::DerivedKey, crypto::CryptoError>> key_;
    threads::Thread thread_;
};

class SealedStreamReader;
// The same from a sealed temporary stream, read from its start, sealed with
// the key and salt of `key` (its cost goes into the header). Its records are
// the container's chunks, so each is opened and sealed again on the workers
// in one step.
Result<void> encrypt_sealed_with_progress(SealedStreamReader& source, const std::filesystem::path& destination,
                                          std::string_view password, EarlyKey& key, const ProgressSink& progress);

// Streams the plaintext of a version 1 container into `out`, chunk by chunk
// as each is authenticated. The stream is only known whole and untruncated
// when this returns success: on an error the caller must discard what it got.
// Sink write errors come back as FormatError::Io.
Result<void> decrypt_file_to_sink_with_progress(const std::filesystem::path& container, std::string_view password,
                                                io::ByteSink& out, const ProgressSink& progress);

}  // namespace format
