// Internal to the decryption: the hand-off of plaintext chunks from the
// container reader to the extractor's thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <expected>
#include <mutex>
#include <span>

#include "io_streams.h"

namespace pipeline::detail {

// Hands the plaintext of each authenticated chunk to the extractor, which
// runs on a thread of its own and reads it as a byte stream. Nothing is
// copied in between: write() returns once the reader has taken every byte,
// so the chunk buffer may be wiped and reused at once.
class ChunkChannel final : public io::ByteSink, public io::ByteSource {
public:
    // Container reader's side.
    std::expected<void, io::IoError> write(std::span<const std::uint8_t> data) override {
        std::unique_lock lock(mu_);
        if (reader_ == ReaderState::Done) return {};  // the archive has ended: the rest is only checked
        if (reader_ == ReaderState::Failed) return refuse();
        pending_ = data;
        started_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return pending_.empty() || reader_ != ReaderState::Reading; });
        pending_ = {};
        if (reader_ == ReaderState::Failed) return refuse();
        return {};
    }

    // No more chunks; `whole`: every chunk authenticated and the stream ended where it should.
    void close(bool whole) {
        std::lock_guard lock(mu_);
        closed_ = true;
        whole_ = whole;
        cv_.notify_all();
    }

    // Extractor's side: waits for the first chunk. False when the container
    // failed before any (a wrong password, say): then nothing may be created.
    bool wait_for_start() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return started_ || closed_; });
        return started_ || whole_;
    }

    std::expected<std::size_t, io::IoError> read(std::span<std::uint8_t> buf) override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
        if (pending_.empty()) {
            if (whole_) return 0;
            // Not Interrupted: the extractor would retry it.
            return std::unexpected(io::IoError::custom(io::IoErrorKind::Other, "lecture du conteneur interrompue"));
        }
        const std::size_t n = std::min(buf.size(), pending_.size());
        std::memcpy(buf.data(), pending_.data(), n);
        pending_ = pending_.subspan(n);
        if (pending_.empty()) cv_.notify_all();
        return n;
    }

    // The extractor has returned; after a failure the container reader stops.
    void reader_finished(bool ok) {
        std::lock_guard lock(mu_);
        reader_ = ok ? ReaderState::Done : ReaderState::Failed;
        cv_.notify_all();
    }

    // True when the container reader stopped because the extraction had failed.
    bool refused() const {
        std::lock_guard lock(mu_);
        return refused_;
    }

private:
    enum class ReaderState { Reading, Done, Failed };
    std::unexpected<io::IoError> refuse() {
        refused_ = true;
        return std::unexpected(io::IoError::custom(io::IoErrorKind::Other, "extraction interrompue"));
    }
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::span<const std::uint8_t> pending_;
    bool started_ = false;
    bool closed_ = false;
    bool whole_ = false;
    bool refused_ = false;
    ReaderState reader_ = ReaderState::Reading;
};

}  // namespace pipeline::detail
