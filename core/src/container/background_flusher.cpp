// The background flusher of a file being written.
#include "container/background_flusher.h"

namespace format {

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
            thread_ = threads::start([this] { run(); });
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

}  // namespace format
