// Internal, Windows only: what the *_win32.cpp files of the file layer share.
// Included by those files alone.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

#include "file_info.h"
#include "io_error.h"
#include "io_file.h"

namespace io {

// Sharing of the input openers: another program may keep an input open for
// writing, or delete it; a change during the read is detected.
inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The form every Win32 call of the file layer is given: absolute and
// \\?\-prefixed (\\?\UNC\ for a share), so that no 260-character limit applies
// and every name is the entry of that name: "nul", "con.txt", "a." and "a "
// are files, never a device or another name, as GetFullPathNameW would make
// them. Only "." and ".." are resolved. Device paths (\\.\NUL) and paths
// already prefixed are kept as they are.
std::wstring long_path(const std::filesystem::path& path);

// `f` when it is a file on a disk, else NOT_REGULAR_FILE: a device (a console,
// NUL, a port) is never read or written, whatever name reached it.
std::expected<File, IoError> only_disk_file(File f);

}  // namespace io

namespace fs_util {

// The long path of the entry `name` of `folder`: the name appended to it as
// one component (child_path), never parsed. A name Win32 cannot hold
// (win32_refuses_name) is refused with ERROR_INVALID_NAME, as Win32 refuses
// such an input, before any call could open a drive, a root or a stream it spells.
std::expected<std::wstring, io::IoError> entry_path(const std::filesystem::path& folder,
                                                    const std::filesystem::path& name);

NodeInfo info_from(const BY_HANDLE_FILE_INFORMATION& bh, bool reparse_surrogate);

// Metadata of an item opened with FILE_FLAG_OPEN_REPARSE_POINT: a name
// surrogate (symbolic link, junction) is reported as a link.
std::expected<NodeInfo, io::IoError> reparse_aware_status(HANDLE h);

// Empties the folder `p`, listed through `listed`, without following any
// link or junction: those are removed themselves; `last`, a file directly
// inside, after everything else. False when something stays.
bool empty_folder(const std::filesystem::path& p, HANDLE listed, const std::string& last = {});

// Marks the item open as `h` (with DELETE access) for removal when its last
// handle closes: exactly that item, whatever its name names meanwhile, and
// with no moment between a close and a removal by path where a sweep, which
// opens items sharing nothing, could stop the removal.
bool remove_when_closed(io::File::Native h);

// Windows refuses to replace a read-only file (ERROR_ACCESS_DENIED), where
// POSIX replaces it as any other. The file a replacement is about to take the
// place of loses its read-only attribute for it, and has it back when the
// replacement fails. A folder, a missing file or one that is not read-only is
// left as it is.
class ReadOnlyLifted {
public:
    explicit ReadOnlyLifted(const std::filesystem::path& target);
    ReadOnlyLifted(const ReadOnlyLifted&) = delete;
    ReadOnlyLifted& operator=(const ReadOnlyLifted&) = delete;
    ~ReadOnlyLifted();
    // The replacement is done: the attribute went with the old file.
    void replaced() { lifted_ = false; }

private:
    std::filesystem::path target_;
    FileId id_;
    bool lifted_ = false;
};

}  // namespace fs_util
