// Internal to the archive writer: the reading thread's and the workers' side,
// each slot's blocks read and compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include "archive.h"
#include "archive/block_planner.h"
#include "archive/writer_slots.h"
#include "base/out_of_memory.h"
#include "base/read_ahead.h"
#include "compress/compress.h"

namespace archive::detail {

// The file's size and times now against those seen when it was opened.
std::expected<void, io::IoError> compare_state(Part& p);

// Reads block `p` of `slot`, never past the size the file had when opened,
// so that a file written to meanwhile cannot hold the writer. The content
// ends in this block when the plan ends here or the block comes short (the
// file shrank, or an unsized file ended). The last planned block is read
// one byte past the plan, which shows a file that grew; on the
// block that ends the content, the file's size and times are compared with
// those seen when it was opened. A block of the second reading is read as
// planned, and nothing more.
std::expected<void, io::IoError> read_block(Slot& slot, Part& p, std::uint64_t unsized_limit);

// Blocks read into more than SMALL_BUFFER_SIZE bytes, and batches of
// small files. Their buffers are lent to the slots in flight and given back once
// the slot is written, so the slots of small files hold none and a written
// block's pages are used again rather than faulted in anew.
class LargeBuffers {
public:
    static bool needed(const Part& p) { return p.unsized ? p.offset > 0 : p.planned + 1 > SMALL_BUFFER_SIZE; }

    void lend(Slot& s) {
        std::lock_guard lock(mu_);
        s.in = pop_or_new(in_);
        s.out = pop_or_new(out_);
        s.out.clear();
        s.large = true;
    }

    void take_back(Slot& s) {
        std::lock_guard lock(mu_);
        in_.push_back(std::move(s.in));
        out_.push_back(std::move(s.out));
        s.in = BlockBuffer();
        s.out = {};
        s.large = false;
    }

private:
    template <class T>
    static T pop_or_new(std::vector<T>& spare) {
        if (spare.empty()) return T();
        T t = std::move(spare.back());
        spare.pop_back();
        return t;
    }

    std::mutex mu_;
    std::vector<BlockBuffer> in_;
    std::vector<bulk_memory::WipedBytes> out_;
};

// The two encoders of one thread: level 0 stores the blocks that look
// incompressible.
struct BlockCoders {
    std::optional<compress::BlockDeflater> deflater;
    std::optional<compress::BlockDeflater> storer;
    BlockBuffer spare;                // a file of one block, read a second time
    bulk_memory::WipedBytes scratch;  // a small file's compressed bytes, before they join its batch's

    std::expected<void, io::IoError> compress(std::span<const std::uint8_t> in, bool last,
                                              bulk_memory::WipedBytes& out) {
        const bool store = compress::looks_incompressible(in);
        auto& coder = store ? storer : deflater;
        if (!coder) {
            auto d = compress::BlockDeflater::create(store ? 0 : compress::LEVEL);
            if (!d) return std::unexpected(d.error());
            coder.emplace(std::move(*d));
        }
        return compress::deflate_block(*coder, {}, in, last, out);
    }
};

// The reading thread's and the workers' side of the writer: each slot's
// blocks planned, read and compressed. A large block is read on the reading
// thread, where its read overlaps the compression of the blocks before it;
// small files are opened and read by the workers, a batch of them at a time,
// so that their opens and reads neither queue up behind each other nor cost
// a hand-over each.
class BlockSource {
public:
    BlockSource(const RecordList& records, unsigned workers, std::uint64_t unsized_limit)
        : records_(records), planner_(records), coders_(workers), unsized_limit_(unsized_limit) {}

    // Reading thread: the next slot.
    read_ahead::Produced produce(Slot& slot);

    // Worker `w`: opens, reads and compresses the slot's files, up to the
    // first that fails (the stream ends there).
    void work(Slot& slot, unsigned w);

    // Caller's thread, once `slot` is written: its buffers are free again.
    void release(Slot& slot);

    // The memory a slot holds until it is written.
    static std::size_t cost(const Slot& s);

private:
    // On a worker: an exception would end the process.
    template <class Step>
    static std::expected<void, io::IoError> guarded(const Step& step) {
        return out_of_memory::guard(
            step, [](io::IoError e) -> std::expected<void, io::IoError> { return std::unexpected(std::move(e)); });
    }

    // Reading thread: a batch of small files and folders, until one of its
    // bounds is reached or the next record needs a slot of its own.
    read_ahead::Produced produce_batch(Slot& slot);

    // Worker: opens a small file in its folder, checked to be what the walk
    // saw there, and plans its one block from the walk's size, or from its
    // size now if it shrank since. Grown since, it is read as far as the
    // walk's size and a byte, which shows the change.
    void open_small(Part& p) const;

    // Worker: reads part `p` unless read already, and compresses it into the
    // slot's `out`, after the parts before it when `appended`.
    void work_on(Slot& slot, Part& p, BlockCoders& coders, bool appended);

    // On any thread: an exception would end the process from a worker.
    void read(Slot& slot, Part& p);

    // The comparison of a file read twice: a file of one block is read again
    // at once (into `spare`) and compared byte for byte; a longer one is
    // compared block by block through digests, once its second reading is
    // done (StreamOutput).
    static std::expected<void, io::IoError> recheck(const Slot& slot, Part& p, BlockBuffer& spare);

    // Read on whichever thread gets there.
    template <class Read>
    static void take_block(Part& p, const Read& read) {
        if (auto r = read(); !r) {
            p.in_len = 0;
            p.last = true;
            p.read_error = std::move(r.error());
            p.error_record = p.record;
        }
        p.read = true;
        if (!p.recheck && !p.state_pending) p.file.reset();  // else kept for the comparison
    }

    const RecordList& records_;
    BlockPlanner planner_;  // the reading thread's only
    LargeBuffers large_;
    std::vector<BlockCoders> coders_;  // one per worker
    const std::uint64_t unsized_limit_;
};

}  // namespace archive::detail
