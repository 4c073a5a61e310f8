// The .enc container: version 1 (password, Argon2id), version 2 (raw key with
// a key-source section), file and in-memory operations, and the sealed
// temporary stream used to keep intermediate files encrypted at rest.
//
// Chunks of one container are sealed and opened on all cores; the bytes are
// those of a sequential writer, and the progress sink is called on the
// caller's thread, once per chunk, in chunk order.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "crypto.h"
#include "tmp_file.h"
#include "io_error.h"
#include "io_streams.h"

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

using Digest = std::array<std::uint8_t, 32>;

class FormatError {
public:
    enum class Kind {
        WrongPassword,
        Corrupted,
        Truncated,
        InvalidHeader,
        Io,
        Crypto,
        Cancelled,
    };

    FormatError(Kind kind);  // payload-less variants only
    FormatError(io::IoError error);
    FormatError(crypto::CryptoError error);

    Kind kind() const { return kind_; }
    // The carried cause: set for Io / Crypto only.
    const io::IoError* io_error() const;
    std::optional<crypto::CryptoError> crypto_error() const;

    std::string message() const;
    std::string_view debug_name() const;
    bool operator==(const FormatError&) const = default;

private:
    Kind kind_;
    io::IoError io_;
    crypto::CryptoError crypto_ = crypto::CryptoError::InvalidParams;
};

template <class T>
using Result = std::expected<T, FormatError>;

// What a file operation reports after each chunk.
struct ProgressUpdate {
    std::uint64_t chunk_index = 0;
    std::uint64_t chunk_count = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    bool operator==(const ProgressUpdate&) const = default;
};

// Borrowed for one operation; answers true to continue, false to stop.
using ProgressSink = std::function<bool(ProgressUpdate)>;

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

// chunk_count of a new container: 1 when empty, else ceil(size / chunk_size).
std::uint64_t chunk_count_for(std::uint64_t plaintext_size, std::uint32_t chunk_size = CHUNK_SIZE);
// The header's chunk fields agree: chunk_size in range, chunk_count matching
// plaintext_size, and no 64-bit overflow between them.
bool chunk_fields_valid(std::uint32_t chunk_size, std::uint64_t chunk_count, std::uint64_t plaintext_size);

Digest header_digest(std::span<const std::uint8_t> header_bytes, std::span<const std::uint8_t, HEADER_TAG_LEN> tag);
// header digest || BE64(index) || last flag.
std::array<std::uint8_t, CHUNK_AAD_LEN> chunk_aad(const Digest& digest, std::uint64_t index, bool last);
crypto::Nonce chunk_nonce(const crypto::Nonce& base_nonce, std::uint64_t index);
crypto::Nonce header_tag_nonce(const crypto::Nonce& base_nonce);

// ---- Raw-key chunk layer ----------------------------------------------------

// Everything needed to seal or open the records of one container: the key,
// the base nonce, the header digest and the chunk geometry. Stateless per
// call, so chunks may be processed on any thread.
class ChunkLayer {
public:
    ChunkLayer(crypto::DerivedKey key, const crypto::Nonce& base_nonce, const Digest& digest, std::uint32_t chunk_size,
               std::uint64_t chunk_count, std::uint64_t plaintext_size);

    std::uint32_t chunk_size() const { return chunk_size_; }
    std::uint64_t chunk_count() const { return chunk_count_; }
    std::uint64_t plaintext_size() const { return plaintext_size_; }
    // Plaintext length of chunk `index`.
    std::size_t chunk_len(std::uint64_t index) const;
    // Seals chunk `index`; `record` must be plaintext.size() + 16 bytes.
    Result<void> seal(std::uint64_t index, std::span<const std::uint8_t> plaintext,
                      std::span<std::uint8_t> record) const;
    // Opens chunk `index` (Corrupted on failure); `plaintext` is record - 16.
    Result<void> open(std::uint64_t index, std::span<const std::uint8_t> record,
                      std::span<std::uint8_t> plaintext) const;
    crypto::KeyView key() const { return key_.bytes(); }

private:
    crypto::DerivedKey key_;
    crypto::Nonce base_nonce_;
    Digest digest_;
    std::uint32_t chunk_size_;
    std::uint64_t chunk_count_;
    std::uint64_t plaintext_size_;
};

// Fills `buf` entirely from `reader`; end of input first gives `at_eof`, a
// read error gives FormatError::Io (interrupted reads are retried below).
Result<void> read_exact_or(io::ByteSource& reader, std::span<std::uint8_t> buf, FormatError at_eof);

// ---- Version 1 file operations ---------------------------------------------

// Seals `source` into a version 1 container at `destination`, verified by a
// full read-back before it replaces anything.
Result<void> encrypt_file_with_progress(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        std::string_view password, const crypto::Argon2Params& params,
                                        const ProgressSink& progress);
