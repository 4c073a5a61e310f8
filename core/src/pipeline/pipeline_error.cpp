// The pipeline's error: an archive error or a container one.
#include "pipeline.h"

namespace pipeline {

// Warnings travel only with an archive error; the format constructor leaves warnings_ at its
// default.
PipelineError::PipelineError(archive::ArchiveError error, std::vector<ArchiveWarning> warnings)
    : kind_(Kind::Archive), archive_(std::move(error)), warnings_(std::move(warnings)) {}

PipelineError::PipelineError(format::FormatError error) : kind_(Kind::Format), format_(std::move(error)) {}

// Only one of archive_ and format_ is filled, by whichever constructor ran; format_ is read
// unchecked, so this relies on one of the two always being set.
const io::IoError* PipelineError::io_source() const {
    if (archive_) return archive_->source();
    return format_->io_error();
}

std::string PipelineError::message() const { return archive_ ? archive_->message() : format_->message(); }

// The name follows kind_, while message() and io_source() follow which optional is set; each
// constructor sets both in step.
std::string_view PipelineError::debug_name() const { return kind_ == Kind::Archive ? "Archive" : "Format"; }

}  // namespace pipeline
