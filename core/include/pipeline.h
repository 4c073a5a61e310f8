// The engine's two whole operations: files and folders into one .enc
// container, and a container back into a folder. The packed archive of an
// encryption never sits in the clear on disk: it is sealed under a one-time
// key held only in memory for the length of the call. A decryption streams
// each authenticated chunk straight into the extractor.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "crypto.h"
#include "format_error.h"

namespace pipeline {

using archive::ArchiveWarning;
using format::ProgressSink;
using format::ProgressUpdate;

class PipelineError {
public:
    enum class Kind { Archive, Format };

    PipelineError(archive::ArchiveError error, std::vector<ArchiveWarning> warnings = {});
    PipelineError(format::FormatError error);

    Kind kind() const { return kind_; }
    // The carried error: exactly one of the two is set.
    const archive::ArchiveError* archive_error() const { return archive_ ? &*archive_ : nullptr; }
    const format::FormatError* format_error() const { return format_ ? &*format_ : nullptr; }
    // The items left out before the failure; filled when every input was left
    // out (ArchiveError::Kind::NothingToArchive), empty otherwise.
    const std::vector<ArchiveWarning>& warnings() const { return warnings_; }

    // The underlying cause: the I/O error inside ArchiveError::Io or
    // FormatError::Io.
    const io::IoError* io_source() const;

    // The display text of the carried error, unchanged.
    std::string message() const;
    std::string_view debug_name() const;

private:
    Kind kind_;
    std::optional<archive::ArchiveError> archive_;
    std::optional<format::FormatError> format_;
    std::vector<ArchiveWarning> warnings_;
};

// Packs `paths` (in order) into a verified container at `destination`. On
// success returns the items that were left out. The destination changes only
// by the final placement of a verified container.
std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt_paths_with_progress(
    const std::vector<std::filesystem::path>& paths, const std::filesystem::path& destination,
    std::string_view password, const crypto::Argon2Params& params, const ProgressSink& progress);

// Restores `container` into the folder `destination` (created when missing;
// an existing folder receives the top-level entries). The extraction folder
// is private, lives inside an existing destination or beside a new one, and
// is placed only once every chunk has authenticated and every file is on the
// device; on any failure nothing is placed and no folder is left. The
// returned list is always empty.
std::expected<std::vector<ArchiveWarning>, PipelineError> decrypt_to_dir_with_progress(
    const std::filesystem::path& container, const std::filesystem::path& destination, std::string_view password,
    const ProgressSink& progress);

std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt_paths(const std::vector<std::filesystem::path>& paths,
                                                                        const std::filesystem::path& destination,
                                                                        std::string_view password,
                                                                        const crypto::Argon2Params& params);

std::expected<std::vector<ArchiveWarning>, PipelineError> decrypt_to_dir(const std::filesystem::path& container,
                                                                         const std::filesystem::path& destination,
                                                                         std::string_view password);

}  // namespace pipeline
