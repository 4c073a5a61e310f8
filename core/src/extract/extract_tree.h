// Internal to the extractor: what one extraction made, and how. Every folder
// and file is made relative to its folder's handle, by exclusive creation, so
// no path is resolved twice, no link is followed and neither depth nor path
// length is bounded. A name the volume already holds, where this extraction
// did not make that exact spelling, is a second archive path naming the same
// item (a volume that folds letter case or normalises Unicode: "Notes.txt"
// and "notes.txt"): the restore stops there, rather than let one overwrite
// or merge into the other.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive.h"
#include "folder.h"
#include "extract/folder_stack.h"

namespace archive::detail {

// A separator of archive paths: '/', and '\\' too on Windows.
bool is_separator(char c);

// Shown in error texts: a NUL would cut the text short.
std::string printable(std::string_view s);

// A file record's file, ready to be written.
struct MadeFile {
    io::File file;
    // Made by this record; false when an earlier record of the same path made
    // it (the caller waits for that one's writer, then empties it).
    bool fresh = true;
    // The same for every record of the same path.
    std::uint64_t key = 0;
};

class EntryTree {
public:
    // `root` (borrowed) is the open extraction folder.
    explicit EntryTree(const fs_util::Folder& root);

    // A folder record (`path` checked): the folder and the missing ones above it.
    std::expected<void, ArchiveError> make_folder(std::string_view path);
    // A file record: the folders above it as needed, and the file.
    std::expected<MadeFile, ArchiveError> make_file(std::string_view path);
    // The file a record of `path` made, opened again (write only).
    std::expected<io::File, ArchiveError> open_file_again(std::string_view path);
    // Every folder made, then the root, each through a handle of its own
    // with its archive path (empty for the root), until `take` answers false.
    std::expected<void, ArchiveError> each_folder(const std::function<bool(fs_util::Folder, std::string)>& take);

private:
    struct Node {
        std::uint32_t parent = 0;
        std::string name;
    };

    static std::uint64_t key(std::uint32_t parent, std::string_view name);
    // The folder this extraction made as `name` in the folder `parent`.
    std::optional<std::uint32_t> child(std::uint32_t parent, std::string_view name) const;
    bool made(std::uint32_t parent, std::string_view name) const;
    // Splits `path` into parts_.
    void split(std::string_view path);
    // parts_[0..n) joined by "/".
    std::string joined(std::size_t n) const;
    // Leaves the stack at the folder parts_[0..n) names, making what is missing.
    std::expected<const fs_util::Folder*, ArchiveError> reach(std::size_t n);
    // Leaves the stack at the folder `node`.
    std::expected<const fs_util::Folder*, io::IoError> reach_node(std::uint32_t node);
    std::string path_of(std::uint32_t node) const;
    // parts_[i] is taken in `at` (the folder `parent`), and not by what this
    // extraction made there as a `folder` (or as a file): the error to give.
    ArchiveError taken(const fs_util::Folder& at, std::uint32_t parent, std::size_t i, bool folder) const;

    const fs_util::Folder& root_;
    FolderStack stack_;
    std::vector<Node> folders_;                                       // [0]: the root
    std::unordered_multimap<std::uint64_t, std::uint32_t> children_;  // key(parent, name) -> folder
    std::unordered_set<std::uint64_t> files_;                         // key(parent, name) of every file made
    std::vector<std::string_view> parts_;                             // of the record at hand
};

}  // namespace archive::detail
