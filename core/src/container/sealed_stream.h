// Internal: the sealed temporary stream.
//
// Keeps an intermediate file (a packed or decrypted archive) encrypted at
// rest under a one-time random key that lives only in memory. Length need not
// be known in advance, and bytes already written can be overwritten in place
// (patch), each rewrite of a record sealed under a fresh nonce. From where the
// writer starts, the file holds nothing but records; key, length and record
// versions stay in the SealedStream value.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "crypto/bulk_memory.h"
#include "crypto.h"
#include "format.h"
#include "io_file.h"
#include "io_streams.h"
#include "base/engine_threads.h"

namespace format {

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
    std::array<bulk_memory::Buffer, SLOTS> slots_;  // record i in slots_[i % SLOTS]
    std::size_t fill_ = 0;                          // bytes of the record being filled
    bulk_memory::Buffer record_;                    // the caller's sealed record
    std::array<bulk_memory::Buffer, SEALERS> sealing_;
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
    std::array<threads::Thread, SEALERS> sealers_;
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
    bulk_memory::Buffer plain_;
    bulk_memory::Buffer record_;
    std::uint64_t loaded_ = UINT64_MAX;
    std::uint64_t position_ = 0;
};

}  // namespace format
