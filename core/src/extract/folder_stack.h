// Internal: the open folders along one deep path, for the extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "folder.h"
#include "io_error.h"

namespace archive::detail {

// The folders along one path below an open root folder, each opened
// relative to the one above it: the deepest few dozen and some spread above
// them stay open whatever the depth, so any depth fits in the process's
// handle limit. A folder let go is opened again, when next needed, from the
// nearest one kept, name by name, never following a link. Each level carries
// a number of the caller's.
class FolderStack {
public:
    explicit FolderStack(const fs_util::Folder& root) : root_(root) {}
    // Levels below the root (0: at the root).
    std::size_t depth() const { return levels_.size(); }
    // Of the level at `depth` (1 to depth()).
    std::uint32_t tag(std::size_t depth) const { return levels_[depth - 1].tag; }
    const std::filesystem::path& name(std::size_t depth) const { return levels_[depth - 1].name; }
    // Back up to `depth`.
    void truncate(std::size_t depth);
    // One level down, into `folder`, the open entry `name` of the deepest one.
    void push(std::filesystem::path name, std::uint32_t tag, fs_util::Folder folder);
    // The deepest folder.
    std::expected<const fs_util::Folder*, io::IoError> top();

private:
    static constexpr std::size_t WINDOW = 24;   // deepest levels kept open
    static constexpr std::size_t ANCHORS = 16;  // most levels kept open above them
    struct Level {
        std::filesystem::path name;
        std::uint32_t tag = 0;
        std::optional<fs_util::Folder> folder;
    };
    bool kept(std::size_t depth) const { return depth + WINDOW > levels_.size() || depth % stride_ == 0; }
    const fs_util::Folder& root_;
    std::vector<Level> levels_;
    std::size_t stride_ = 64;  // every stride_-th level above the window stays open
};

}  // namespace archive::detail
