// Internal: temporary files of the container layer, created exclusively so that a path
// swapped behind our back can never redirect data.
#pragma once

#include <expected>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "temporary_names.h"
#include "io_error.h"
#include "io_file.h"

namespace format {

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
    // name on a clash, after sweeping the folder's leftovers. The file is
    // left empty and carries no mark: a sweep never removes it after a crash,
    // since whatever the caller writes may be a user's data.
    static std::expected<TmpPathGuard, io::IoError> create_in(const std::filesystem::path& folder,
                                                              std::string_view prefix = fs_util::TMP_FILE_PREFIX);
    // The same for a temporary that a sweep may remove after a crash: its
    // first fs_util::MARK_LEN bytes, written at once, are its mark, and its
    // name is drawn from them. `mark` empty: random bytes, the caller's data
    // following them; else the bytes the caller's data starts with (a
    // container's header and tag), and a clash is an AlreadyExists error.
    static std::expected<TmpPathGuard, io::IoError> create_marked(const std::filesystem::path& folder,
                                                                  std::span<const std::uint8_t> mark = {});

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

// A new temporary file beside `target` (".corvane-tmp-" + 16 characters).
std::expected<TmpPathGuard, io::IoError> create_tmp_path(const std::filesystem::path& target);

}  // namespace format