Result<void> encrypt_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                          std::string_view password, const crypto::Argon2Params& params);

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
class KeyAhead {
public:
    KeyAhead(std::string_view password, const crypto::Argon2Params& params);
    KeyAhead(std::string_view password, const crypto::Salt& salt, const crypto::Argon2Params& params);
    ~KeyAhead();
    KeyAhead(const KeyAhead&) = delete;
    KeyAhead& operator=(const KeyAhead&) = delete;

    const crypto::Salt& salt() const { return salt_; }
    const crypto::Argon2Params& params() const { return params_; }
    // Waits for the derivation and hands over its outcome, once (a derivation
    // that threw, or found no thread, is run again here).
    std::expected<crypto::DerivedKey, crypto::CryptoError> take();

private:
    std::string_view password_;
    crypto::Argon2Params params_;
    crypto::Salt salt_;
    std::optional<std::expected<crypto::DerivedKey, crypto::CryptoError>> key_;
    std::thread thread_;
};

class SealedStreamReader;
// The same from a sealed temporary stream, read from its start, sealed with
// the key and salt of `key` (its cost goes into the header). Its records are
// the container's chunks, so each is opened and sealed again on the workers
// in one step.
Result<void> encrypt_sealed_with_progress(SealedStreamReader& source, const std::filesystem::path& destination,
                                          std::string_view password, KeyAhead& key, const ProgressSink& progress);

// Restores the plaintext of a version 1 container into `destination`
// (replaced only by the complete, authenticated plaintext).
Result<void> decrypt_file_with_progress(const std::filesystem::path& container,
                                        const std::filesystem::path& destination, std::string_view password,
                                        const ProgressSink& progress);
Result<void> decrypt_file(const std::filesystem::path& container, const std::filesystem::path& destination,
                          std::string_view password);

// Streams the plaintext of a version 1 container into `out`, chunk by chunk
// as each is authenticated. The stream is only known whole and untruncated
// when this returns success: on an error the caller must discard what it got.
// Sink write errors come back as FormatError::Io.
Result<void> decrypt_file_to_sink_with_progress(const std::filesystem::path& container, std::string_view password,
                                                io::ByteSink& out, const ProgressSink& progress);

// A new temporary file beside `target` (".corvane-tmp-" + 16 characters).
std::expected<TmpPathGuard, io::IoError> create_tmp_path(const std::filesystem::path& target);

// ---- Version 2 --------------------------------------------------------------

struct Recipient {
    std::vector<std::uint8_t> label;        // at most 256 bytes
    std::vector<std::uint8_t> wrapped_key;  // at most 1024 bytes
};

struct RecipientEntry {
    std::vector<std::uint8_t> label;
    std::vector<std::uint8_t> wrapped_key;
    bool operator==(const RecipientEntry&) const = default;
};

struct KeySource {
    struct Password {
        crypto::Salt salt;
        crypto::Argon2Params params;
        bool operator==(const Password&) const = default;
    };
    struct Recipients {
        std::vector<RecipientEntry> entries;
        bool operator==(const Recipients&) const = default;
    };
    std::variant<Password, Recipients> value;
    bool operator==(const KeySource&) const = default;
};

struct HeaderV2 {
    std::vector<std::uint8_t> header_bytes;  // magic .. plaintext_size, as read
    KeySource key_source;
    crypto::Nonce base_nonce{};
    std::uint32_t chunk_size = CHUNK_SIZE;
    std::uint64_t chunk_count = 1;
    std::uint64_t plaintext_size = 0;

    // Leaves `reader` at the header tag.
    static Result<HeaderV2> from_reader(io::ByteSource& reader);
};

// Serialises a version 2 header (without tag). No validation.
std::vector<std::uint8_t> serialize_header_v2(const KeySource& key_source, const crypto::Nonce& base_nonce,
                                              std::uint32_t chunk_size, std::uint64_t chunk_count,
                                              std::uint64_t plaintext_size);

struct KeyRequirement {
    struct Password {
        bool operator==(const Password&) const = default;
    };
    struct Recipients {
        std::vector<RecipientEntry> entries;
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

// ---- In memory --------------------------------------------------------------

Result<std::vector<std::uint8_t>> encrypt_bytes(std::span<const std::uint8_t> plaintext, std::string_view password,
                                                const crypto::Argon2Params& params);
Result<std::vector<std::uint8_t>> decrypt_bytes(std::span<const std::uint8_t> container, std::string_view password);

// ---- Sealed temporary stream ------------------------------------------------
//
// Keeps an intermediate file (a packed or decrypted archive) encrypted at
// rest under a one-time random key that lives only in memory. Length need not
// be known in advance, and bytes already written can be overwritten in place
// (patch), each rewrite of a record sealed under a fresh nonce. From where the
// writer starts, the file holds nothing but records; key, length and record
// versions stay in the SealedStream value.

// Key material and layout of one finished sealed stream; wiped when released.
class SealedStream {
public:
    std::uint64_t size() const { return size_; }

private:
    friend class SealedStreamWriter;
    friend class SealedStreamReader;
    SealedStream(crypto::RawKey key, std::uint64_t start, std::uint64_t size,
                 std::map<std::uint64_t, std::uint32_t> versions);
    crypto::RawKey key_;
    std::uint64_t start_ = 0;  // file offset of the first record
    std::uint64_t size_ = 0;
    std::map<std::uint64_t, std::uint32_t> versions_;  // records rewritten by patch
};

// Full records are sealed and written on threads of the writer's own, a few
// records behind the caller; the first failure there is returned by every
// later call.
class SealedStreamWriter : public io::PatchableSink {
public:
    // Writes from offset `start` of `file` (borrowed; what comes before is
    // the caller's: a temporary's mark); draws the one-time key.
    explicit SealedStreamWriter(io::File& file, std::uint64_t start = 0);
    ~SealedStreamWriter() override;
    SealedStreamWriter(const SealedStreamWriter&) = delete;
    SealedStreamWriter& operator=(const SealedStreamWriter&) = delete;

