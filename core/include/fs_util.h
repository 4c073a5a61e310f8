// Thin file-system layer for the archive and pipeline modules: metadata without
// following links, exclusive temporary names, a no-replace folder move, UTF-8
// checks. The Windows branches keep the same contracts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io_error.h"
#include "io_file.h"

namespace fs_util {

enum class NodeKind { File, Directory, Symlink, Other };

// Identity of a file on its volume, used to leave our own files out of a walk.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

struct NodeInfo {
    NodeKind kind = NodeKind::Other;
    std::uint64_t size = 0;
    FileId id;
    // Last change of the content and of the metadata (POSIX mtime and ctime;
    // on Windows last write and change time, where a listing leaves them 0).
    // Units are the platform's: compare them only with each other.
    std::int64_t modified = 0;
    std::int64_t changed = 0;
};

// Metadata of the path itself: a final symbolic link (or name-surrogate reparse
// point on Windows) is reported as such, never followed.
std::expected<NodeInfo, io::IoError> symlink_status(const std::filesystem::path& p);

bool is_valid_utf8(std::string_view text);

// The same path without trailing separators and "." components ("docs/",
// "docs/." -> "docs"); "." when nothing but those is left of a relative path.
std::filesystem::path strip_trailing_dots(const std::filesystem::path& p);

// The name of what `p` names: "docs/" and "docs/." name docs, "." the current
// folder; a root, an empty path and a path ending in ".." have none.
std::optional<std::filesystem::path> final_name(const std::filesystem::path& p);

// UTF-8 text of one file name, or nothing when the name is not valid Unicode.
std::optional<std::string> name_utf8(const std::filesystem::path& name);

// A path spelled in UTF-8 (archive paths, texts shown to the user), and back.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string utf8_text(const std::filesystem::path& p);

// The folder a new item beside `target` goes into; "." when there is none.
std::filesystem::path parent_or_current(const std::filesystem::path& target);

// 16 characters from A-Z, a-z, 0-9 drawn from the OS secure generator.
std::string random_suffix();

// Prefixes of every temporary item the engine creates: files (packed and
// decrypted archives, containers being written) and extraction folders.
inline constexpr std::string_view TMP_FILE_PREFIX = ".corvane-tmp-";
inline constexpr std::string_view TMP_DIR_PREFIX = ".corvane-extract-tmp-";

// A name the engine gives its temporary items: one of the prefixes followed
// by 16 characters from A-Z, a-z, 0-9.
bool is_temporary_name(std::string_view name);

// Metadata of an open file, asked of the handle rather than of a path.
std::expected<NodeInfo, io::IoError> status_of(const io::File& file);

// One entry of a folder listing, described without following a link.
struct DirEntry {
    std::filesystem::path name;
    std::expected<NodeInfo, io::IoError> info;
};

// An open folder whose entries are listed from its handle and opened relative
// to it, so that a folder swapped for a link after it was opened cannot send
// the caller elsewhere. A final link is never followed: opening one fails
// with ELOOP/ENOTDIR. On Windows entries are opened by the folder's path
// joined with their name (final reparse point not followed), and the listing
// carries the identities the caller checks what it opened against.
class Folder {
public:
    Folder() = default;
    static std::expected<Folder, io::IoError> open(const std::filesystem::path& p);
    // The folder `p` names, links followed at its end too (a folder the user
    // chose may be reached through one).
    static std::expected<Folder, io::IoError> open_following_links(const std::filesystem::path& p);
    std::expected<Folder, io::IoError> open_folder(const std::filesystem::path& name) const;
    // The folder above this one (through "..", wherever this one now is).
    std::expected<Folder, io::IoError> open_parent() const;
    // A regular file in this folder, as io::File::open_regular_no_follow opens it.
    std::expected<io::File, io::IoError> open_file(const std::filesystem::path& name) const;
    // Every entry but "." and "..", in the order the file system gives them.
    std::expected<std::vector<DirEntry>, io::IoError> list() const;
    std::expected<NodeInfo, io::IoError> status() const { return status_of(handle_); }
    // Owned by the user this process runs as (on Windows, always true).
    bool owned_by_current_user() const;

