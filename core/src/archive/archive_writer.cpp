// The writer of the archive stream: files opened in order and cut into
// blocks, read and compressed on all cores, written in stream order. The
// reading thread's plan is BlockPlanner's, the reading and compressing
// BlockSource's, the writing in stream order StreamOutput's.
#include <algorithm>
#include <vector>

#include "archive.h"
#include "archive/block_source.h"
#include "archive/stream_output.h"
#include "base/engine_threads.h"
#include "base/out_of_memory.h"
#include "base/read_ahead.h"

namespace archive {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Blocks in flight (read, being compressed, or waiting to be written): bounds
// the memory to about this, whatever the number or size of the files.
constexpr std::size_t IN_FLIGHT_BUDGET = std::size_t{96} << 20;

// Writes the records in order while their files are opened ahead on a thread
// of their own, their blocks read and compressed on the workers. The outcome
// (stream bytes, the first error in record order and its text, the warnings
// of files that changed) is the one a sequential writer gives, reading each
// file front to back up to its size when opened.
std::expected<void, ArchiveError> write_stream(const RecordList& records, io::PatchableSink& sink,
                                               const BuildOptions& options, std::vector<ArchiveWarning>& warnings) {
    StreamOutput output(records, sink, options.limits, warnings);
    if (auto r = output.write_count(); !r) return r;

    const unsigned workers = threads::core_count();
    // Many slots, so that a batch of small files keeps every worker busy behind
    // one slow file; the memory they hold (a block in and out) stays bounded
    // by the budget whatever the sizes.
    const std::size_t budget = std::min<std::size_t>(
        IN_FLIGHT_BUDGET, std::max(1u, options.blocks_per_worker) * std::size_t{workers} * 2 * BLOCK_SIZE);
    const std::size_t nslots = std::max<std::size_t>(2, 16 * std::size_t{workers});
    std::vector<Slot> slots(nslots);
    BlockSource blocks(records, workers, options.unsized_limit);

    std::expected<void, ArchiveError> outcome{};
    read_ahead::run(nslots, workers,
                    {.produce = [&](std::size_t k) { return blocks.produce(slots[k]); },
                     .work = [&](std::size_t k, unsigned w) { blocks.work(slots[k], w); },
                     .consume =
                         [&](std::size_t k) {
                             outcome = output.write(slots[k]);
                             blocks.release(slots[k]);
                             return outcome.has_value();
                         },
                     .cost = [&](std::size_t k) { return BlockSource::cost(slots[k]); }},
                    budget);
    return outcome;
}

}  // namespace

std::expected<ArchiveSummary, ArchiveError> write_archive(ArchivePlan plan, io::PatchableSink& sink,
                                                          const BuildOptions& options) {
    return out_of_memory::guard(
        [&]() -> std::expected<ArchiveSummary, ArchiveError> {
            if (auto r = write_stream(plan.records, sink, options, plan.warnings); !r)
                return std::unexpected(r.error());
            return ArchiveSummary{static_cast<std::uint32_t>(plan.records.size()), std::move(plan.warnings)};
        },
        [](io::IoError e) -> std::expected<ArchiveSummary, ArchiveError> {
            return std::unexpected(ArchiveError::io(std::move(e)));
        });
}

std::expected<ArchiveSummary, ArchiveError> build_archive(const std::vector<fs::path>& paths, io::PatchableSink& sink,
                                                          const BuildOptions& options) {
    auto plan = plan_archive(paths, options);
    if (!plan) return std::unexpected(plan.error());
    return write_archive(std::move(*plan), sink, options);
}

}  // namespace archive