    std::expected<void, io::IoError> write(std::span<const std::uint8_t> data) override;
    std::uint64_t position() const override { return position_; }
    // InvalidInput beyond position(). A stored record that no longer opens
    // gives IoErrorKind::InvalidData.
    std::expected<void, io::IoError> patch(std::uint64_t offset, std::span<const std::uint8_t> data) override;
    // Seals the pending bytes and hands over the key material. The writer
    // must not be used afterwards.
    std::expected<SealedStream, io::IoError> finish();

private:
    static constexpr std::size_t SEALERS = 2;
    // Record buffers: one being filled, the others queued or being sealed.
    static constexpr std::size_t SLOTS = SEALERS + 2;

    std::expected<void, io::IoError> seal_record(std::uint64_t index, std::span<std::uint8_t> plain,
                                                 std::span<std::uint8_t> out);
    std::expected<void, io::IoError> hand_off();
    std::expected<void, io::IoError> drain();
    std::expected<void, io::IoError> failure();  // under mu_
    bool failed() const { return error_ || exception_; }
    void stop();
    void run(std::size_t sealer);

    io::File& file_;
    std::uint64_t start_;
    crypto::RawKey key_;
    std::array<std::vector<std::uint8_t>, SLOTS> slots_;  // record i in slots_[i % SLOTS]
    std::size_t fill_ = 0;                                // bytes of the record being filled
    std::vector<std::uint8_t> record_;                    // the caller's sealed record
    std::array<std::vector<std::uint8_t>, SEALERS> sealing_;
    std::uint64_t position_ = 0;
    std::map<std::uint64_t, std::uint32_t> versions_;
    bool finished_ = false;
    bool no_sealers_ = false;  // none could start: records are sealed on the caller's thread

    std::mutex mu_;
    std::condition_variable work_cv_;  // a record queued, or stopping
    std::condition_variable done_cv_;  // a record written, or a failure
    // Under mu_. Records [taken_, queued_) wait for a sealer.
    std::uint64_t queued_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t done_ = 0;
    std::array<bool, SLOTS> busy_{};  // handed over, not yet written
    bool stopping_ = false;
    std::optional<io::IoError> error_;
    std::exception_ptr exception_;  // thrown again on the caller's thread
    std::array<std::thread, SEALERS> sealers_;
};

class SealedStreamReader : public io::ByteSource {
public:
    // Reads `file` (borrowed) from where the writer began. A record that does not open
    // gives IoErrorKind::InvalidData; a short file UnexpectedEof.
    SealedStreamReader(io::File& file, SealedStream stream);
    ~SealedStreamReader() override;
    SealedStreamReader(const SealedStreamReader&) = delete;
    SealedStreamReader& operator=(const SealedStreamReader&) = delete;

    std::expected<std::size_t, io::IoError> read(std::span<std::uint8_t> buf) override;
    std::uint64_t size() const { return stream_.size(); }

    // Record by record, for a caller that opens them on several threads:
    // record i holds stream bytes [i * CHUNK_SIZE, i * CHUNK_SIZE + record_len(i)).
    std::size_t record_len(std::uint64_t index) const;
    // Reads record i as stored (record_len(i) + TAG_LEN bytes into `rec`);
    // the caller's thread only, like read().
    std::expected<void, io::IoError> read_record(std::uint64_t index, std::span<std::uint8_t> rec);
    // Opens a record read by read_record into `plain` (record_len(i) bytes).
    // Touches no reader state: safe on any thread.
    std::expected<void, io::IoError> open_record(std::uint64_t index, std::span<const std::uint8_t> rec,
                                                 std::span<std::uint8_t> plain) const;

private:
    std::expected<void, io::IoError> load(std::uint64_t index);
    io::File& file_;
    SealedStream stream_;
    std::vector<std::uint8_t> plain_;
    std::vector<std::uint8_t> record_;
    std::uint64_t loaded_ = UINT64_MAX;
    std::uint64_t position_ = 0;
};

}  // namespace format
