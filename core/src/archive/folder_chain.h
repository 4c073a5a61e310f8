// Internal: the chain of folders the archive walk and the writer hold open
// from a top-level input folder down to the one being worked on, each checked
// against the identity the walk saw there.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive.h"
#include "file_info.h"
#include "folder.h"

namespace archive::detail {

// What was opened is not what the walk saw at that place: a link or another
// item was swapped in, or a folder was moved away.
io::IoError changed_error();

// Identity checks of the folder chain: nullopt when the item found is not the
// one the walk saw, the I/O error otherwise.
using ChainResult = std::expected<void, std::optional<io::IoError>>;

ChainResult check_opened(const std::expected<fs_util::NodeInfo, io::IoError>& st, const fs_util::FileId& expected);

// The error of a chain step at the record `archive_path`.
ArchiveError chain_error(std::optional<io::IoError> e, std::string archive_path);

// The folders from a top-level input folder down to the one being worked on,
// each opened relative to the one above it and checked against the identity
// the walk saw. Only the deepest OPEN_LIMIT stay open, so any depth fits in
// the process's handle limit; climbing back to a closed one reopens it
// through ".." of the folder below and checks it again.
class FolderChain {
public:
    static constexpr std::size_t OPEN_LIMIT = 32;

    bool empty() const { return levels_.empty(); }
    std::size_t top_record() const { return levels_.back().record; }
    const fs_util::Folder& top() const { return *levels_.back().folder; }
    // The folder being worked on, for work handed to other threads: it stays
    // open as long as they hold it, wherever the chain goes meanwhile.
    std::shared_ptr<const fs_util::Folder> shared_top() const { return levels_.back().folder; }
    void clear() { levels_.clear(); }

    ChainResult open_root(const std::filesystem::path& path, const fs_util::FileId& id, std::size_t record);
    ChainResult descend(const std::filesystem::path& name, const fs_util::FileId& id, std::size_t record);
    ChainResult ascend();
    // Pushes `opened`, a folder opened elsewhere below the top, checked as descend() checks it.
    ChainResult adopt(fs_util::Folder opened, const fs_util::FileId& id, std::size_t record);

private:
    struct Level {
        std::shared_ptr<const fs_util::Folder> folder;  // null once closed
        fs_util::FileId id;
        std::size_t record = 0;
    };

    ChainResult push(std::expected<fs_util::Folder, io::IoError> opened, const fs_util::FileId& id, std::size_t record);

    std::vector<Level> levels_;
};

}  // namespace archive::detail
