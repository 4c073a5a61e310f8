/*
 * Keeps a stack of open folders, each opened from the one above and checked against the identity
 * the walk recorded, so that a swapped-in link or item is caught rather than followed. open_root
 * starts over, descend and adopt push a level, and ascend pops one; each push closes the level
 * OPEN_LIMIT below the top, and ascend reopens a closed parent through the child and checks it
 * again. Results carry nullopt for an identity mismatch and an I/O error otherwise; chain_error
 * turns either into an ArchiveError at a record's path.
 */
#include "archive/folder_chain.h"

#include <utility>

namespace archive::detail {

io::IoError changed_error() {
    return io::IoError::custom(io::IoErrorKind::InvalidData, "élément remplacé ou déplacé pendant l'archivage");
}

ChainResult check_opened(const std::expected<fs_util::NodeInfo, io::IoError>& st, const fs_util::FileId& expected) {
    // A stat error is reported as such, before the identity is compared.
    if (!st) return std::unexpected(st.error());
    if (st->id != expected) return std::unexpected(std::nullopt);
    return {};
}

ArchiveError chain_error(std::optional<io::IoError> e, std::string archive_path) {
    return ArchiveError::io_at(std::move(archive_path), e ? std::move(*e) : changed_error());
}

ChainResult FolderChain::open_root(const std::filesystem::path& path, const fs_util::FileId& id, std::size_t record) {
    clear();
    return push(fs_util::Folder::open(path), id, record);
}

ChainResult FolderChain::descend(const std::filesystem::path& name, const fs_util::FileId& id, std::size_t record) {
    return push(top().open_folder(name), id, record);
}

ChainResult FolderChain::adopt(fs_util::Folder opened, const fs_util::FileId& id, std::size_t record) {
    return push(std::move(opened), id, record);
}

ChainResult FolderChain::ascend() {
    // The root has no level above it to climb to.
    if (levels_.size() < 2) return std::unexpected(std::nullopt);
    Level& parent = levels_[levels_.size() - 2];
    if (!parent.folder) {
        auto up = top().open_parent();
        if (!up) return std::unexpected(up.error());
        if (auto r = check_opened(up->status(), parent.id); !r) return r;
        parent.folder = std::make_shared<const fs_util::Folder>(std::move(*up));
    }
    levels_.pop_back();
    return {};
}

ChainResult FolderChain::push(std::expected<fs_util::Folder, io::IoError> opened, const fs_util::FileId& id,
                              std::size_t record) {
    if (!opened) {
        // A link met on the way counts as an identity mismatch, not as an I/O error.
        if (fs_util::is_link_or_kind_change(opened.error())) return std::unexpected(std::nullopt);
        return std::unexpected(opened.error());
    }
    if (auto r = check_opened(opened->status(), id); !r) return r;
    levels_.push_back({std::make_shared<const fs_util::Folder>(std::move(*opened)), id, record});
    // Example: pushing the 33rd level closes the folder at index 0.
    if (levels_.size() > OPEN_LIMIT) levels_[levels_.size() - 1 - OPEN_LIMIT].folder.reset();
    return {};
}

}  // namespace archive::detail
