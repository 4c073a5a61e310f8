// Metadata of one item, asked of an open handle or of a path whose final
// link (or name-surrogate reparse point on Windows) is never followed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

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

// The system clock now, in the units of NodeInfo's times, and one second in them.
std::int64_t time_now();
#ifdef _WIN32
inline constexpr std::int64_t TIME_UNITS_PER_SECOND = 10'000'000;
#else
inline constexpr std::int64_t TIME_UNITS_PER_SECOND = 1'000'000'000;
#endif

// Metadata of the path itself: a final symbolic link (or name-surrogate reparse
// point on Windows) is reported as such, never followed.
std::expected<NodeInfo, io::IoError> symlink_status(const std::filesystem::path& p);

// Metadata of an open file, asked of the handle rather than of a path.
std::expected<NodeInfo, io::IoError> status_of(const io::File& file);

// Whether `name` fits the limit on one name of the volume that holds `folder`
// (or its nearest existing parent): NAME_MAX bytes on POSIX, the volume's own
// limit in UTF-16 units on Windows. Otherwise the error that creating it
// would give. A limit that cannot be learnt lets the name pass.
std::expected<void, io::IoError> check_name_length(const std::filesystem::path& folder,
                                                   const std::filesystem::path& name);

}  // namespace fs_util
