// Temporary files of the container layer, created exclusively so that a path
// swapped behind our back can never redirect data, and the background flusher
// of a file being written.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fs_util.h"
#include "io_error.h"
#include "io_file.h"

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
    std::thread thread_;
};

// A temporary file created exclusively (0600, never following a link) and the
// handle opened by that creation, which holds the owner's lock
// (fs_util::take_owner_lock) until the file is removed or placed. Deleted
// when released unless placed.
class TmpPathGuard {
public:
    TmpPathGuard(TmpPathGuard&& other) noexcept;
    TmpPathGuard& operator=(TmpPathGuard&& other) noexcept;
    TmpPathGuard(const TmpPathGuard&) = delete;
    TmpPathGuard& operator=(const TmpPathGuard&) = delete;
    ~TmpPathGuard();

    // Creates `prefix` + 16 random characters in `folder`, drawing another
    // name on a clash, after sweeping the folder's leftovers.
    static std::expected<TmpPathGuard, io::IoError> create_in(const std::filesystem::path& folder,
                                                              std::string_view prefix = fs_util::TMP_FILE_PREFIX);

    const std::filesystem::path& path() const { return path_; }
    io::File& file() { return file_; }

    // Durable placement: fsync the file, check the name still names our file,
    // rename it over `destination` (replacing a file in one step), fsync the
    // folder (best effort once the rename is done). The guard then owns
    // nothing.
    std::expected<void, io::IoError> place_at(const std::filesystem::path& destination);
    // Deletes the file now (ignoring failures) and closes the handle.
    void remove();

private:
    TmpPathGuard(std::filesystem::path path, io::File file);
    std::filesystem::path path_;
    io::File file_;
    bool armed_ = false;
};

}  // namespace format
