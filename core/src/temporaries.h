// Internal: the engine's temporary items, made exclusively, marked and held
// by their owner's lock (leftovers.h) until they are removed or placed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "folder.h"
#include "io_error.h"
#include "io_file.h"

namespace fs_util {

// A new, exclusively created and marked temporary folder (mode 0700), removed
// with all its content when dropped, unless release() was called (it became
// the destination).
class TempDir {
public:
    static std::expected<TempDir, io::IoError> create(const std::filesystem::path& parent, std::string_view prefix);
    TempDir(TempDir&& o) noexcept
        : path_(std::move(o.path_)), mark_name_(std::move(o.mark_name_)), lock_(std::move(o.lock_)), owned_(o.owned_) {
        o.owned_ = false;
    }
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    // Removes the mark before the content is placed, so that it never reaches
    // the destination; a crash from then on leaves the folder to the user.
    std::expected<void, io::IoError> unmark();
    // The folder itself, through the handle held since it was made.
    std::expected<Folder, io::IoError> folder() const;
    void release() {
        owned_ = false;
        lock_.close();
    }

private:
    TempDir() = default;
    std::filesystem::path path_;
    std::string mark_name_;  // the marker file inside, empty once removed
    io::File lock_;          // the owner's lock, held until the folder is removed or released
    bool owned_ = false;
};

}  // namespace fs_util
