// A small FUSE file system for tests: a view of a backing folder whose names
// are matched without letter case and with "é" written as one code point or
// as "e" and a combining acute accent, as case-insensitive, normalising
// volumes do. Names keep the spelling they were created with, and every item
// keeps the inode number of its backing file, so two spellings of one name
// give one identity; or, as exfat-fuse does, each spelling of a path gives
// its item an inode number of its own. Its writes can be held to a given
// rate, as a slow volume's are.
#pragma once

#include <cstdint>
#include <filesystem>

#include "fuse_volume.h"

namespace case_folding_fs {

// The inode number an item shows.
enum class Identity {
    Backing,      // its backing file's, whatever the spelling
    PerSpelling,  // one for each spelling of its path, kept for good
};

class Mount : public fuse_volume::Mount {
public:
    // Serves `backing` at `mount_point` (an empty folder) from a thread of
    // this process. Writes take at least the time `write_bytes_per_second`
    // allows (0: no limit).
    Mount(const std::filesystem::path& backing, const std::filesystem::path& mount_point,
          std::uint64_t write_bytes_per_second = 0, Identity identity = Identity::Backing);
};

}  // namespace case_folding_fs
