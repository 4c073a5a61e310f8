// Sealed temporary stream: records of up to CHUNK_SIZE plaintext bytes, each
// AES-256-GCM sealed under a one-time key. Record i sits at a fixed offset so
// it can be rewritten; its nonce is BE32(version) || BE64(i), the version
// counting its rewrites, so no nonce is ever used twice and an old copy of a
// rewritten record no longer opens.
#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "container/sealed_stream.h"

namespace format {

namespace {

// Every record slot is one full chunk plus tag wide, so record i always begins at start + i *
// RECORD_STRIDE whether it is full or not; only the final record may be shorter.
constexpr std::uint64_t RECORD_STRIDE = std::uint64_t{CHUNK_SIZE} + crypto::TAG_LEN;

// Example: index 3 at version 1 gives the bytes 00 00 00 01 00 00 00 00 00 00 00 03.
crypto::Nonce record_nonce(std::uint64_t index, std::uint32_t version) {
    crypto::Nonce n{};
    for (int i = 0; i < 4; ++i) n[i] = static_cast<std::uint8_t>(version >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
    return n;
}

// Indices missing from the map are at version 0, which is what the writer seals first copies with;
// only rewritten records get an entry.
std::uint32_t version_of(const std::map<std::uint64_t, std::uint32_t>& versions, std::uint64_t index) {
    auto it = versions.find(index);
    return it == versions.end() ? 0 : it->second;
}

io::IoError tampered() {
    return io::IoError::custom(io::IoErrorKind::InvalidData, "fichier temporaire altéré pendant l'opération");
}

io::IoError truncated() {
    return io::IoError::custom(io::IoErrorKind::UnexpectedEof, "fichier temporaire tronqué pendant l'opération");
}

}  // namespace

// Carries what the reader needs from the writer: the record key, where the records start, the
// plaintext size and the rewrite versions.
SealedStream::SealedStream(crypto::RawKey key, std::uint64_t start, std::uint64_t size,
                           std::map<std::uint64_t, std::uint32_t> versions)
    : key_(std::move(key)), start_(start), size_(size), versions_(std::move(versions)) {}

// ---- writer -------------------------------------------------------------------

SealedStreamWriter::SealedStreamWriter(io::File& file, std::uint64_t start)
    : file_(file), start_(start), key_(crypto::RawKey::generate_random()) {
    // The other buffers are sized when first needed: a small stream fills one
    // record and starts no sealing thread.
    record_ = bulk_memory::Buffer(RECORD_STRIDE);
}

// The buffers wipe themselves.
SealedStreamWriter::~SealedStreamWriter() { stop(); }

// Setting stopping_ under the lock before notifying means a sealer between its predicate check and
// its wait cannot miss the wake-up. Threads already joined are skipped, so repeated calls are
// harmless.
void SealedStreamWriter::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : sealers_)
        if (t.joinable()) t.join();
}

// Seals a fresh record, always at version 0, and writes it at its fixed offset; the plaintext is
// wiped once it is on disk. Rewrites go through patch, which bumps the version instead.
std::expected<void, io::IoError> SealedStreamWriter::seal_record(std::uint64_t index, std::span<std::uint8_t> plain,
                                                                 std::span<std::uint8_t> out) {
    out = out.first(plain.size() + crypto::TAG_LEN);
    if (!crypto::seal_into(key_.bytes(), record_nonce(index, 0), plain, {}, out)) return std::unexpected(tampered());
    if (auto w = file_.write_all_at(start_ + index * RECORD_STRIDE, out); !w) return w;
    crypto::purge(plain);
    return {};
}

// Each sealer takes the next queued index under the lock, so each index is taken once. It seals
// and writes that record outside the lock, using the record's slot and its own output buffer, so
// sealers run in parallel. It exits on stop or on any failure.
void SealedStreamWriter::run(std::size_t sealer) {
    std::unique_lock lock(mu_);
    for (;;) {
        work_cv_.wait(lock, [&] { return stopping_ || failed() || taken_ < queued_; });
        if (stopping_ || failed()) return;
        const std::uint64_t index = taken_++;
        lock.unlock();
        std::expected<void, io::IoError> r;
        std::exception_ptr thrown;
        try {
            r = seal_record(index, slots_[index % SLOTS].span(), sealing_[sealer].span());
        } catch (...) {
            thrown = std::current_exception();
        }
        lock.lock();
        if (!failed()) {  // only the first failure is kept
            if (thrown)
                exception_ = thrown;
            else if (!r)
                error_ = std::move(r.error());  // a move: no allocation on this thread
            else {
                // Freeing the slot is what lets hand_off return once the writer needs it again.
                busy_[index % SLOTS] = false;
                ++done_;
            }
        }
        done_cv_.notify_all();
        if (failed()) {
            work_cv_.notify_all();
            return;
        }
    }
}

