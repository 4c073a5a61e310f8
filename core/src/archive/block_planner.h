// Internal to the archive writer: the reading thread's plan of the records'
// blocks, files opened in order (the small ones left for the workers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "archive.h"
#include "archive/folder_chain.h"
#include "archive/writer_slots.h"

namespace archive::detail {

// A failure and the record whose archive path it names.
struct Failure {
    std::size_t record;
    io::IoError error;
};

// The I/O error of a chain step, or the "changed" error, at `record`.
inline Failure failure(std::optional<io::IoError> e, std::size_t record) {
    return {record, e ? std::move(*e) : changed_error()};
}

// Whether a file changed so shortly before it was opened at `started` that a
// rewrite might not show in its times.
inline bool recent(const fs_util::NodeInfo& st, std::int64_t started) {
    const std::int64_t since = started - RECHECK_WINDOW_SECONDS * fs_util::TIME_UNITS_PER_SECOND;
    return st.modified >= since || st.changed >= since;
}

// Opens the records' files in order on the reading thread and hands out one
// part per block their sizes call for; a small file goes out unopened.
class BlockPlanner {
public:
    explicit BlockPlanner(const RecordList& records) : records_(records) {}

    // Fills `s` with the next block; false once every record is out. After a
    // part with an error nothing more is produced.
    bool next(Part& s);

    // The bytes the next record takes in a batch of small files (0 for a
    // folder), or nothing when it goes in a slot of its own: a top-level
    // file, a file the walk saw empty (its size may hide content, read on
    // the reading thread) or too long for a worker to read.
    std::optional<std::size_t> batch_bytes() const;

    // Hands out the record batch_bytes() spoke of: a folder entered, or a
    // small file with the folder that holds it, planned from the walk's size.
    void next_in_batch(Part& s);

    // Blocks whose reading tells what comes next are read on the reading
    // thread, and the planner told with `after_read`: those of an unsized
    // file, and those of a file of several blocks read a second time, whose
    // second reading must start once the first is over.
    static bool watched(const Part& s);

    void after_read(const Part& s);

private:
    // Brings the chain to the folder that holds `rec`, climbing back as far
    // as needed: the records come depth-first, so that folder is on the chain.
    std::expected<void, Failure> reach_parent(const RecordEntry& rec);

    std::expected<void, Failure> enter_folder(const RecordEntry& rec);

    // Opens the file of `rec` and keeps its metadata in `opened_`.
    std::expected<io::File, Failure> open_file(const RecordEntry& rec);

    void finish();

    bool fail(Part& s, Failure f);

    const RecordList& records_;
    FolderChain chain_;
    std::size_t record_ = 0;
    std::shared_ptr<io::File> file_;  // the file whose blocks are being handed out
    fs_util::NodeInfo opened_;        // its metadata when opened
    std::uint64_t block_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t content_ = 0;  // bytes the first reading packed, once it is over
    bool unsized_ = false;
    bool recheck_ = false;
    bool again_ = false;  // handing out the blocks of the second reading
    bool stopped_ = false;
};

}  // namespace archive::detail
