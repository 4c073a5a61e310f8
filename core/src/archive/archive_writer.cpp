// The writer of the archive stream: files opened in order and cut into
// blocks, read and compressed on all cores, written in stream order.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "archive.h"
#include "archive/archive_seams.h"
#include "crypto/bulk_memory.h"
#include "compress/compress.h"
#include "crypto.h"
#include "archive/folder_chain.h"
#include "base/out_of_memory.h"
#include "base/read_ahead.h"
#include "archive/record_layout.h"
#include "base/engine_threads.h"
#include "path_text.h"

namespace archive {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Files are cut into blocks of this size, read apart, compressed on the
// workers and joined into one DEFLATE stream; a file up to this size is one
// block, and its payload is exactly that of compressing it in one go.
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;
// Blocks planned at least this long are read by the reading thread.
constexpr std::uint64_t READ_AHEAD_FROM = std::uint64_t{256} << 10;
// Blocks in flight (read, being compressed, or waiting to be written): bounds
// the memory to about this, whatever the number or size of the files.
constexpr std::size_t IN_FLIGHT_BUDGET = std::size_t{96} << 20;
// Room of a slot that holds a small file (up to SMALL_ROOM - 1 bytes planned).
constexpr std::size_t SMALL_ROOM = std::size_t{64} << 10;
// What a slot holds besides its block (a folder's slot, say), counted against it.
constexpr std::size_t SLOT_OVERHEAD = std::size_t{4} << 10;

// A run of small files and folders shares one slot, so that the threads hand
// over a slot per run rather than per file: at most this many records, their
// rooms (a file's size plus a byte) within one block, and the handles of at
// most BATCH_FOLDERS folders. A run being filled goes out after BATCH_TIME,
// so that slow opens of folders never leave the workers idle long.
constexpr std::size_t BATCH_RECORDS = 256;
constexpr std::size_t BATCH_FOLDERS = 4;
constexpr auto BATCH_TIME = std::chrono::milliseconds(1);

// Room for one block, allocated when first needed: a page is touched only
// when read into, so a small file costs a few pages, not a megabyte of
// first-touch faults. It holds file content, so it is wiped when released.
class BlockBuffer {
public:
    // Room for `n` bytes (at most BLOCK_SIZE): SMALL_ROOM or BLOCK_SIZE of them.
    std::span<std::uint8_t> room(std::size_t n) {
        if (bytes_.size() < n) {
            bytes_ = bulk_memory::Buffer();  // stays empty if the allocation throws
            bytes_ = bulk_memory::Buffer(n <= SMALL_ROOM ? SMALL_ROOM : BLOCK_SIZE);
        }
        return bytes_.span().first(n);
    }
    std::span<const std::uint8_t> first(std::size_t n) const { return bytes_.span().first(n); }

private:
    bulk_memory::Buffer bytes_;
};

// One block of one record, in stream order. A folder record is one part
// without data. The reader opens a file and plans its blocks from its size
// (a small file's one block from the size the walk saw, the file opened by
// the worker that reads it); each block is read at its offset (a large one by
// the reader, a small one by a worker), which finds out whether the file
// still ends where planned.
struct Part {
    std::size_t record = 0;
    bool first = false;  // the record's header goes before this block
    std::shared_ptr<io::File> file;
    // A small file not opened yet: the folder that holds it.
    std::shared_ptr<const fs_util::Folder> folder;
    fs_util::NodeInfo opened;  // the file's metadata when it was opened
    std::uint64_t offset = 0;
    std::uint64_t planned = 0;   // bytes the file's size called for in this block
    bool final_planned = false;  // the last block the file's size called for
    // The file's size read 0: its blocks are read on the reading thread, each
    // as far as the content goes, until one comes short.
    bool unsized = false;
    // The file changed too shortly before its reading for its times to show a
    // rewrite: it is read a second time after its last block and compared
    // with what was packed. `again`: this block is of that second reading.
    bool recheck = false;
    bool again = false;
    bool state_pending = false;             // read, and its file's state still to compare
    std::array<std::uint8_t, 32> digest{};  // of the block's content, when compared by digest
    bool read = false;                      // read on the reading thread already
    // Set when the block is read: the file's content ends in this block; and
    // the file is not as it was when opened.
    bool last = false;
    bool changed = false;
    std::size_t in_len = 0;
    std::size_t out_at = 0;  // where its compressed bytes lie in the slot's `out`
    std::size_t out_len = 0;
    std::optional<io::IoError> read_error;
    std::size_t error_record = 0;  // the record `read_error` names
    std::optional<io::IoError> deflate_error;
};

// What the threads hand over: one block, or a run of small files and
// folders. A run's files are read in turn into `in`, each compressed before
// the next is read, and their compressed bytes follow each other in `out`.
struct Slot {
    std::vector<Part> parts;
    BlockBuffer in;
    bool large = false;  // `in` and `out` are lent by the LargeBuffers
    bulk_memory::WipedBytes out;