// Reads state the sealers share, so callers hold mu_ or have joined them; a sealer's exception is
// rethrown here on the caller's thread.
std::expected<void, io::IoError> SealedStreamWriter::failure() {
    if (exception_) std::rethrow_exception(exception_);
    if (error_) return std::unexpected(*error_);
    return {};
}

// The record being filled is full.
std::expected<void, io::IoError> SealedStreamWriter::hand_off() {
    std::unique_lock lock(mu_);
    // The first record is sealed here, so a stream of one record starts no
    // thread, and record 0 is on disk once it is full.
    if (queued_ > 0 && !sealers_[0].joinable() && !no_sealers_ && !stopping_) {
        // Sealing buffers and threads are created only once a second full record arrives.
        for (auto& out : sealing_) out = bulk_memory::Buffer(RECORD_STRIDE);
        try {
            for (std::size_t k = 0; k < SEALERS; ++k) sealers_[k] = threads::start([this, k] { run(k); });
        } catch (...) {
            no_sealers_ = !sealers_[0].joinable();  // else fewer of them
        }
    }
    // With no sealers, the record is sealed inline and queued_, taken_ and done_ advance together,
    // so drain's done_ == queued_ still holds.
    if (!sealers_[0].joinable()) {
        auto r = seal_record(queued_, slots_[queued_ % SLOTS].span(), record_.span());
        if (!r) {
            error_ = r.error();
            return r;
        }
        ++queued_;
        ++taken_;
        ++done_;
        fill_ = 0;
        return {};
    }
    busy_[queued_ % SLOTS] = true;
    ++queued_;
    fill_ = 0;
    work_cv_.notify_one();
    // Waits until the slot the next record will be filled in is free, so write never fills a slot
    // whose record a sealer is still reading.
    done_cv_.wait(lock, [&] { return !busy_[queued_ % SLOTS] || failed(); });
    return failure();
}

// Waits until every full record is on disk.
std::expected<void, io::IoError> SealedStreamWriter::drain() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return done_ == queued_ || failed(); });
    return failure();
}

// Copies into the current record's slot, allocating it on first use, and hands the record off when
// it reaches CHUNK_SIZE. A failure a sealer hit earlier is reported before any data is taken.
std::expected<void, io::IoError> SealedStreamWriter::write(std::span<const std::uint8_t> data) {
    if (finished_)
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "flux temporaire déjà terminé"));
    {
        std::lock_guard lock(mu_);
        if (auto f = failure(); !f) return f;
    }
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), CHUNK_SIZE - fill_);
        auto& slot = slots_[queued_ % SLOTS];  // not handed over: the caller's alone
        if (slot.empty()) slot = bulk_memory::Buffer(CHUNK_SIZE);
        std::memcpy(slot.data() + fill_, data.data(), n);
        fill_ += n;
        data = data.subspan(n);
        position_ += n;
        if (fill_ == CHUNK_SIZE)
            if (auto r = hand_off(); !r) return r;
    }
    return {};
}

std::expected<void, io::IoError> SealedStreamWriter::patch(std::uint64_t offset, std::span<const std::uint8_t> data) {
    // Only bytes already written may be patched; the check is a subtraction so offset + size
    // cannot overflow. Example: with position_ 10, offset 8 and 3 bytes, 3 > 2 is refused.
    if (finished_ || offset > position_ || data.size() > position_ - offset)
        return std::unexpected(
            io::IoError::custom(io::IoErrorKind::InvalidInput, "réécriture hors du flux temporaire"));
    if (offset / CHUNK_SIZE < queued_) {
        // A sealed record is read back from disk: none may still be queued.
        if (auto r = drain(); !r) return r;
    } else {
        std::lock_guard lock(mu_);
        if (auto f = failure(); !f) return f;
    }
    bulk_memory::Buffer plain_room(CHUNK_SIZE);
    const auto plain = plain_room.span();
    std::expected<void, io::IoError> outcome{};
    while (!data.empty()) {
        const std::uint64_t index = offset / CHUNK_SIZE;
        const std::size_t at = static_cast<std::size_t>(offset % CHUNK_SIZE);
        const std::size_t n = std::min<std::size_t>(data.size(), CHUNK_SIZE - at);
        // The record still being filled is edited in memory; it is sealed later with the patched
        // bytes.
        if (index == queued_) {
            std::memcpy(slots_[index % SLOTS].data() + at, data.data(), n);
        } else {
            // Sealed records are always full.
            auto got = file_.read_full_at(start_ + index * RECORD_STRIDE, record_.span());
            if (!got) {
                outcome = std::unexpected(got.error());
                break;
            }
            if (*got != RECORD_STRIDE) {
                outcome = std::unexpected(truncated());
                break;
            }
            // A sealed record is opened under its current version and resealed under the next one,
            // so its old copy no longer opens; a record at UINT32_MAX cannot be rewritten again.
            const std::uint32_t v = version_of(versions_, index);
            if (!crypto::open_into(key_.bytes(), record_nonce(index, v), record_.span(), {}, plain)) {
                outcome = std::unexpected(tampered());
                break;
            }
            std::memcpy(plain.data() + at, data.data(), n);
            if (v == UINT32_MAX ||
                !crypto::seal_into(key_.bytes(), record_nonce(index, v + 1), plain, {}, record_.span())) {
                outcome = std::unexpected(tampered());
                break;
            }
            versions_[index] = v + 1;
            if (auto w = file_.write_all_at(start_ + index * RECORD_STRIDE, record_.span()); !w) {
                outcome = w;
                break;
            }
        }
        data = data.subspan(n);
        offset += n;
    }
    return outcome;
}

