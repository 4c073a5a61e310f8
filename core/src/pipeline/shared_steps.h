// Internal to the pipeline: the steps and errors the encryption and the
// decryption share.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "io_error.h"
#include "pipeline.h"

namespace pipeline::detail {

PipelineError archive_io(io::IoError e);
PipelineError archive_io_about(io::IoError e, const std::filesystem::path& what);

// A result at or inside an item named like our temporaries would be left out
// of every walk, and removed with that item were it one of ours. Both the
// path as given and the path its links lead to are looked at.
std::expected<void, PipelineError> refuse_destination_in_temporary(const std::filesystem::path& destination);

// A name longer than the volume allows would fail only when the result is
// placed, after all the work: it is refused before any input is read.
std::expected<void, PipelineError> refuse_long_name(const std::filesystem::path& destination);

// What an operation returns when memory or a thread runs out.
std::expected<std::vector<ArchiveWarning>, PipelineError> out_of_memory_failure(io::IoError e);

}  // namespace pipeline::detail
