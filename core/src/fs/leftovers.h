// Internal: the temporary items of killed operations, their marks, the
// owner's lock and the sweep that removes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io_file.h"

namespace fs_util {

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

// The marker file inside the extraction folder whose name ends in `suffix`:
// no archive made before that folder can hold an entry of that name.
std::string marker_name(std::string_view suffix);

// The 16 characters that end a temporary's name; empty for any other name.
std::string_view temporary_suffix(std::string_view name);

// A marker file's name: marker_name of a temporary's 16 characters.
bool is_marker_name(std::string_view name);

// A placement record: a marked temporary file beside an extraction folder
// about to be renamed to its destination, made before that rename and
// removed once the folder's mark is gone. After a kill in between, the next
// sweep of the record's folder, or of the placed folder itself (the
// record's name is drawn from the folder's mark, so it is found without
// listing), removes the mark it names. Its file: its own mark (drawn from the
// folder's), a tag, the folder's mark and the name it was placed under.
inline constexpr std::size_t RECORD_MAX = 2 * MARK_LEN + 64 + 4096;

// The mark of the record of the folder marked `folder_mark`.
Mark record_mark(std::span<const std::uint8_t, MARK_LEN> folder_mark);

// The whole record of the folder marked `folder_mark`, placed as `name` (one
// component) beside it.
std::vector<std::uint8_t> placement_record(std::span<const std::uint8_t, MARK_LEN> folder_mark,
                                           const std::filesystem::path& name);

struct Placement {
    Mark folder_mark;
    std::filesystem::path name;
};

// What a record file's `bytes` (read whole) say; nothing when they are not a
// record: any other temporary, the first MARK_LEN bytes not drawn from the
// folder mark that follows, a name that is not one plain component.
std::optional<Placement> read_placement(std::span<const std::uint8_t> bytes);

// Takes the owner's lock through `h`, the handle of an item just created,
// waiting while a sweep looks at it (an unmarked item is never removed).
// Where the volume has no locks it is taken as held: sweeps leave such items
// alone.
void take_owner_lock(io::File::Native h);

// Removes from `folder` the temporary items (is_temporary_name) that are
// owned by this user, carry their mark and that no live operation holds,
// extraction folders with their content. Nothing is followed through a link:
// marks are read and folders emptied through the handle that was locked,
// the mark last; an empty folder of this user with a temporary's name goes
// too, marked or not (a kill between the two last removals). A placement
// record that no live operation holds first settles its placement: the
// folder it names loses its mark when it is still that folder (this user's,
// not a link, holding that very mark), and the record goes unless that
// removal failed. A marker file directly in `folder` has its record looked
// up beside `folder`, and settled only if it names `folder` itself. Best
// effort: an item that cannot be proved, locked or removed stays. Every
// creation of a temporary item sweeps its folder first.
void sweep_leftovers(const std::filesystem::path& folder);

}  // namespace fs_util
