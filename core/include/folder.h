// Folders opened as handles: their entries listed, opened, made, moved and
// removed relative to them, never through a final link; and the folder
// calls that go by path (creation, flush).
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "file_info.h"
#include "io_error.h"
#include "io_file.h"

namespace fs_util {

// One entry of a folder listing, described without following a link.
struct DirEntry {
    std::filesystem::path name;
    std::expected<NodeInfo, io::IoError> info;
};

struct WalkedFolder;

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
    // A regular file in this folder, as io::File::open_regular_no_follow opens
    // it; `status`, when given, receives the open file's metadata.
    std::expected<io::File, io::IoError> open_file(const std::filesystem::path& name, NodeInfo* status = nullptr) const;
    // Every entry but "." and "..", in the order the file system gives them.
    std::expected<std::vector<DirEntry>, io::IoError> list() const;
    std::expected<NodeInfo, io::IoError> status() const { return status_of(handle_); }
    // Owned by the user this process runs as (on Windows, always true).
    bool owned_by_current_user() const;

    // Entries made, looked at and moved relative to this folder; `name` is
    // one component. Nothing follows a final link.
    // A new folder (0777 minus the umask), opened; fails with AlreadyExists
    // when the name is taken.
    std::expected<Folder, io::IoError> make_folder(const std::filesystem::path& name) const;
    // A new file (0666 minus the umask), write only; fails with AlreadyExists
    // when the name is taken, by a link too.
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
    // Gives the folder the mode a new one gets under `umask` (0777 minus it;
    // nothing on Windows).
    std::expected<void, io::IoError> set_new_folder_mode(unsigned umask) const;
    // Flushes the folder's entries to the device; volumes that cannot flush a
    // folder (and Windows) count as done.
    std::expected<void, io::IoError> sync() const;

private:
    explicit Folder(io::File h) : handle_(std::move(h)) {}
    friend class TempDir;
    friend class TempFile;
    friend std::expected<WalkedFolder, io::IoError> walk_to_folder(const std::filesystem::path& p, bool make_missing);
    friend bool remove_contents(const Folder& folder, const std::string& last);
    io::File handle_;
#ifdef _WIN32
    std::filesystem::path path_;
#endif
};

// Removes everything inside `folder` through its handle (as a sweep empties
// a leftover: no link followed, no bound on depth or path length); false
// when something could not be removed. `last`, a file directly inside, is
// removed after everything else.
bool remove_contents(const Folder& folder, const std::string& last = {});

// The regular file `path`, as io::File::open_regular_no_follow opens it, with
// the open file's metadata in `status` when given.
std::expected<io::File, io::IoError> open_regular_file(const std::filesystem::path& path, NodeInfo* status = nullptr);

// True when an opening failed because the entry is not, or no longer, a
// folder or a regular file that can be opened without following a link.
bool is_link_or_kind_change(const io::IoError& e);

// Creates `p` and its missing parents; existing folders are fine.
std::expected<void, io::IoError> create_directories(const std::filesystem::path& p);

// Removes the folder `p` when it is empty; false when it stays.
bool remove_empty_folder(const std::filesystem::path& p);

// A folder reached by walk_to_folder, with the folders it made on the way.
struct WalkedFolder {
    Folder folder;
    std::vector<std::filesystem::path> made;  // the folders made, the deepest first
    // The folder that held the first one made, then each one made: every
    // folder whose entries the walk changed, to be flushed.
    std::vector<Folder> changed;
};

// Opens the folder `p` one component at a time, each relative to the
// handle of the one before, making the missing ones when `make_missing`.
// Links are followed by the walk itself, never by the kernel: each is opened
// as a link, judged on that handle and its target read from it, then walked
// the same way (a relative one from the folder holding the link, ".." as the
// parent of the folder reached), at most 40 links in all (ELOOP past them).
// In a folder others can write, a link owned by neither this user nor root
// is refused with EACCES, whoever owns the folder, before anything is made.
// Only a name that is not there is made, never a link's missing target. On
// Windows: the folders made by path, then opened.
std::expected<WalkedFolder, io::IoError> walk_to_folder(const std::filesystem::path& p, bool make_missing);

// Creates `p` and its missing parents as folders only their owner can enter
// (0700; on Windows the inherited ACL applies); existing folders are fine.
std::expected<void, io::IoError> create_private_directories(const std::filesystem::path& p);

// The process's umask, read without changing it (0 on Windows).
unsigned current_umask();

// Flushes a folder's entries to the device. Volumes that cannot flush a
// folder (and Windows, where there is no folder handle to flush) count as done.
std::expected<void, io::IoError> sync_folder(const std::filesystem::path& folder);

io::IoError from_error_code(const std::error_code& ec);

}  // namespace fs_util
