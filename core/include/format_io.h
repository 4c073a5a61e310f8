// File handles of the container layer. Every read and write goes through an
// open handle (interrupted calls retried), and temporary files are created
// exclusively so that a path swapped behind our back can never redirect data.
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

namespace format {

inline constexpr std::string_view NOT_REGULAR_FILE =
    "ce n'est pas un fichier ordinaire (dossier, tube ou périphérique)";

class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Existing file, read only (follows links).
    static std::expected<File, io::IoError> open_read(const std::filesystem::path& path);
    // Existing regular file, read only (follows links). Opening never waits
    // (on a FIFO without a writer, say): anything but a regular file is
    // refused before a byte is read, with NOT_REGULAR_FILE.
    static std::expected<File, io::IoError> open_regular(const std::filesystem::path& path);
    // New file, read/write, mode 0600; fails if the name exists (links included).
    static std::expected<File, io::IoError> create_new(const std::filesystem::path& path);

    bool is_open() const;
    // One read at the current position; 0 means end of file.
    std::expected<std::size_t, io::IoError> read_some(std::span<std::uint8_t> buf);
    std::expected<std::size_t, io::IoError> read_full_at(std::uint64_t offset, std::span<std::uint8_t> buf);
    std::expected<void, io::IoError> write_all(std::span<const std::uint8_t> data);
    std::expected<void, io::IoError> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data);
    std::expected<void, io::IoError> seek(std::uint64_t offset);
    std::expected<void, io::IoError> truncate(std::uint64_t size);
    // Length of the open file (not of whatever the path names now).
    std::expected<std::uint64_t, io::IoError> size() const;
    // Flushes data and metadata to the device.
    std::expected<void, io::IoError> sync();
    // Flushes the data (and the metadata needed to read it back).
    std::expected<void, io::IoError> sync_data();
    // Asks the OS to start writing [offset, offset + len) to the device
    // without waiting, so a later sync() has little left to do. Best effort.
    void start_writeback(std::uint64_t offset, std::uint64_t len);
    // True when `path` (not following a final link) names this very file.
    bool is_same_file_as(const std::filesystem::path& path) const;
    void close();

#ifdef _WIN32
    using Native = void*;
#else
    using Native = int;
#endif
    Native native() const { return handle_; }

private:
#ifdef _WIN32
    explicit File(void* h) : handle_(h) {}
    void* handle_ = nullptr;
#else
    explicit File(int fd) : handle_(fd) {}
    int handle_ = -1;
#endif
};

// Flushes a file that is being written, on a thread of its own, each time
// STEP more bytes are complete: the device then writes while we compute, and
// the sync at placement finds little left to do (a disk with a large write
// cache otherwise takes it all at that last sync). The OS reports a flush
// error only once, so the first one is kept for finish().
class BackgroundFlusher {
public:
    static constexpr std::uint64_t STEP = std::uint64_t{64} << 20;

    explicit BackgroundFlusher(File* file) : file_(file) {}  // null: does nothing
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

    File* file_;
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
    File& file() { return file_; }

    // Durable placement: fsync the file, check the name still names our file,
    // rename it over `destination` (replacing a file in one step), fsync the
    // folder (best effort once the rename is done). The guard then owns
    // nothing.
    std::expected<void, io::IoError> place_at(const std::filesystem::path& destination);
    // Deletes the file now (ignoring failures) and closes the handle.
    void remove();

private:
    TmpPathGuard(std::filesystem::path path, File file);
    std::filesystem::path path_;
    File file_;
    bool armed_ = false;
};

}  // namespace format
