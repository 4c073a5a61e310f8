// The reading thread's plan of the archive writer's blocks.
#include "archive/block_planner.h"

#include <algorithm>

#include "archive/archive_seams.h"
#include "path_text.h"

namespace archive::detail {

// Hands out one part per call. When no file is open it takes the next record: a folder is entered
// and goes out as a single part that is both first and last, while a file is opened and its block
// count fixed. Then it plans the part for block `block_`. For example, a size of 2.5 blocks gives
// 3 blocks. A size of 0 gives UINT64_MAX blocks, so such a file ends only through after_read.
bool BlockPlanner::next(Part& s) {
    if (stopped_) return false;
    if (!file_) {
        if (record_ == records_.size()) return false;
        const RecordEntry rec = records_[record_];
        s.record = record_;
        s.first = true;
        if (rec.is_dir) {
            if (auto r = enter_folder(rec); !r) return fail(s, std::move(r.error()));
            s.last = true;
            ++record_;
            return true;
        }
        // Taken before the open, so recent() measures the recheck window back from a time no later
        // than the metadata read.
        const std::int64_t started = fs_util::time_now();
        auto f = open_file(rec);
        if (!f) return fail(s, std::move(f.error()));
        file_ = std::make_shared<io::File>(std::move(*f));
        block_ = 0;
        again_ = false;
        unsized_ = opened_.size == 0;
        blocks_ = unsized_ ? UINT64_MAX : std::max<std::uint64_t>(1, (opened_.size + BLOCK_SIZE - 1) / BLOCK_SIZE);
        recheck_ = recent(opened_, started);
    }
    s.record = record_;
    s.first = block_ == 0 && !again_;
    s.file = file_;
    s.opened = opened_;
    s.unsized = unsized_ && !again_;
    s.recheck = recheck_;
    s.again = again_;
    s.offset = block_ * BLOCK_SIZE;
    // A second reading plans from the bytes the first one packed, not from the opened size. The
    // inner min keeps the subtraction from wrapping once the offset passes the length. For
    // example, a length of 2.5 blocks gives block 2 half a block.
    const std::uint64_t length = s.unsized ? UINT64_MAX : again_ ? content_ : opened_.size;
    s.planned = std::min<std::uint64_t>(BLOCK_SIZE, length - std::min(length, s.offset));
    // An unwatched last block ends the record here. A watched one waits for after_read to choose
    // between finishing and a second reading.
    s.final_planned = ++block_ == blocks_;
    if (s.final_planned && !watched(s)) finish();
    return true;
}

// Gives nothing while a file's blocks are still being handed out, after a stop, or past the last
// record. A file's cost is its walk size plus one.
std::optional<std::size_t> BlockPlanner::batch_bytes() const {
    if (stopped_ || file_ || record_ == records_.size()) return std::nullopt;
    const RecordEntry rec = records_[record_];
    if (rec.is_dir) return 0;
    if (rec.top || rec.size == 0 || rec.size >= READ_AHEAD_FROM) return std::nullopt;
    return static_cast<std::size_t>(rec.size) + 1;
}

// Callable only after batch_bytes() gave a value. The file is not opened here; the worker gets the
// folder that holds it.
void BlockPlanner::next_in_batch(Part& s) {
    const RecordEntry rec = records_[record_];
    if (rec.is_dir) {
        next(s);
        return;
    }
    s.record = record_;
    s.first = true;
    if (auto r = reach_parent(rec); !r) {
        fail(s, std::move(r.error()));
        return;
    }
    s.folder = chain_.shared_top();
    s.planned = rec.size;
    s.final_planned = true;
    ++record_;
}

// A file that fits one block is read once, so it is not watched even when rechecked.
bool BlockPlanner::watched(const Part& s) {
    return !s.again && (s.unsized || (s.recheck && !(s.first && s.final_planned)));
}

void BlockPlanner::after_read(const Part& s) {
    if (s.read_error) {
        stopped_ = true;
        file_.reset();
        return;
    }
    if (!s.last) return;
    content_ = s.offset + s.in_len;
    if (s.recheck && !s.changed && !(s.first && s.last)) {
        // The second reading, of what was packed.
        again_ = true;
        block_ = 0;
        blocks_ = std::max<std::uint64_t>(1, (content_ + BLOCK_SIZE - 1) / BLOCK_SIZE);
        return;
    }
    finish();
}

std::expected<void, Failure> BlockPlanner::reach_parent(const RecordEntry& rec) {
    while (!chain_.empty() && chain_.top_record() != rec.parent) {
        const std::size_t left = chain_.top_record();
        if (auto r = chain_.ascend(); !r) return std::unexpected(failure(std::move(r.error()), left));
    }
    // Running out of chain without finding the parent is reported as the "changed" error.
    if (chain_.empty()) return std::unexpected(failure(std::nullopt, record_));
    return {};
}

std::expected<void, Failure> BlockPlanner::enter_folder(const RecordEntry& rec) {
    if (seams::before_folder_open) seams::before_folder_open(records_.source_path(record_));
    ChainResult r;
    if (rec.top) {
        r = chain_.open_root(records_.input_path(record_), rec.id, record_);
    } else {
        if (auto p = reach_parent(rec); !p) return p;
        r = chain_.descend(path_text::path_from_utf8(rec.name), rec.id, record_);
    }
    if (!r) return std::unexpected(failure(std::move(r.error()), record_));
    return {};
}

std::expected<io::File, Failure> BlockPlanner::open_file(const RecordEntry& rec) {
    std::expected<io::File, io::IoError> f;
    fs_util::NodeInfo seen;
    if (rec.top) {
        chain_.clear();
        f = fs_util::open_regular_file(records_.input_path(record_), &seen);
    } else {
        if (auto p = reach_parent(rec); !p) return std::unexpected(std::move(p.error()));
        f = chain_.top().open_file(path_text::path_from_utf8(rec.name), &seen);
    }
    if (!f) {
        // A link or a change of kind is reported as the "changed" error, not as the raw I/O error.
        if (fs_util::is_link_or_kind_change(f.error())) return std::unexpected(failure(std::nullopt, record_));
        return std::unexpected(failure(std::move(f.error()), record_));
    }
    if (auto r = check_opened(seen, rec.id); !r) return std::unexpected(failure(std::move(r.error()), record_));
    opened_ = seen;
    if (seams::after_file_open) seams::after_file_open(records_.source_path(record_));
    return std::move(*f);
}

void BlockPlanner::finish() {
    file_.reset();
    again_ = false;
    ++record_;
}

// Turns `s` into an empty last part carrying the error. It returns true so that part is still
// handed out, and stops all further planning.
bool BlockPlanner::fail(Part& s, Failure f) {
    s.in_len = 0;
    s.last = true;
    s.read_error = std::move(f.error);
    s.error_record = f.record;
    stopped_ = true;
    file_.reset();
    return true;
}

}  // namespace archive::detail
