// Internal: flushes a file being written on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>

#include "io_error.h"
#include "io_file.h"
#include "base/engine_threads.h"

namespace format {

// Flushes a file that is being written, on a thread of its own, each time
// STEP more bytes are complete: the device then writes while we compute, and
// the sync at placement finds little left to do (a disk with a large write
// cache otherwise takes it all at that last sync). The OS reports a flush
// error only once, so the first one is kept for finish().
class BackgroundFlusher {
public:
    static constexpr std::uint64_t STEP = std::uint64_t{64} << 20;

    explicit BackgroundFlusher(io::File* file) : file_(file) {}  // null: does nothing
    BackgroundFlusher(const BackgroundFlusher&) = delete;
    BackgroundFlusher& operator=(const BackgroundFlusher&) = delete;
    ~BackgroundFlusher();

    // The first `complete` bytes of the file are written.
    void advance(std::uint64_t complete);
    // Waits for the flushes asked for, stops the thread, and returns the
    // first flush error.
    std::expected<void, io::IoError> finish();

private:
    void run();

    io::File* file_;
    std::uint64_t requested_ = 0;  // caller's thread only
    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool stopping_ = false;
    std::optional<io::IoError> error_;
    threads::Thread thread_;
};

}  // namespace format
