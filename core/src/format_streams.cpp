// Byte streams over files and memory, and the background flusher of a file
// being written.
#include <algorithm>
#include <cstring>

#include "format_io.h"

namespace format {

BufferedFileReader::BufferedFileReader(File& file, std::size_t capacity) : file_(file), buf_(capacity) {}

std::expected<std::size_t, io::IoError> BufferedFileReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    if (pos_ == len_) {
        // Drained: big reads go straight to the file.
        if (out.size() >= buf_.size()) return file_.read_some(out);
        auto n = file_.read_some(buf_);
        if (!n) return std::unexpected(n.error());
        pos_ = 0;
        len_ = *n;
        if (len_ == 0) return 0;
    }
    const std::size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
}

BackgroundFlusher::~BackgroundFlusher() { (void)finish(); }

void BackgroundFlusher::advance(std::uint64_t complete) {
    if (!file_ || complete - requested_ < STEP) return;
    requested_ = complete;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        pending_ = true;
    }
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            // Without a thread the sync at placement does all the work.
            std::lock_guard lock(mu_);
            pending_ = false;
            return;
        }
    }
    cv_.notify_one();
}

void BackgroundFlusher::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return pending_ || stopping_; });
        if (!pending_) return;
        pending_ = false;
        lock.unlock();
        auto r = file_->sync_data();
        lock.lock();
        if (!r && !error_) error_ = std::move(r.error());  // a move: no allocation on this thread
    }
}

std::expected<void, io::IoError> BackgroundFlusher::finish() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (error_) return std::unexpected(*error_);
    return {};
}

std::expected<std::size_t, io::IoError> MemorySource::read(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), data_.size());
    if (n) std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
}

}  // namespace format