// Waits for the sealers and stops them, then seals the partial last record inline. It truncates
// the file to the stream's exact length and hands the key and versions to the returned
// SealedStream.
std::expected<SealedStream, io::IoError> SealedStreamWriter::finish() {
    if (finished_)
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "flux temporaire déjà terminé"));
    if (auto r = drain(); !r) return std::unexpected(r.error());
    stop();
    if (fill_ > 0) {
        if (auto r = seal_record(queued_, slots_[queued_ % SLOTS].span().first(fill_), record_.span()); !r) {
            error_ = r.error();
            return std::unexpected(r.error());
        }
        fill_ = 0;
    }
    const std::uint64_t tail = position_ % CHUNK_SIZE;
    // Example: position_ = 2 * CHUNK_SIZE + 100 gives 2 * RECORD_STRIDE + 100 + TAG_LEN;
    // truncating drops any older bytes past that end.
    const std::uint64_t length = (position_ / CHUNK_SIZE) * RECORD_STRIDE + (tail ? tail + crypto::TAG_LEN : 0);
    if (auto t = file_.truncate(start_ + length); !t) return std::unexpected(t.error());
    finished_ = true;
    return SealedStream(std::move(key_), start_, position_, std::move(versions_));
}

// ---- reader -------------------------------------------------------------------

SealedStreamReader::SealedStreamReader(io::File& file, SealedStream stream) : file_(file), stream_(std::move(stream)) {
    plain_ = bulk_memory::Buffer(CHUNK_SIZE);
    record_ = bulk_memory::Buffer(RECORD_STRIDE);
}

SealedStreamReader::~SealedStreamReader() = default;

// Plaintext length of record index: CHUNK_SIZE except for the last record, 0 past the end.
// Example: with size_ = CHUNK_SIZE + 10, record 1 holds 10 bytes.
std::size_t SealedStreamReader::record_len(std::uint64_t index) const {
    const std::uint64_t start = index * CHUNK_SIZE;
    if (start >= stream_.size_) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, stream_.size_ - start));
}

// The span must be exactly that record's sealed length; a short read means the temporary file lost
// bytes.
std::expected<void, io::IoError> SealedStreamReader::read_record(std::uint64_t index, std::span<std::uint8_t> rec) {
    if (rec.size() != record_len(index) + crypto::TAG_LEN)
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "lecture hors du flux temporaire"));
    auto got = file_.read_full_at(stream_.start_ + index * RECORD_STRIDE, rec);
    if (!got) return std::unexpected(got.error());
    if (*got != rec.size()) return std::unexpected(truncated());
    return {};
}

// The nonce uses the version from the map, so only the latest copy of a rewritten record opens.
std::expected<void, io::IoError> SealedStreamReader::open_record(std::uint64_t index, std::span<const std::uint8_t> rec,
                                                                 std::span<std::uint8_t> plain) const {
    if (!crypto::open_into(stream_.key_.bytes(), record_nonce(index, version_of(stream_.versions_, index)), rec, {},
                           plain))
        return std::unexpected(tampered());
    return {};
}

std::expected<void, io::IoError> SealedStreamReader::load(std::uint64_t index) {
    const std::size_t len = record_len(index);
    const auto rec = record_.span().first(len + crypto::TAG_LEN);
    // Cleared before reading so a failed load never leaves plain_ half-overwritten yet still
    // marked as loaded.
    loaded_ = UINT64_MAX;
    if (auto r = read_record(index, rec); !r) return r;
    if (auto r = open_record(index, rec, plain_.span().first(len)); !r) return r;
    loaded_ = index;
    return {};
}

// Loads each record as position_ crosses into it and copies until buf is full or the stream ends;
// it returns 0 once position_ reaches size_.
std::expected<std::size_t, io::IoError> SealedStreamReader::read(std::span<std::uint8_t> buf) {
    std::size_t done = 0;
    while (done < buf.size() && position_ < stream_.size_) {
        const std::uint64_t index = position_ / CHUNK_SIZE;
        if (loaded_ != index)
            if (auto r = load(index); !r) return std::unexpected(r.error());
        const std::size_t at = static_cast<std::size_t>(position_ % CHUNK_SIZE);
        const std::size_t avail =
            static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE - at, stream_.size_ - position_));
        const std::size_t n = std::min(avail, buf.size() - done);
        std::memcpy(buf.data() + done, plain_.data() + at, n);
        done += n;
        position_ += n;
    }
    return done;
}

}  // namespace format
