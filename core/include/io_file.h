// The one open-file handle of the engine: every read and write goes through
// an open handle (interrupted calls retried), so a path swapped behind our
// back after the opening can never redirect data. Each opener says whether a
// final link is followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "io_error.h"

namespace io {

inline constexpr std::string_view NOT_REGULAR_FILE =
    "ce n'est pas un fichier ordinaire (dossier, tube ou périphérique)";

class File {
public:
#ifdef _WIN32
    using Native = void*;
    static Native invalid() { return reinterpret_cast<Native>(static_cast<std::intptr_t>(-1)); }
#else
    using Native = int;
    static constexpr Native invalid() { return -1; }
#endif

    File() = default;
    // Takes over an open handle.
    explicit File(Native h) : h_(h) {}
    File(File&& other) noexcept : h_(other.h_) { other.h_ = invalid(); }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    // Existing regular file, read only, following links. Opening never waits
    // (on a FIFO without a writer, say): anything but a regular file is
    // refused before a byte is read, with NOT_REGULAR_FILE.
    static std::expected<File, IoError> open_regular_following_links(const std::filesystem::path& path);
    // Existing regular file, read only, for a sequential read; a final link
    // is not followed and opening never blocks on a FIFO or a device:
    // anything but a regular file is refused.
    static std::expected<File, IoError> open_regular_no_follow(const std::filesystem::path& path);
#ifndef _WIN32
    // The same for `name` in the open folder `folder`.
    static std::expected<File, IoError> open_regular_no_follow_at(Native folder, const char* name);
#endif
    // New file, read/write, mode 0600; fails if the name exists (links included).
    static std::expected<File, IoError> create_new(const std::filesystem::path& path);

    bool is_open() const { return h_ != invalid(); }
    Native native() const { return h_; }
    // Gives up ownership of the handle.
    Native release() {
        Native h = h_;
        h_ = invalid();
        return h;
    }

    // One read at the current position; 0 means end of file.
    std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf);
    // Reads until `buf` is full or the file ends. A read that comes short once
    // `short_ends_after` bytes are in is taken for the end, which spares the
    // read that would find it (a regular file reads short only at its end).
    std::expected<std::size_t, IoError> read_full_at(std::uint64_t offset, std::span<std::uint8_t> buf,
                                                     std::size_t short_ends_after = SIZE_MAX);
    std::expected<void, IoError> write_all(std::span<const std::uint8_t> data);
    std::expected<void, IoError> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data);
    std::expected<void, IoError> seek(std::uint64_t offset);
    std::expected<void, IoError> truncate(std::uint64_t size);
    // Length of the open file (not of whatever the path names now).
    std::expected<std::uint64_t, IoError> size() const;
    // Flushes data and metadata to the device.
    std::expected<void, IoError> sync();
    // Flushes the data (and the metadata needed to read it back).
    std::expected<void, IoError> sync_data();
    // Asks the OS to start writing [offset, offset + len) to the device
    // without waiting, so a later flush has little left to do. Only a hint
    // (nothing where the system has no such call).
    void start_writeback(std::uint64_t offset, std::uint64_t len);
    // Writes every changed byte of the file to the device and waits for it,
    // reporting a failed write; neither its metadata nor the device's cache
    // is flushed (sync_data does that). Where the system has no such call,
    // it is sync_data.
    std::expected<void, IoError> write_back();
    // True when `path` (not following a final link) names this very file.
    bool is_same_file_as(const std::filesystem::path& path) const;
    void close();
    // Closes and reports what the system says: some volumes (network ones
    // above all) report a failed write only here.
    std::expected<void, IoError> close_checked();

private:
    Native h_ = invalid();
};

}  // namespace io
