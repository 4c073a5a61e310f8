// The steps and errors the encryption and the decryption share.
#include "pipeline/shared_steps.h"

#include <system_error>

#include "path_text.h"
#include "file_info.h"
#include "temporary_names.h"

namespace pipeline::detail {

namespace fs = std::filesystem;

// Wraps an I/O failure as an archive error with no path; archive_io_about attaches the path as
// UTF-8 text.
PipelineError archive_io(io::IoError e) { return PipelineError(archive::ArchiveError::io(std::move(e))); }

PipelineError archive_io_about(io::IoError e, const fs::path& what) {
    return PipelineError(archive::ArchiveError::io_at(path_text::utf8_text(what), std::move(e)));
}

std::expected<void, PipelineError> refuse_destination_in_temporary(const fs::path& destination) {
    std::error_code ec;
    std::vector<fs::path> spellings;
    // Two spellings: the absolute path with . and .. folded lexically, and the path with links
    // resolved as far as they exist. A spelling whose call fails is skipped, so if both fail
    // nothing is refused.
    if (const fs::path absolute = fs::absolute(destination, ec); !ec) spellings.push_back(absolute.lexically_normal());
    if (const fs::path resolved = fs::weakly_canonical(destination, ec); !ec) spellings.push_back(resolved);
    for (const auto& spelling : spellings) {
        fs::path upto;
        // Each component is tested in turn, and the error names the path up to the one that
        // matched: for /a/T/b, with T named like a temporary, /a/T is reported.
        for (const auto& part : spelling) {
            upto /= part;
            const auto name = path_text::name_utf8(part);
            // A component with no UTF-8 name is not tested.
            if (name && fs_util::is_temporary_name(*name))
                return std::unexpected(
                    PipelineError(archive::ArchiveError::destination_in_temporary(path_text::utf8_text(upto))));
        }
    }
    return {};
}

std::expected<void, PipelineError> refuse_long_name(const fs::path& destination) {
    // Only the final name is measured, against the folder that would hold it.
    if (auto fits = fs_util::check_name_length(path_text::parent_or_current(destination), destination.filename());
        !fits)
        return std::unexpected(archive_io_about(fits.error(), destination));
    return {};
}

// Already in the operations' result type, so a caller can return it as it is.
std::expected<std::vector<ArchiveWarning>, PipelineError> out_of_memory_failure(io::IoError e) {
    return std::unexpected(archive_io(std::move(e)));
}

}  // namespace pipeline::detail