    // Entries made, looked at and moved relative to this folder; `name` is
    // one component. Nothing follows a final link.
    // A new folder (0700), opened; fails with AlreadyExists when the name is taken.
    std::expected<Folder, io::IoError> make_folder(const std::filesystem::path& name) const;
    // A new file (0600), write only; fails with AlreadyExists when the name is
    // taken, by a link too.
    std::expected<io::File, io::IoError> create_file(const std::filesystem::path& name) const;
    // An existing regular file, write only, not emptied.
    std::expected<io::File, io::IoError> open_file_for_write(const std::filesystem::path& name) const;
    std::expected<NodeInfo, io::IoError> entry_status(const std::filesystem::path& name) const;
    // True when `name` here designates the very folder `held` has open.
    bool holds_as(const std::filesystem::path& name, const Folder& held) const;
    // Moves `name` to `to_name` in `to`. A folder goes only to a free name; a
    // file replaces whatever is not a folder there (a link itself, never its
    // target).
    std::expected<void, io::IoError> move_entry(const std::filesystem::path& name, const Folder& to,
                                                const std::filesystem::path& to_name, bool is_folder) const;
    // Removes a file, or an empty folder.
    std::expected<void, io::IoError> remove_entry(const std::filesystem::path& name, bool is_folder) const;
    // Flushes the folder's entries to the device; volumes that cannot flush a
    // folder (and Windows) count as done.
    std::expected<void, io::IoError> sync() const;

private:
    explicit Folder(io::File h) : handle_(std::move(h)) {}
    friend class TempDir;
    friend bool remove_contents(const Folder& folder);
    io::File handle_;
#ifdef _WIN32
    std::filesystem::path path_;
#endif
};

// The folders along one path below an open root folder, each opened
// relative to the one above it: the deepest few dozen and some spread above
// them stay open whatever the depth, so any depth fits in the process's
// handle limit. A folder let go is opened again, when next needed, from the
// nearest one kept, name by name, never following a link. Each level carries
// a number of the caller's.
class FolderStack {
public:
    explicit FolderStack(const Folder& root) : root_(root) {}
    // Levels below the root (0: at the root).
    std::size_t depth() const { return levels_.size(); }
    // Of the level at `depth` (1 to depth()).
    std::uint32_t tag(std::size_t depth) const { return levels_[depth - 1].tag; }
    const std::filesystem::path& name(std::size_t depth) const { return levels_[depth - 1].name; }
    // Back up to `depth`.
    void truncate(std::size_t depth);
    // One level down, into `folder`, the open entry `name` of the deepest one.
    void push(std::filesystem::path name, std::uint32_t tag, Folder folder);
    // The deepest folder.
    std::expected<const Folder*, io::IoError> top();

private:
    static constexpr std::size_t WINDOW = 24;   // deepest levels kept open
    static constexpr std::size_t ANCHORS = 16;  // most levels kept open above them
    struct Level {
        std::filesystem::path name;
        std::uint32_t tag = 0;
        std::optional<Folder> folder;
    };
    bool kept(std::size_t depth) const { return depth + WINDOW > levels_.size() || depth % stride_ == 0; }
    const Folder& root_;
    std::vector<Level> levels_;
    std::size_t stride_ = 64;  // every stride_-th level above the window stays open
};

// Removes everything inside `folder` through its handle (as a sweep empties
// a leftover: no link followed, no bound on depth or path length); false
// when something could not be removed.
bool remove_contents(const Folder& folder);

// True when an opening failed because the entry is not, or no longer, a
// folder or a regular file that can be opened without following a link.
bool is_link_or_kind_change(const io::IoError& e);

// ---- temporary items of killed operations ----
// A temporary item belongs to a live operation while that operation holds its
// lock: on POSIX an flock on a handle the owner keeps open, on Windows the
// owner's own handle, opened without sharing what a sweep asks for. A killed
// process loses its locks, and a sweep then removes what it can prove was a
// temporary: an item of ours carries a mark, written when it was created and
// before it holds anything else, and the 16 characters of its name are drawn
// from that mark. A file's mark is its first MARK_LEN bytes; an extraction
// folder's is a file made first inside it. A user's item that merely has a
// temporary's name carries no mark, and is left alone.

// As long as a version 1 container's header and its tag: a container being
// written is its own mark.
inline constexpr std::size_t MARK_LEN = 78;
using Mark = std::array<std::uint8_t, MARK_LEN>;

// MARK_LEN bytes from the OS secure generator.
Mark random_mark();

// The 16 characters (A-Z, a-z, 0-9) of the name of the item marked `mark`.
std::string suffix_for_mark(std::span<const std::uint8_t, MARK_LEN> mark);

// Takes the owner's lock through `h`, the handle of an item just created,
// waiting while a sweep looks at it (an unmarked item is never removed).
// Where the volume has no locks it is taken as held: sweeps leave such items
// alone.
void take_owner_lock(io::File::Native h);

// Removes from `folder` the temporary items (is_temporary_name) that are
// owned by this user, carry their mark and that no live operation holds,
// extraction folders with their content. Nothing is followed through a link:
// marks are read and folders emptied through the handle that was locked.
// Best effort: an item that cannot be proved, locked or removed stays. Every
// creation of a temporary item sweeps its folder first.
void sweep_leftovers(const std::filesystem::path& folder);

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

std::expected<void, io::IoError> create_directories(const std::filesystem::path& p);

// Creates `p` and its missing parents as folders only their owner can enter
// (0700; on Windows the inherited ACL applies); existing folders are fine.
std::expected<void, io::IoError> create_private_directories(const std::filesystem::path& p);

// Flushes a folder's entries to the device. Volumes that cannot flush a
// folder (and Windows, where there is no folder handle to flush) count as done.
std::expected<void, io::IoError> sync_folder(const std::filesystem::path& folder);

io::IoError from_error_code(const std::error_code& ec);

}  // namespace fs_util
