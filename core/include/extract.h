// The extraction of an archive record stream (archive.h gives its layout,
// its errors and its limits): every record is checked as hostile input, and
// nothing is made outside the root.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "folder.h"
#include "io_streams.h"

namespace archive {

struct ExtractOptions {
    // Every file and folder reaches the device before the extraction
    // returns: each file's write-back starts as soon as it is written, every
    // file is flushed by itself on flusher threads (a failure names it),
    // then every folder is. Nothing else on the volume is flushed or waited
    // for.
    bool durable = false;
};

// Creates `root` (and missing parents) and extracts into it. Every entry is
// made relative to its folder's handle, by exclusive creation: files 0600,
// folders 0700 (the container carries no permissions, and what it holds is
// private). A second archive path naming an entry already made (a volume
// that folds letter case) ends it with PathCollision; the same path again is
// a repeated record (the later content stays).
std::expected<std::vector<ArchiveWarning>, ArchiveError> extract_archive_with_limits(
    io::ByteSource& reader, const std::filesystem::path& root, const ExtractLimits& limits,
    const ExtractOptions& options = {});

// The same into the open folder `root`.
std::expected<std::vector<ArchiveWarning>, ArchiveError> extract_archive_into(io::ByteSource& reader,
                                                                              const fs_util::Folder& root,
                                                                              const ExtractLimits& limits,
                                                                              const ExtractOptions& options = {});

// The path exactly as written, or UnsafePath carrying it.
std::expected<std::string, ArchiveError> validate_relative_path(std::string_view path);

}  // namespace archive
