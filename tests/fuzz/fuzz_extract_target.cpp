// The archive extractor reading bytes into a temporary folder under small
// limits: nothing may appear outside the root, no link is ever created, and
// the output stays within the total allowance.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "extract.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

// Each run starts from an emptied scratch folder, so anything besides "root" found afterwards was
// written by this input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using K = archive::ArchiveError::Kind;
    const auto& dir = fuzz::scratch();
    fuzz::clear(dir);
    const fs::path root = dir / "root";
    // 1 << 20 is 1 MiB and 4 << 20 is 4 MiB; of these fields only max_total_output is checked by
    // name below.
    const archive::ExtractLimits limits{64, 1 << 20, 4 << 20};

    io::SpanSource source(std::span(data, size));
    auto r = archive::extract_archive_with_limits(source, root, limits);
    // A success must come back with an empty list of warnings.
    if (r && !r->empty()) fuzz::fail("extraction returned warnings");
    if (!r) {
        const K k = r.error().kind();
        // Any refusal kind other than these four aborts the run.
        if (k != K::Io && k != K::UnsafePath && k != K::LimitExceeded && k != K::Corrupt)
            fuzz::fail("unexpected refusal " + std::string(r.error().debug_name()));
    }

    for (const auto& name : fuzz::entries(dir))
        if (name != "root") fuzz::fail("extraction wrote outside its root: " + name);
    if (fs::exists(root)) {
        std::uintmax_t total = 0;
        std::error_code ec;
        // The error_code overloads keep an unreadable entry from throwing; the walk stops at the
        // first error, which is reported after the loop.
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // symlink_status looks at the entry itself, so a link is caught rather than followed.
            const auto st = it->symlink_status();
            if (fs::is_symlink(st)) fuzz::fail("extraction created a link: " + it->path().string());
            if (fs::is_regular_file(st)) total += fs::file_size(it->path());
            const auto rel = it->path().lexically_relative(root);
            // An empty relative path, or one whose first component is "..", means the walk reached
            // outside root.
            if (rel.empty() || *rel.begin() == "..") fuzz::fail("entry outside the root: " + it->path().string());
        }
        if (ec) fuzz::fail("cannot walk the extraction: " + ec.message());
        if (total > limits.max_total_output) fuzz::fail("extraction wrote more than its allowance");
    } else if (r) {
        // A failed run may leave root absent, but a successful one may not.
        fuzz::fail("successful extraction without a root folder");
    }
    return 0;
}
