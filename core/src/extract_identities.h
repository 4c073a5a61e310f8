// Internal to the extractor: which archive path made each file and folder of
// an extraction, told apart by the identity the volume gives them. On a
// volume that folds letter case or normalises Unicode, two different archive
// paths can name one item ("Notes.txt" and "notes.txt" in one folder): the
// later record would overwrite the earlier file, or merge into its folder,
// and something would be lost without a word.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "archive.h"
#include "fs_util.h"

namespace archive::detail {

// A separator of archive paths: '/', and '\\' too on Windows.
bool is_separator(char c);

class EntryIdentities {
public:
    explicit EntryIdentities(std::filesystem::path root) : root_(std::move(root)) {}

    // The archive path `path` (checked, relative to the root) made or opened
    // the item `id`. PathCollision when a different path made it before; the
    // same path again (a repeated record) is fine.
    std::expected<void, ArchiveError> claim(std::string_view path, const fs_util::FileId& id);
    // The same for the item now found at `path`.
    std::expected<void, ArchiveError> claim_existing(std::string_view path);
    // The folders above `path`, made for it.
    std::expected<void, ArchiveError> claim_parents(std::string_view path);

    // Making `path` failed: the collision that explains it (a file where a
    // different path made a folder, or the reverse), if there is one.
    std::optional<ArchiveError> explain_failure(std::string_view path) const;

private:
    struct IdHash {
        std::size_t operator()(const fs_util::FileId& id) const noexcept {
            return std::hash<std::uint64_t>{}(id.inode * 0x9E3779B97F4A7C15ULL ^ id.device);
        }
    };

    std::filesystem::path target(std::string_view path) const;
    // The path of `id`'s item as the volume spells it, which is the spelling
    // of the path that made it.
    std::string spelled_on_disk(std::string_view path) const;
    std::optional<ArchiveError> collision(std::string_view path, const fs_util::FileId& id) const;

    std::filesystem::path root_;
    // Item -> hash of the normal form of the path that made it. A hash keeps
    // the memory per entry small; two paths sharing one would only be taken
    // for a repeated path.
    std::unordered_map<fs_util::FileId, std::uint64_t, IdHash> owners_;
    std::string parents_done_;  // normal form of the last folder whose parents are claimed
};

// The path without empty and "." components, joined by "/": the form in
// which two spellings of one path ("a//b", "a/./b", "a/b") are equal.
std::string normal_form(std::string_view path);

}  // namespace archive::detail
