#include "extract/folder_stack.h"

#include <algorithm>

namespace archive::detail {

namespace fs = std::filesystem;

void FolderStack::truncate(std::size_t depth) {
    if (depth < levels_.size()) levels_.resize(depth);
}

void FolderStack::push(fs::path name, std::uint32_t tag, fs_util::Folder folder) {
    levels_.push_back({std::move(name), tag, std::move(folder)});
    // The level that leaves the window, unless it stays as an anchor; and,
    // once there would be too many anchors, every other one.
    if (levels_.size() > WINDOW && !kept(levels_.size() - WINDOW)) levels_[levels_.size() - WINDOW - 1].folder.reset();
    if ((levels_.size() - std::min(levels_.size(), WINDOW)) / stride_ > ANCHORS) {
        stride_ *= 2;
        for (std::size_t d = 1; d <= levels_.size(); ++d)
            if (!kept(d)) levels_[d - 1].folder.reset();
    }
}

std::expected<const fs_util::Folder*, io::IoError> FolderStack::top() {
    if (levels_.empty()) return &root_;
    if (levels_.back().folder) return &*levels_.back().folder;
    std::size_t held = levels_.size() - 1;
    while (held > 0 && !levels_[held - 1].folder) --held;
    // Opened again from the deepest level still open, keeping what the
    // window and the anchors keep.
    std::optional<fs_util::Folder> passing;
    const fs_util::Folder* at = held == 0 ? &root_ : &*levels_[held - 1].folder;
    for (std::size_t d = held + 1; d <= levels_.size(); ++d) {
        auto next = at->open_folder(levels_[d - 1].name);
        if (!next) return std::unexpected(next.error());
        if (kept(d)) {
            levels_[d - 1].folder = std::move(*next);
            at = &*levels_[d - 1].folder;
        } else {
            passing = std::move(*next);
            at = &*passing;
        }
    }
    return at;
}

}  // namespace archive::detail
