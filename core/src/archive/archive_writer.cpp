// The writer of the archive stream: files opened in order and cut into
// blocks, read and compressed on all cores, written in stream order.
#include <algorithm>
#include <array>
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

// One block of one record, in stream order. A folder record is one slot
// without data. The reader opens a file and plans its blocks from its size;
// each block is read at its offset (a large one by the reader, a small one by
// a worker), which finds out whether the file still ends where planned.
struct Slot {
    std::size_t record = 0;
    bool first = false;  // the record's header goes before this block
    std::shared_ptr<io::File> file;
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
    BlockBuffer in;
    bool large = false;  // `in` and `out` are lent by the LargeBuffers
    std::size_t in_len = 0;
    // For an encoder that uses one: the up to 32 KiB before the block, as this
    // worker read them.
    bulk_memory::WipedBytes dict;
    bulk_memory::WipedBytes out;
    std::optional<io::IoError> read_error;
    std::size_t error_record = 0;  // the record `read_error` names
    std::optional<io::IoError> deflate_error;
};

bool same_state(const fs_util::NodeInfo& a, const fs_util::NodeInfo& b) {
    return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

// The file's size and times now against those seen when it was opened.
std::expected<void, io::IoError> compare_state(Slot& s) {
    auto now = fs_util::status_of(*s.file);
    if (!now) return std::unexpected(now.error());
    s.changed = !same_state(*now, s.opened);
    return {};
}

// Reads block `s` (and the dictionary before it when `with_dict`), never past
// the size the file had when opened, so that a file written to meanwhile
// cannot hold the writer. The content ends in this block when the plan ends
// here or the block comes short (the file shrank, or an unsized file ended).
// The last planned block is read with a byte of room past the plan, which
// shows a file that grew; on the block that ends the content, the file's
// size and times are compared with those seen when it was opened. A block
// of the second reading is read as planned, and nothing more.
std::expected<void, io::IoError> read_block(Slot& s, bool with_dict, std::uint64_t unsized_limit) {
    s.dict.clear();
    if (s.again) {
        auto got = s.file->read_full_at(s.offset, s.in.room(s.planned));
        if (!got) return std::unexpected(got.error());
        s.in_len = *got;
        s.last = s.final_planned;
        return {};
    }
    if (with_dict && s.offset > 0) {
        s.dict.resize(std::min<std::uint64_t>(s.offset, compress::WINDOW_SIZE));
        auto d = s.file->read_full_at(s.offset - s.dict.size(), s.dict);
        if (!d) return std::unexpected(d.error());
        s.dict.resize(*d);
    }
    // An unsized file is read as far as the room goes: a small file's first.
    const std::size_t room = s.unsized         ? (s.large ? BLOCK_SIZE : SMALL_ROOM)
                             : s.final_planned ? std::min<std::uint64_t>(BLOCK_SIZE, s.planned + 1)
                                               : BLOCK_SIZE;
    auto got = s.file->read_full_at(s.offset, s.in.room(room));
    if (!got) return std::unexpected(got.error());
    s.in_len = static_cast<std::size_t>(std::min<std::uint64_t>(*got, s.planned));
    s.last = s.unsized ? *got < room : s.final_planned || *got < s.planned;
    if (s.unsized && s.offset + *got > unsized_limit)
        return std::unexpected(io::IoError::custom(
            io::IoErrorKind::InvalidData, "taille annoncée nulle, et contenu de plus de " +
                                              std::to_string(unsized_limit >> 20) + " Mio : fichier non archivé"));
    if (!s.last) return {};
    s.changed = !s.unsized && *got != s.planned;
    // An unsized file of one block (an empty one, say) is compared on a
    // worker, off the reading thread.
    s.state_pending = s.unsized && s.offset == 0;
    if (s.changed || s.state_pending) return {};
    return compare_state(s);
}

// Blocks read with more than SMALL_ROOM bytes of room. Their buffers are lent
// to the slots in flight and given back once the block is written, so the
// slots of small files hold none and a written block's pages are used again
// rather than faulted in anew.
class LargeBuffers {
public:
    static bool needed(const Slot& s) { return s.unsized ? s.offset > 0 : s.planned + 1 > SMALL_ROOM; }

    void lend(Slot& s) {
        std::lock_guard lock(mu_);
        s.in = pop_or_new(in_);
        s.out = pop_or_new(out_);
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
// slot per block their sizes call for.
class BlockPlanner {
public:
    explicit BlockPlanner(const RecordList& records) : records_(records) {}

    // Fills `s` with the next block; false once every record is out. After a
    // slot with an error nothing more is produced.
    bool next(Slot& s) {
        if (stopped_) return false;
        if (!file_) {
            if (record_ == records_.size()) return false;
            const RecordEntry& rec = records_[record_];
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
            const std::int64_t since = started - RECHECK_WINDOW_SECONDS * fs_util::TIME_UNITS_PER_SECOND;
            recheck_ = opened_.modified >= since || opened_.changed >= since;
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

    // Blocks whose reading tells what comes next are read on the reading
    // thread, and the planner told with `after_read`: those of an unsized
    // file, and those of a file of several blocks read a second time, whose
    // second reading must start once the first is over.
    static bool watched(const Slot& s) {
        return !s.again && (s.unsized || (s.recheck && !(s.first && s.final_planned)));
    }

    void after_read(const Slot& s) {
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
    // A failure and the record whose archive path it names.
    struct Failure {
        std::size_t record;
        io::IoError error;
    };

    // The I/O error of a chain step, or the "changed" error, at `record`.
    static Failure failure(std::optional<io::IoError> e, std::size_t record) {
        return {record, e ? std::move(*e) : changed_error()};
    }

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
        if (rec.top) {
            chain_.clear();
            f = io::File::open_regular_no_follow(records_.input_path(record_));
        } else {
            if (auto p = reach_parent(rec); !p) return std::unexpected(std::move(p.error()));
            f = chain_.top().open_file(fs_util::path_from_utf8(rec.name));
        }
        if (!f) {
            if (fs_util::is_link_or_kind_change(f.error())) return std::unexpected(failure(std::nullopt, record_));
            return std::unexpected(failure(std::move(f.error()), record_));
        }
        const auto st = fs_util::status_of(*f);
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

    bool fail(Slot& s, Failure f) {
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
    BlockBuffer spare;  // a file of one block, read a second time

    std::expected<void, io::IoError> compress(std::span<const std::uint8_t> dict, std::span<const std::uint8_t> in,
                                              bool last, bulk_memory::WipedBytes& out) {
        const bool store = compress::looks_incompressible(in);
        auto& coder = store ? storer : deflater;
        if (!coder) {
            auto d = compress::BlockDeflater::create(store ? 0 : compress::LEVEL);
            if (!d) return std::unexpected(d.error());
            coder.emplace(std::move(*d));
        }
        return compress::deflate_block(*coder, dict, in, last, out);
    }
};

// The reading thread's and the workers' side of the writer: each slot's
// block planned, read and compressed. A large block is read on the reading
// thread, where its read overlaps the compression of the blocks before it;
// small files are read by the workers, so that their reads do not queue up
// behind each other.
class BlockSource {
public:
    BlockSource(const RecordList& records, unsigned workers, bool with_dict, std::uint64_t unsized_limit)
        : records_(records),
          planner_(records),
          coders_(workers),
          with_dict_(with_dict),
          unsized_limit_(unsized_limit) {}

    // Reading thread: the next block into `s`.
    read_ahead::Produced produce(Slot& s) {
        s.file.reset();
        s.last = false;
        s.changed = false;
        s.read = false;
        s.state_pending = false;
        s.unsized = s.recheck = s.again = false;
        s.planned = 0;
        s.in_len = 0;
        s.read_error.reset();
        s.deflate_error.reset();
        if (!planner_.next(s)) return read_ahead::Produced::End;
        if (s.file && LargeBuffers::needed(s)) large_.lend(s);
        if (s.file && BlockPlanner::watched(s)) {
            auto file = s.file;
            read(s);
            if (s.unsized && !s.large && !s.last && !s.read_error) {
                // More than a small file's room: read again with a block's.
                s.file = std::move(file);
                large_.lend(s);
                read(s);
            }
            planner_.after_read(s);
        } else if (s.file && s.planned >= READ_AHEAD_FROM) {
            read(s);
        }
        if (records_[s.record].is_dir || s.read_error) return read_ahead::Produced::Ready;
        return read_ahead::Produced::Work;
    }

    // Worker `w`: reads the block unless read already, and compresses it.
    void work(Slot& s, unsigned w) {
        // On a worker thread: an exception would end the process.
        const auto guarded = [](auto&& step) {
            return out_of_memory::guard(
                step, [](io::IoError e) -> std::expected<void, io::IoError> { return std::unexpected(std::move(e)); });
        };
        if (!s.read) read(s);
        if (s.read_error) return;
        if (s.state_pending) {
            s.state_pending = false;
            if (auto r = guarded([&] { return compare_state(s); }); !r) {
                s.read_error = std::move(r.error());
                s.error_record = s.record;
                return;
            }
            if (!s.recheck) s.file.reset();
        }
        if (s.recheck) {
            if (auto r = guarded([&] { return recheck(s, coders_[w].spare); }); !r) s.read_error = std::move(r.error());
            s.file.reset();
            if (s.again || s.read_error) return;
        }
        if (auto r = guarded([&] { return coders_[w].compress(s.dict, s.in.first(s.in_len), s.last, s.out); }); !r)
            s.deflate_error = std::move(r.error());
    }

    // Caller's thread, once `s` is written: its buffers are free again.
    void release(Slot& s) {
        if (s.large) large_.take_back(s);
    }

    // The memory a slot holds until it is written.
    static std::size_t cost(const Slot& s) { return 2 * (s.large ? BLOCK_SIZE : SMALL_ROOM) + SLOT_OVERHEAD; }

private:
    // On any thread: an exception would end the process from a worker.
    void read(Slot& s) {
        take_block(s, [&] {
            return out_of_memory::guard(
                [&] { return read_block(s, with_dict_, unsized_limit_); },
                [](io::IoError e) -> std::expected<void, io::IoError> { return std::unexpected(std::move(e)); });
        });
        if (seams::after_block_read && !s.again) seams::after_block_read(records_.source_path(s.record));
    }

    // The comparison of a file read twice: a file of one block is read again
    // at once (into `spare`) and compared byte for byte; a longer one is
    // compared block by block through digests, once its second reading is
    // done (StreamOutput).
    std::expected<void, io::IoError> recheck(Slot& s, BlockBuffer& spare) const {
        const auto content = s.in.first(s.in_len);
        if (s.again || !(s.first && s.last)) {
            const std::span<const std::uint8_t> parts[] = {content};
            s.digest = crypto::sha256(parts);
            return {};
        }
        if (s.changed) return {};
        // Unreadable now: what was packed cannot be vouched for.
        auto got = s.file->read_full_at(0, spare.room(s.in_len));
        s.changed = !got || *got != s.in_len || !std::ranges::equal(spare.first(s.in_len), content);
        return {};
    }

    // Read on whichever thread gets there.
    template <class Read>
    static void take_block(Slot& s, const Read& read) {
        if (auto r = read(); !r) {
            s.in_len = 0;
            s.last = true;
            s.read_error = std::move(r.error());
            s.error_record = s.record;
        }
        s.read = true;
        if (!s.recheck && !s.state_pending) s.file.reset();  // else kept for the comparison
    }

    const RecordList& records_;
    BlockPlanner planner_;  // the reading thread's only
    LargeBuffers large_;
    std::vector<BlockCoders> coders_;  // one per worker
    const bool with_dict_;
    const std::uint64_t unsized_limit_;
};

// The caller's side of the writer: the records' heads and blocks in stream
// order, the limits counted there as a sequential writer counts them, the
// uncompressed bytes of a block before its compressed ones.
class StreamOutput {
public:
    StreamOutput(const RecordList& records, io::PatchableSink& sink, const ExtractLimits& limits, bool with_dict,
                 std::vector<ArchiveWarning>& warnings)
        : records_(records), sink_(sink), limits_(limits), with_dict_(with_dict), warnings_(warnings) {}

    std::expected<void, ArchiveError> write_count() {
        return put(byte_layout::encode_uint(static_cast<record_layout::Count>(records_.size())));
    }

    // The next slot in stream order.
    std::expected<void, ArchiveError> write(Slot& s) {
        if (s.again) {
            compare_again(s);
            return {};
        }
        if (s.record == ended_) return {};  // planned past where the file ended
        const RecordEntry& rec = records_[s.record];
        if (s.first)
            if (auto r = write_head(s, rec); !r) return r;
        if (rec.is_dir && !s.read_error) return {};

        if (auto r = count_output(s.in_len); !r) return r;
        if (s.read_error)
            return std::unexpected(ArchiveError::io_at(records_.archive_path(s.error_record), *s.read_error));
        if (s.deflate_error) return std::unexpected(ArchiveError::io(*s.deflate_error));
        if (with_dict_ && !std::ranges::equal(s.dict, history_)) {
            // The file changed between this block's reads and the previous
            // one's: compressed again, from what the stream holds before it.
            if (auto r = own_.compress(history_, s.in.first(s.in_len), s.last, s.out); !r)
                return std::unexpected(ArchiveError::io(r.error()));
        }
        remember(s.in.first(s.in_len));
        if (s.recheck) digests_.push_back(s.digest);
        if (s.last) ended_ = s.record;
        if (auto r = write_payload(s.out, s.last); !r) return r;
        if (s.changed) warnings_.push_back({records_.source_path(s.record), std::string(WARN_CHANGED)});
        return {};
    }

private:
    // A block of the second reading against the same block as packed: the
    // first difference (or a block that cannot be read again) reports the
    // file as changed.
    void compare_again(const Slot& s) {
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

    std::expected<void, ArchiveError> write_head(const Slot& s, const RecordEntry& rec) {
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
        if (known) fields.payload_len = s.out.size();
        length_at_ = known ? UINT64_MAX : sink_.position() + record_layout::PAYLOAD_LEN_AT;
        if (auto r = put(record_layout::encode(fields)); !r) return r;
        payload_ = 0;
        history_.clear();
        digests_.clear();
        again_warned_ = false;
        return {};
    }

    std::expected<void, ArchiveError> write_payload(const bulk_memory::WipedBytes& out, bool last) {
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

    // With an encoder that takes a dictionary: keeps the up to 32 KiB of the
    // record's content written last, which its next block must be primed with.
    void remember(std::span<const std::uint8_t> in) {
        if (!with_dict_) return;
        if (in.size() >= compress::WINDOW_SIZE) {
            history_.assign(in.end() - static_cast<std::ptrdiff_t>(compress::WINDOW_SIZE), in.end());
            return;
        }
        history_.insert(history_.end(), in.begin(), in.end());
        if (history_.size() > compress::WINDOW_SIZE)
            history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(compress::WINDOW_SIZE));
    }

    const RecordList& records_;
    io::PatchableSink& sink_;
    const ExtractLimits& limits_;
    const bool with_dict_;
    std::vector<ArchiveWarning>& warnings_;
    std::uint64_t total_output_ = 0;
    std::uint64_t payload_ = 0;     // of the record being written
    std::uint64_t length_at_ = 0;   // where its payload length is patched; UINT64_MAX: written already
    std::string archive_path_;      // of the record being written
    std::size_t ended_ = SIZE_MAX;  // a record whose payload has ended: its later blocks are dropped
    bulk_memory::WipedBytes history_;
    // Of the record being written, when it is read a second time: its blocks'
    // digests as packed, and whether the second reading differed already.
    std::vector<std::array<std::uint8_t, 32>> digests_;
    bool again_warned_ = false;
    BlockCoders own_;  // blocks compressed again
};

// Writes the records in order while their files are opened ahead on a thread
// of their own, their blocks read and compressed on the workers. The outcome
// (stream bytes, the first error in record order and its text, the warnings
// of files that changed) is the one a sequential writer gives, reading each
// file front to back up to its size when opened.
std::expected<void, ArchiveError> write_stream(const RecordList& records, io::PatchableSink& sink,
                                               const BuildOptions& options, std::vector<ArchiveWarning>& warnings) {
    const bool with_dict = compress::blocks_use_dictionary();
    StreamOutput output(records, sink, options.limits, with_dict, warnings);
    if (auto r = output.write_count(); !r) return r;

    const unsigned workers = threads::core_count();
    // Many slots, so that a run of small files keeps every worker busy behind
    // one slow file; the memory they hold (a block in and out) stays bounded
    // by the budget whatever the sizes.
    const std::size_t budget = std::min<std::size_t>(
        IN_FLIGHT_BUDGET, std::max(1u, options.blocks_per_worker) * std::size_t{workers} * 2 * BLOCK_SIZE);
    const std::size_t nslots = std::max<std::size_t>(2, 16 * std::size_t{workers});
    std::vector<Slot> slots(nslots);
    BlockSource blocks(records, workers, with_dict, options.unsized_limit);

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
