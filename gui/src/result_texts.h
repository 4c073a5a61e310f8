// Every title and detail the result screen can show, and the mapping of the
// engine's errors to them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "format_error.h"
#include "io_error.h"
#include "password_policy.h"
#include "pipeline.h"

namespace result_texts {

struct ResultText {
    std::string title;
    std::string detail;
    bool operator==(const ResultText&) const = default;
};

// Refusals of the start handlers.
ResultText password_refused(const password_policy::PasswordPolicyError& error);
ResultText encrypt_empty_selection();
ResultText decrypt_password_required();
ResultText decrypt_empty_selection();
ResultText decrypt_several_items();
ResultText decrypt_folder_selected();

// Outcomes of a finished operation. Items left out of an encryption are listed
// one per line below the detail.
ResultText encrypt_success(const std::filesystem::path& destination,
                           const std::vector<archive::ArchiveWarning>& left_out);
ResultText decrypt_success(const std::filesystem::path& destination);
ResultText cancelled(bool encrypting);
// The worker stopped on a failure of its own (no engine error to show).
ResultText internal_failure(std::string_view what);

// Title and detail of any engine error but cancellation.
ResultText describe_pipeline_error(const pipeline::PipelineError& error);
ResultText describe_archive_error(const archive::ArchiveError& error);
ResultText describe_format_error(const format::FormatError& error);
// The detail of an I/O failure: not found, permission and disk-full classes
// have their own sentence, anything else shows the system's text.
std::string describe_io_error(const io::IoError& error);

// "path : reason" lines of left-out items, after a blank line; empty for none.
std::string left_out_lines(const std::vector<archive::ArchiveWarning>& left_out);

}  // namespace result_texts
