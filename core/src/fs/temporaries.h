// Internal: the engine's temporary items, files and extraction folders, made
// exclusively (so that a path swapped behind our back can never redirect
// data), marked and held by their owner's lock (leftovers.h) until they are
// removed or placed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "folder.h"
#include "fs/leftovers.h"
#include "io_error.h"
#include "io_file.h"
#include "temporary_names.h"

namespace fs_util {

// A temporary file created exclusively (0600, never following a link) and the
// handle opened by that creation, which holds the owner's lock
// (take_owner_lock) until the file is removed or placed. Deleted when
// released unless placed.
class TempFile {
public:
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    // Creates `prefix` + 16 random characters in `folder`, drawing another
    // name on a clash, after sweeping the folder's leftovers. The file is
    // left empty and carries no mark: a sweep never removes it after a crash,
    // since whatever the caller writes may be a user's data.
    static std::expected<TempFile, io::IoError> create_in(const std::filesystem::path& folder,
                                                          std::string_view prefix = TMP_FILE_PREFIX);
    // The same for a temporary that a sweep may remove after a crash: its
    // first MARK_LEN bytes, written at once, are its mark, and its name is
    // drawn from them. `mark` empty: random bytes, the caller's data
    // following them; else the bytes the caller's data starts with (a
    // container's header and tag), and a clash is an AlreadyExists error.
    static std::expected<TempFile, io::IoError> create_marked(const std::filesystem::path& folder,
                                                              std::span<const std::uint8_t> mark = {});

    const std::filesystem::path& path() const { return path_; }
    io::File& file() { return file_; }

    // Durable placement: fsync the file, check the name still names our file,
    // rename it over `destination` (replacing a file in one step), fsync the
    // folder. Once renamed, the guard owns nothing: a failing folder flush
    // is reported but the file stays in place.
    std::expected<void, io::IoError> place_at(const std::filesystem::path& destination);
    // Deletes the file now (ignoring failures) and closes the handle.
    void remove();
    // Closes the handle and leaves the file where it is, for a sweep.
    void keep();

private:
    friend class TempDir;
    TempFile(std::filesystem::path path, io::File file);
    // create_marked without the sweep; `tail` follows the mark, written and
    // flushed with it.
    static std::expected<TempFile, io::IoError> make_marked(const std::filesystem::path& folder,
                                                            std::span<const std::uint8_t> mark,
                                                            std::span<const std::uint8_t> tail = {},
                                                            const Folder* held = nullptr);
    // A new file at `p`, held by the owner's lock; when `dir` is open, made
    // in that folder under p's name.
    static std::expected<io::File, io::IoError> create_held(const std::filesystem::path& p,
                                                            const io::File& dir = io::File());
    // A handle of its own on `held` (POSIX), where a temporary is then made
    // and removed by name; closed without one, and on Windows, whose
    // temporaries go by path.
    static std::expected<io::File, io::IoError> folder_handle(const Folder* held);
    // The rename of place_at, which closes the file once it is done.
    std::expected<void, io::IoError> move_over(const std::filesystem::path& destination);
    std::filesystem::path path_;
    io::File file_;
    io::File dir_;  // the folder it was made in, by handle (POSIX), else closed
    bool armed_ = false;
};

// A new, exclusively created and marked temporary folder (mode 0700), removed
// with all its content when dropped, unless release() was called (it became
// the destination).
class TempDir {
public:
    // Made in `parent`; when `held` is given (POSIX), in that folder, held
    // open, whatever the path `parent` designates by now.
    static std::expected<TempDir, io::IoError> create(const std::filesystem::path& parent, std::string_view prefix,
                                                      const Folder* held = nullptr);
    TempDir(TempDir&& o) noexcept
        : path_(std::move(o.path_)),
          mark_(o.mark_),
          mark_name_(std::move(o.mark_name_)),
          lock_(std::move(o.lock_)),
          owned_(o.owned_) {
        o.owned_ = false;
    }
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    // The marker file inside (empty once removed): whatever moves the
    // content out leaves it there.
    const std::string& mark_name() const { return mark_name_; }
    // The placement record (leftovers.h) of this folder about to be renamed
    // to `destination`, made beside it and flushed with its folder's entries
    // (this folder's among them). To be removed once the mark is gone, kept
    // (TempFile::keep) when it could not be removed.
    // `held`, when given, is the destination's folder, open: the record is
    // made and removed there, wherever the path leads by now (POSIX).
    std::expected<TempFile, io::IoError> record_placement(const std::filesystem::path& destination,
                                                          const Folder* held = nullptr) const;
    // The folder has been renamed to `now` and is the destination: its mark
    // goes (through the held handle) and the guard owns nothing. Until the
    // rename a kill leaves a marked leftover; after it, the placement record,
    // which has the next sweep beside or inside the destination remove the mark.
    std::expected<void, io::IoError> placed_at(const std::filesystem::path& now);
    // The folder itself, through the handle held since it was made.
    std::expected<Folder, io::IoError> folder() const;
    void release() {
        owned_ = false;
        lock_.close();
    }

private:
    // Removes the marker file.
    std::expected<void, io::IoError> unmark();
    TempDir() = default;
    // The new folder `candidate` and the owner's handle on it; a closed
    // handle when the name is taken, or was taken away, and another must be drawn.
    static std::expected<io::File, io::IoError> make_held(const std::filesystem::path& candidate, const Folder* held);
    // The marker file `name` inside, created exclusively.
    std::expected<io::File, io::IoError> create_marker(const std::string& name) const;
    std::filesystem::path path_;
    Mark mark_{};            // what the marker file holds
    std::string mark_name_;  // the marker file inside, empty once removed
    io::File lock_;          // the owner's lock, held until the folder is removed or released
    bool owned_ = false;
};

}  // namespace fs_util