    std::span<const std::uint8_t> content(const Part& p) const { return in.first(p.in_len); }
    std::span<const std::uint8_t> compressed(const Part& p) const {
        return std::span(out).subspan(p.out_at, p.out_len);
    }
};

bool same_state(const fs_util::NodeInfo& a, const fs_util::NodeInfo& b) {
    return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

// The file's size and times now against those seen when it was opened.
std::expected<void, io::IoError> compare_state(Part& p) {
    auto now = fs_util::status_of(*p.file);
    if (!now) return std::unexpected(now.error());
    p.changed = !same_state(*now, p.opened);
    return {};
}

// A failure and the record whose archive path it names.
struct Failure {
    std::size_t record;
    io::IoError error;
};

// The I/O error of a chain step, or the "changed" error, at `record`.
Failure failure(std::optional<io::IoError> e, std::size_t record) {
    return {record, e ? std::move(*e) : changed_error()};
}

// Whether a file changed so shortly before it was opened at `started` that a
// rewrite might not show in its times.
bool recent(const fs_util::NodeInfo& st, std::int64_t started) {
    const std::int64_t since = started - RECHECK_WINDOW_SECONDS * fs_util::TIME_UNITS_PER_SECOND;
    return st.modified >= since || st.changed >= since;
}

// Reads block `p` of `slot`, never past the size the file had when opened,
// so that a file written to meanwhile cannot hold the writer. The content
// ends in this block when the plan ends here or the block comes short (the
// file shrank, or an unsized file ended). The last planned block is read
// with a byte of room past the plan, which shows a file that grew; on the
// block that ends the content, the file's size and times are compared with
// those seen when it was opened. A block of the second reading is read as
// planned, and nothing more.
std::expected<void, io::IoError> read_block(Slot& slot, Part& p, std::uint64_t unsized_limit) {
    if (p.again) {
        auto got = p.file->read_full_at(p.offset, slot.in.room(p.planned));
        if (!got) return std::unexpected(got.error());
        p.in_len = *got;
        p.last = p.final_planned;
        return {};
    }
    // An unsized file is read as far as the room goes: a small file's first.
    const std::size_t room = p.unsized         ? (slot.large ? BLOCK_SIZE : SMALL_ROOM)
                             : p.final_planned ? std::min<std::uint64_t>(BLOCK_SIZE, p.planned + 1)
                                               : BLOCK_SIZE;
    // Past the plan, a short read is the end (never for an unsized file: the
    // files that hide their size read short at every page).
    const std::size_t short_ends_after = p.final_planned && !p.unsized ? p.planned : SIZE_MAX;
    auto got = p.file->read_full_at(p.offset, slot.in.room(room), short_ends_after);
    if (!got) return std::unexpected(got.error());
    p.in_len = static_cast<std::size_t>(std::min<std::uint64_t>(*got, p.planned));
    p.last = p.unsized ? *got < room : p.final_planned || *got < p.planned;
    if (p.unsized && p.offset + *got > unsized_limit)
        return std::unexpected(io::IoError::custom(
            io::IoErrorKind::InvalidData, "taille annoncée nulle, et contenu de plus de " +
                                              std::to_string(unsized_limit >> 20) + " Mio : fichier non archivé"));
    if (!p.last) return {};
    p.changed = !p.unsized && *got != p.planned;
    // An unsized file of one block (an empty one, say) is compared on a
    // worker, off the reading thread.
    p.state_pending = p.unsized && p.offset == 0;
    if (p.changed || p.state_pending) return {};
    return compare_state(p);
}

// Blocks read with more than SMALL_ROOM bytes of room, and runs of small
// files. Their buffers are lent to the slots in flight and given back once
// the slot is written, so the slots of small files hold none and a written
// block's pages are used again rather than faulted in anew.
class LargeBuffers {
public:
    static bool needed(const Part& p) { return p.unsized ? p.offset > 0 : p.planned + 1 > SMALL_ROOM; }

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

// Opens the records' files in order on the reading thread and hands out one
// part per block their sizes call for; a small file goes out unopened.
class BlockPlanner {
public:
    explicit BlockPlanner(const RecordList& records) : records_(records) {}

    // Fills `s` with the next block; false once every record is out. After a
    // part with an error nothing more is produced.
    bool next(Part& s) {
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
        const std::uint64_t length = s.unsized ? UINT64_MAX : again_ ? content_ : opened_.size;
        s.planned = std::min<std::uint64_t>(BLOCK_SIZE, length - std::min(length, s.offset));
        s.final_planned = ++block_ == blocks_;
        if (s.final_planned && !watched(s)) finish();
        return true;
    }

    // The room the next record takes in a run of small files (0 for a
    // folder), or nothing when it goes in a slot of its own: a top-level
    // file, a file the walk saw empty (its size may hide content, read on
    // the reading thread) or too long for a worker to read.
    std::optional<std::size_t> batch_room() const {
        if (stopped_ || file_ || record_ == records_.size()) return std::nullopt;
        const RecordEntry rec = records_[record_];
        if (rec.is_dir) return 0;
        if (rec.top || rec.size == 0 || rec.size >= READ_AHEAD_FROM) return std::nullopt;
        return static_cast<std::size_t>(rec.size) + 1;
    }

    // Hands out the record batch_room() spoke of: a folder entered, or a
    // small file with the folder that holds it, planned from the walk's size.
    void next_in_batch(Part& s) {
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

    // Blocks whose reading tells what comes next are read on the reading
    // thread, and the planner told with `after_read`: those of an unsized
    // file, and those of a file of several blocks read a second time, whose
    // second reading must start once the first is over.
    static bool watched(const Part& s) {
        return !s.again && (s.unsized || (s.recheck && !(s.first && s.final_planned)));
    }

    void after_read(const Part& s) {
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

private:
    // Brings the chain to the folder that holds `rec`, climbing back as far
    // as needed: the records come depth-first, so that folder is on the chain.
    std::expected<void, Failure> reach_parent(const RecordEntry& rec) {
        while (!chain_.empty() && chain_.top_record() != rec.parent) {
            const std::size_t left = chain_.top_record();
            if (auto r = chain_.ascend(); !r) return std::unexpected(failure(std::move(r.error()), left));
        }
        if (chain_.empty()) return std::unexpected(failure(std::nullopt, record_));
        return {};
    }

    std::expected<void, Failure> enter_folder(const RecordEntry& rec) {
        if (seams::before_folder_open) seams::before_folder_open(records_.source_path(record_));
        ChainResult r;
        if (rec.top) {
            r = chain_.open_root(records_.input_path(record_), rec.id, record_);
        } else {
            if (auto p = reach_parent(rec); !p) return p;
            r = chain_.descend(fs_util::path_from_utf8(rec.name), rec.id, record_);
        }
        if (!r) return std::unexpected(failure(std::move(r.error()), record_));
        return {};
    }

    // Opens the file of `rec` and keeps its metadata in `opened_`.
    std::expected<io::File, Failure> open_file(const RecordEntry& rec) {
        std::expected<io::File, io::IoError> f;
        std::expected<fs_util::NodeInfo, io::IoError> st;
        if (rec.top) {
            chain_.clear();
            f = io::File::open_regular_no_follow(records_.input_path(record_));
            if (f) st = fs_util::status_of(*f);
        } else {
            if (auto p = reach_parent(rec); !p) return std::unexpected(std::move(p.error()));
            fs_util::NodeInfo seen;
            f = chain_.top().open_file(fs_util::path_from_utf8(rec.name), &seen);
            st = seen;
        }
        if (!f) {
            if (fs_util::is_link_or_kind_change(f.error())) return std::unexpected(failure(std::nullopt, record_));
            return std::unexpected(failure(std::move(f.error()), record_));
        }
        if (auto r = check_opened(st, rec.id); !r) return std::unexpected(failure(std::move(r.error()), record_));
        opened_ = *st;
        if (seams::after_file_open) seams::after_file_open(records_.source_path(record_));
        return std::move(*f);
    }

    void finish() {
        file_.reset();
        again_ = false;
        ++record_;
    }

    bool fail(Part& s, Failure f) {
        s.in_len = 0;
        s.last = true;
        s.read_error = std::move(f.error);
        s.error_record = f.record;
        stopped_ = true;
        file_.reset();
        return true;
    }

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

// The two encoders of one thread: level 0 stores the blocks that look
// incompressible.
struct BlockCoders {
    std::optional<compress::BlockDeflater> deflater;
    std::optional<compress::BlockDeflater> storer;
    BlockBuffer spare;                // a file of one block, read a second time
    bulk_memory::WipedBytes scratch;  // a small file's compressed bytes, before they join its run's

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
// small files are opened and read by the workers, a run of them at a time,
// so that their opens and reads neither queue up behind each other nor cost
// a hand-over each.
class BlockSource {
public:
    BlockSource(const RecordList& records, unsigned workers, std::uint64_t unsized_limit)
        : records_(records), planner_(records), coders_(workers), unsized_limit_(unsized_limit) {}

    // Reading thread: the next slot.
    read_ahead::Produced produce(Slot& slot) {
        slot.parts.clear();
        slot.out.clear();
        if (planner_.batch_room()) return produce_run(slot);
        Part& s = slot.parts.emplace_back();
        if (!planner_.next(s)) return read_ahead::Produced::End;
        if (s.file && LargeBuffers::needed(s)) large_.lend(slot);
        if (s.file && BlockPlanner::watched(s)) {
            auto file = s.file;
            read(slot, s);
            if (s.unsized && !slot.large && !s.last && !s.read_error) {
                // More than a small file's room: read again with a block's.
                s.file = std::move(file);
                large_.lend(slot);
                read(slot, s);
            }
            planner_.after_read(s);
        } else if (s.file && s.planned >= READ_AHEAD_FROM) {
            read(slot, s);
        }
        if (records_[s.record].is_dir || s.read_error) return read_ahead::Produced::Ready;
        return read_ahead::Produced::Work;
    }

    // Worker `w`: opens, reads and compresses the slot's files, up to the
    // first that fails (the stream ends there).
    void work(Slot& slot, unsigned w) {
        for (Part& p : slot.parts) {
            if (p.read_error) return;
            if (records_[p.record].is_dir) continue;
            if (p.folder) open_small(p);
            if (!p.read_error) work_on(slot, p, coders_[w], slot.parts.size() > 1);
            if (p.read_error || p.deflate_error) return;
        }
    }

    // Caller's thread, once `slot` is written: its buffers are free again.
    void release(Slot& slot) {
        slot.parts.clear();  // closes what an error left unread
        if (slot.large) large_.take_back(slot);
    }

    // The memory a slot holds until it is written.
    static std::size_t cost(const Slot& s) {
        return 2 * (s.large ? BLOCK_SIZE : SMALL_ROOM) + SLOT_OVERHEAD + s.parts.size() * sizeof(Part);
    }

private:
    // On a worker: an exception would end the process.
    template <class Step>
    static std::expected<void, io::IoError> guarded(const Step& step) {
        return out_of_memory::guard(
            step, [](io::IoError e) -> std::expected<void, io::IoError> { return std::unexpected(std::move(e)); });
    }

    // Reading thread: a run of small files and folders, until one of its
    // bounds is reached or the next record needs a slot of its own.
    read_ahead::Produced produce_run(Slot& slot) {
        large_.lend(slot);
        const auto until = std::chrono::steady_clock::now() + BATCH_TIME;
        std::size_t used = 0;
        std::size_t folders = 0;
        const fs_util::Folder* last_folder = nullptr;
        bool files = false;
        while (slot.parts.size() < BATCH_RECORDS) {
            const auto room = planner_.batch_room();
            if (!room || used + *room > BLOCK_SIZE) break;
            Part& p = slot.parts.emplace_back();
            used += *room;
            planner_.next_in_batch(p);
            if (p.read_error) break;
            if (p.folder) {
                files = true;
                if (p.folder.get() != last_folder) {
                    last_folder = p.folder.get();
                    if (++folders == BATCH_FOLDERS) break;
                }
            }
            if (slot.parts.size() % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
        }
        return files ? read_ahead::Produced::Work : read_ahead::Produced::Ready;
    }

    // Worker: opens a small file in its folder, checked to be what the walk
    // saw there, and plans its one block from the walk's size, or from its
    // size now if it shrank since. Grown since, it is read as far as the
    // walk's size and a byte, which shows the change.
    void open_small(Part& p) const {
        const RecordEntry rec = records_[p.record];
        const std::int64_t started = fs_util::time_now();
        fs_util::NodeInfo st;
        auto f = p.folder->open_file(fs_util::path_from_utf8(rec.name), &st);
        p.folder.reset();
        std::optional<Failure> failed;
        if (!f)
            failed =
                failure(fs_util::is_link_or_kind_change(f.error()) ? std::nullopt : std::optional(f.error()), p.record);
        else if (st.id != rec.id)
            failed = failure(std::nullopt, p.record);
        if (failed) {
            p.in_len = 0;
            p.last = true;
            p.read_error = std::move(failed->error);
            p.error_record = failed->record;
            return;
        }
        if (seams::after_file_open) seams::after_file_open(records_.source_path(p.record));
        p.opened = st;
        p.recheck = recent(st, started);
        p.planned = std::min(p.planned, st.size);
        p.file = std::make_shared<io::File>(std::move(*f));
    }

    // Worker: reads part `p` unless read already, and compresses it into the
    // slot's `out`, after the parts before it when `appended`.
    void work_on(Slot& slot, Part& p, BlockCoders& coders, bool appended) {
        if (!p.read) read(slot, p);
        if (p.read_error) return;
        if (p.state_pending) {
            p.state_pending = false;
            if (auto r = guarded([&] { return compare_state(p); }); !r) {
                p.read_error = std::move(r.error());
                p.error_record = p.record;
                return;
            }
            if (!p.recheck) p.file.reset();
        }
        if (p.recheck) {
            if (auto r = guarded([&] { return recheck(slot, p, coders.spare); }); !r)
                p.read_error = std::move(r.error());
            p.file.reset();
            if (p.again || p.read_error) return;
        }
        auto& into = appended ? coders.scratch : slot.out;
        if (auto r = guarded([&] { return coders.compress(slot.content(p), p.last, into); }); !r) {
            p.deflate_error = std::move(r.error());
            return;
        }
        if (!appended) {
            p.out_len = slot.out.size();
            return;
        }
        if (auto r = guarded([&]() -> std::expected<void, io::IoError> {
                p.out_at = slot.out.size();
                slot.out.insert(slot.out.end(), into.begin(), into.end());
                p.out_len = into.size();
                return {};
            });
            !r)
            p.deflate_error = std::move(r.error());
    }

    // On any thread: an exception would end the process from a worker.
    void read(Slot& slot, Part& p) {
        take_block(p, [&] { return guarded([&] { return read_block(slot, p, unsized_limit_); }); });
        if (seams::after_block_read && !p.again) seams::after_block_read(records_.source_path(p.record));
    }

    // The comparison of a file read twice: a file of one block is read again
    // at once (into `spare`) and compared byte for byte; a longer one is
    // compared block by block through digests, once its second reading is
    // done (StreamOutput).
    static std::expected<void, io::IoError> recheck(const Slot& slot, Part& p, BlockBuffer& spare) {
        const auto content = slot.content(p);
        if (p.again || !(p.first && p.last)) {
            const std::span<const std::uint8_t> parts[] = {content};
            p.digest = crypto::sha256(parts);
            return {};
        }
        if (p.changed) return {};
        // Unreadable now: what was packed cannot be vouched for.
        auto got = p.file->read_full_at(0, spare.room(p.in_len));
        p.changed = !got || *got != p.in_len || !std::ranges::equal(spare.first(p.in_len), content);
        return {};
    }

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

// The caller's side of the writer: the records' heads and blocks in stream
// order, the limits counted there as a sequential writer counts them, the
// uncompressed bytes of a block before its compressed ones.
class StreamOutput {
public:
    StreamOutput(const RecordList& records, io::PatchableSink& sink, const ExtractLimits& limits,
                 std::vector<ArchiveWarning>& warnings)
        : records_(records), sink_(sink), limits_(limits), warnings_(warnings) {}

    std::expected<void, ArchiveError> write_count() {
        return put(byte_layout::encode_uint(static_cast<record_layout::Count>(records_.size())));
    }

    // The next slot in stream order.
    std::expected<void, ArchiveError> write(const Slot& slot) {
        for (const Part& p : slot.parts)
            if (auto r = write(slot, p); !r) return r;
        return {};
    }

private:
    std::expected<void, ArchiveError> write(const Slot& slot, const Part& s) {
        if (s.again) {
            compare_again(s);
            return {};
        }
        if (s.record == ended_) return {};  // planned past where the file ended
        const RecordEntry rec = records_[s.record];
        if (s.first)
            if (auto r = write_head(s, rec); !r) return r;
        if (rec.is_dir && !s.read_error) return {};

        if (auto r = count_output(s.in_len); !r) return r;
        if (s.read_error)
            return std::unexpected(ArchiveError::io_at(records_.archive_path(s.error_record), *s.read_error));
        if (s.deflate_error) return std::unexpected(ArchiveError::io(*s.deflate_error));
        if (s.recheck) digests_.push_back(s.digest);
        if (s.last) ended_ = s.record;
        if (auto r = write_payload(slot.compressed(s), s.last); !r) return r;
        if (s.changed) warnings_.push_back({records_.source_path(s.record), std::string(WARN_CHANGED)});
        return {};
    }

    // A block of the second reading against the same block as packed: the
    // first difference (or a block that cannot be read again) reports the
    // file as changed.
    void compare_again(const Part& s) {
        const std::size_t k = static_cast<std::size_t>(s.offset / BLOCK_SIZE);
        if (again_warned_ || k >= digests_.size()) return;
        if (!s.read_error && s.digest == digests_[k]) return;
        again_warned_ = true;
        warnings_.push_back({records_.source_path(s.record), std::string(WARN_CHANGED)});
    }

    std::expected<void, ArchiveError> put(std::span<const std::uint8_t> bytes) {
        if (auto w = sink_.write(bytes); !w) return std::unexpected(ArchiveError::io(w.error()));
        return {};
    }

    std::expected<void, ArchiveError> write_head(const Part& s, const RecordEntry& rec) {
        archive_path_ = records_.archive_path(s.record);
        if (auto r = put(byte_layout::encode_uint(static_cast<record_layout::PathLen>(archive_path_.size()))); !r)
            return r;
        if (auto r = put(std::span(reinterpret_cast<const std::uint8_t*>(archive_path_.data()), archive_path_.size()));
            !r)
            return r;
        record_layout::Fields fields;
        fields.folder = rec.is_dir ? 1 : 0;
        // A one-block payload is known now; a longer one is patched once it is out.
        const bool known = !rec.is_dir && s.last && !s.read_error && !s.deflate_error;
        if (known) fields.payload_len = s.out_len;
        length_at_ = known ? UINT64_MAX : sink_.position() + record_layout::PAYLOAD_LEN_AT;
        if (auto r = put(record_layout::encode(fields)); !r) return r;
        payload_ = 0;
        digests_.clear();
        again_warned_ = false;
        return {};
    }

    std::expected<void, ArchiveError> write_payload(std::span<const std::uint8_t> out, bool last) {
        payload_ += out.size();
        if (payload_ > limits_.max_entry_payload)
            return std::unexpected(
                ArchiveError::limit_exceeded(entry_payload_detail(archive_path_, payload_, limits_.max_entry_payload)));
        if (auto r = put(out); !r) return r;
        if (last && length_at_ != UINT64_MAX) {
            if (auto w = sink_.patch(length_at_, byte_layout::encode_uint(payload_)); !w)
                return std::unexpected(ArchiveError::io(w.error()));
        }
        return {};
    }

    std::expected<void, ArchiveError> count_output(std::size_t in_len) {
        total_output_ += in_len;
        if (total_output_ > limits_.max_total_output)
            return std::unexpected(
                ArchiveError::limit_exceeded(total_output_detail(limits_.max_total_output, archive_path_)));
        return {};
    }

    const RecordList& records_;
    io::PatchableSink& sink_;
    const ExtractLimits& limits_;
    std::vector<ArchiveWarning>& warnings_;
    std::uint64_t total_output_ = 0;
    std::uint64_t payload_ = 0;     // of the record being written
    std::uint64_t length_at_ = 0;   // where its payload length is patched; UINT64_MAX: written already
    std::string archive_path_;      // of the record being written
    std::size_t ended_ = SIZE_MAX;  // a record whose payload has ended: its later blocks are dropped
    // Of the record being written, when it is read a second time: its blocks'
    // digests as packed, and whether the second reading differed already.
    std::vector<std::array<std::uint8_t, 32>> digests_;
    bool again_warned_ = false;
};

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
    // Many slots, so that a run of small files keeps every worker busy behind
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
