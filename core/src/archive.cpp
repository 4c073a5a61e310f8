#include "archive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "archive_parallel.h"
#include "big_endian.h"
#include "compress.h"
#include "out_of_memory.h"
#include "read_ahead.h"
#include "utf8.h"

namespace archive {

namespace fs = std::filesystem;

// ---- errors ----

ArchiveError ArchiveError::io(io::IoError e) { return ArchiveError(Kind::Io, {}, std::move(e)); }
ArchiveError ArchiveError::io_at(std::string archive_path, io::IoError e) {
    return ArchiveError(Kind::Io, std::move(archive_path), std::move(e));
}
ArchiveError ArchiveError::unsafe_path(std::string path) { return ArchiveError(Kind::UnsafePath, std::move(path)); }
ArchiveError ArchiveError::path_too_long(std::string path) { return ArchiveError(Kind::PathTooLong, std::move(path)); }
ArchiveError ArchiveError::limit_exceeded(std::string detail) {
    return ArchiveError(Kind::LimitExceeded, std::move(detail));
}
ArchiveError ArchiveError::corrupt() { return ArchiveError(Kind::Corrupt, {}); }
ArchiveError ArchiveError::duplicate_path(std::string path) {
    return ArchiveError(Kind::DuplicatePath, std::move(path));
}
ArchiveError ArchiveError::nothing_to_archive() { return ArchiveError(Kind::NothingToArchive, {}); }
ArchiveError ArchiveError::destination_is_input(std::string path) {
    return ArchiveError(Kind::DestinationIsInput, std::move(path));
}
ArchiveError ArchiveError::destination_is_folder(std::string path) {
    return ArchiveError(Kind::DestinationIsFolder, std::move(path));
}

ArchiveError ArchiveError::destination_in_temporary(std::string path) {
    return ArchiveError(Kind::DestinationInTemporary, std::move(path));
}

ArchiveError ArchiveError::path_collision(std::string_view earlier, std::string_view later) {
    return ArchiveError(Kind::PathCollision, std::string(earlier) + " et " + std::string(later));
}

ArchiveError ArchiveError::destination_conflict(std::string name) {
    return ArchiveError(Kind::DestinationConflict, std::move(name));
}

std::string ArchiveError::message() const {
    switch (kind_) {
        case Kind::Io:
            if (detail_.empty()) return "erreur système : " + io_.display();
            return "erreur système : « " + detail_ + " » : " + io_.display();
        case Kind::UnsafePath:
            return "chemin non sûr dans l'archive (absolu, vide, ou tentative d'évasion) : " + detail_;
        case Kind::PathTooLong:
            return "chemin trop long pour le format d'archive (max 65535 octets UTF-8) : " + detail_;
        case Kind::LimitExceeded: return "limite de ressources d'extraction dépassée : " + detail_;
        case Kind::Corrupt: return "archive corrompue ou mal formée";
        case Kind::DuplicatePath:
            return "deux éléments porteraient le même nom dans l'archive (les majuscules ne sont pas "
                   "distinguées) : " +
                   detail_;
        case Kind::NothingToArchive: return "aucun élément n'a pu être ajouté à l'archive";
        case Kind::DestinationIsInput:
            return "le fichier de destination fait partie des éléments à chiffrer : " + detail_;
        case Kind::PathCollision:
            return "deux chemins de l'archive désignent le même élément sur le volume de destination "
                   "(majuscules ou accents non distingués) : " +
                   detail_;
        case Kind::DestinationInTemporary:
            return "la destination est ou se trouve dans un élément nommé comme les éléments temporaires de "
                   "Corvane : " +
                   detail_;
        case Kind::DestinationIsFolder: return "la destination est un dossier, pas un fichier : " + detail_;
        case Kind::DestinationConflict:
            return "la destination contient déjà « " + detail_ +
                   " », que l'élément de même nom de l'archive ne peut pas remplacer (seul un fichier remplace "
                   "un fichier) : rien n'a été déplacé";
    }
    return {};
}

std::string_view ArchiveError::debug_name() const {
    switch (kind_) {
        case Kind::Io: return "Io";
        case Kind::UnsafePath: return "UnsafePath";
        case Kind::PathTooLong: return "PathTooLong";
        case Kind::LimitExceeded: return "LimitExceeded";
        case Kind::Corrupt: return "Corrupt";
        case Kind::DuplicatePath: return "DuplicatePath";
        case Kind::NothingToArchive: return "NothingToArchive";
        case Kind::DestinationIsInput: return "DestinationIsInput";
        case Kind::PathCollision: return "PathCollision";
        case Kind::DestinationInTemporary: return "DestinationInTemporary";
        case Kind::DestinationIsFolder: return "DestinationIsFolder";
        case Kind::DestinationConflict: return "DestinationConflict";
    }
    return {};
}

std::string entry_count_detail(std::uint64_t count, std::uint32_t max_entries) {
    return "nombre d'entrées (" + std::to_string(count) + ") dépasse la limite autorisée (" +
           std::to_string(max_entries) + ")";
}

std::string entry_payload_detail(std::string_view path, std::uint64_t payload, std::uint64_t max_payload) {
    return "taille compressée déclarée pour " + std::string(path) + " (" + std::to_string(payload) +
           " octets) dépasse la limite par entrée (" + std::to_string(max_payload) + " octets)";
}

std::string total_output_detail(std::uint64_t max_total, std::string_view path) {
    return "taille totale extraite dépasserait la limite autorisée (" + std::to_string(max_total) +
           " octets) en traitant " + std::string(path);
}

// ---- case folding ----

namespace {

struct CaseFoldRun {
    char32_t first;
    char32_t last;
    std::int32_t offset;
    std::uint8_t stride;
};

#include "case_fold_data.inc"

// Unicode simple case folding: one code point for one.
char32_t fold_code_point(char32_t c) {
    const auto* run = std::upper_bound(std::begin(kCaseFoldRuns), std::end(kCaseFoldRuns), c,
                                       [](char32_t value, const CaseFoldRun& r) { return value < r.first; });
    if (run == std::begin(kCaseFoldRuns)) return c;
    --run;
    if (c > run->last || (c - run->first) % run->stride != 0) return c;
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + run->offset);
}

}  // namespace

std::string case_fold_key(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const char32_t c = utf8::next_code_point(s, pos);
        if (c == 0xFFFD && pos - at == 1) {
            // A byte that starts no valid sequence stays as it is, so that two
            // different malformed names never share a key.
            out.push_back(s[at]);
        } else {
            utf8::append_code_point(out, fold_code_point(c));
        }
    }
    return out;
}

// ---- writer ----

namespace {

// The item `id` is the destination the container will replace.
bool is_destination(const fs_util::FileId& id, const BuildOptions& options) {
    return options.destination && *options.destination == id;
}

std::string inaccessible(const io::IoError& e) { return std::string(WARN_INACCESSIBLE_PREFIX) + e.display(); }

// What was opened is not what the walk saw at that place: a link or another
// item was swapped in, or a folder was moved away.
io::IoError changed_error() {
    return io::IoError::custom(io::IoErrorKind::InvalidData, "élément remplacé ou déplacé pendant l'archivage");
}

// Identity checks of the folder chain: nullopt when the item found is not the
// one the walk saw, the I/O error otherwise.
using ChainResult = std::expected<void, std::optional<io::IoError>>;

ChainResult check_opened(const std::expected<fs_util::NodeInfo, io::IoError>& st, const fs_util::FileId& expected) {
    if (!st) return std::unexpected(st.error());
    if (st->id != expected) return std::unexpected(std::nullopt);
    return {};
}

// The folders from a top-level input folder down to the one being worked on,
// each opened relative to the one above it and checked against the identity
// the walk saw. Only the deepest OPEN_LIMIT stay open, so any depth fits in
// the process's handle limit; climbing back to a closed one reopens it
// through ".." of the folder below and checks it again.
class FolderChain {
public:
    static constexpr std::size_t OPEN_LIMIT = 32;

    bool empty() const { return levels_.empty(); }
    std::size_t top_record() const { return levels_.back().record; }
    const fs_util::Folder& top() const { return *levels_.back().folder; }
    void clear() { levels_.clear(); }

    ChainResult open_root(const fs::path& path, const fs_util::FileId& id, std::size_t record) {
        clear();
        return push(fs_util::Folder::open(path), id, record);
    }

    ChainResult descend(const fs::path& name, const fs_util::FileId& id, std::size_t record) {
        return push(top().open_folder(name), id, record);
    }

    ChainResult ascend() {
        if (levels_.size() < 2) return std::unexpected(std::nullopt);
        Level& parent = levels_[levels_.size() - 2];
        if (!parent.folder) {
            auto up = top().open_parent();
            if (!up) return std::unexpected(up.error());
            if (auto r = check_opened(up->status(), parent.id); !r) return r;
            parent.folder = std::move(*up);
        }
        levels_.pop_back();
        return {};
    }

private:
    struct Level {
        std::optional<fs_util::Folder> folder;
        fs_util::FileId id;
        std::size_t record = 0;
    };

    ChainResult push(std::expected<fs_util::Folder, io::IoError> opened, const fs_util::FileId& id,
                     std::size_t record) {
        if (!opened) {
            if (fs_util::is_link_or_kind_change(opened.error())) return std::unexpected(std::nullopt);
            return std::unexpected(opened.error());
        }
        if (auto r = check_opened(opened->status(), id); !r) return r;
        levels_.push_back({std::move(*opened), id, record});
        if (levels_.size() > OPEN_LIMIT) levels_[levels_.size() - 1 - OPEN_LIMIT].folder.reset();
        return {};
    }

    std::vector<Level> levels_;
};

ArchiveError chain_error(std::optional<io::IoError> e, std::string archive_path) {
    return ArchiveError::io_at(std::move(archive_path), e ? std::move(*e) : changed_error());
}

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

// Room for one block, allocated when first needed and never zero-filled: a
// page is touched only when read into, so a small file costs a few pages, not
// a megabyte of first-touch faults.
class BlockBuffer {
public:
    BlockBuffer() = default;
    BlockBuffer(BlockBuffer&& other) noexcept : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
    BlockBuffer& operator=(BlockBuffer&& other) noexcept {
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    // Room for `n` bytes (at most BLOCK_SIZE): SMALL_ROOM or BLOCK_SIZE of them.
    std::span<std::uint8_t> room(std::size_t n) {
        if (size_ < n) {
            const std::size_t want = n <= SMALL_ROOM ? SMALL_ROOM : BLOCK_SIZE;
            bytes_.reset();
            size_ = 0;  // stays so if the allocation throws
            bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(want);
            size_ = want;
        }
        return {bytes_.get(), n};
    }
    std::span<const std::uint8_t> first(std::size_t n) const { return {bytes_.get(), n}; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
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
    bool read = false;           // read on the reading thread already
    // Set when the block is read: the file's content ends in this block; and
    // the file is not as it was when opened.
    bool last = false;
    bool changed = false;
    BlockBuffer in;
    bool large = false;  // `in` and `out` are lent by the LargeBuffers
    std::size_t in_len = 0;
    // For an encoder that uses one: the up to 32 KiB before the block, as this
    // worker read them.
    std::vector<std::uint8_t> dict;
    std::vector<std::uint8_t> out;
    std::optional<io::IoError> read_error;
    std::size_t error_record = 0;  // the record `read_error` names
    std::optional<io::IoError> deflate_error;
};

bool same_state(const fs_util::NodeInfo& a, const fs_util::NodeInfo& b) {
    return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

// Reads block `s` (and the dictionary before it when `with_dict`), never past
// the size the file had when opened, so that a file written to meanwhile
// cannot hold the writer. The content ends in this block when the plan ends
// here or the block comes short (the file shrank). The last planned block is
// read with a byte of room past the plan, which shows a file that grew; on
// the block that ends the content, the file's size and times are compared
// with those seen when it was opened.
std::expected<void, io::IoError> read_block(Slot& s, bool with_dict) {
    s.dict.clear();
    if (with_dict && s.offset > 0) {
        s.dict.resize(std::min<std::uint64_t>(s.offset, compress::WINDOW_SIZE));
        auto d = s.file->read_full_at(s.offset - s.dict.size(), s.dict);
        if (!d) return std::unexpected(d.error());
        s.dict.resize(*d);
    }
    const std::size_t room = s.final_planned ? std::min<std::uint64_t>(BLOCK_SIZE, s.planned + 1) : BLOCK_SIZE;
    auto got = s.file->read_full_at(s.offset, s.in.room(room));
    if (!got) return std::unexpected(got.error());
    s.in_len = static_cast<std::size_t>(std::min<std::uint64_t>(*got, s.planned));
    s.last = s.final_planned || *got < s.planned;
    if (!s.last) return {};
    s.changed = *got != s.planned;
    if (!s.changed) {
        auto now = fs_util::status_of(*s.file);
        if (!now) return std::unexpected(now.error());
        s.changed = !same_state(*now, s.opened);
    }
    return {};
}

// Blocks read with more than SMALL_ROOM bytes of room. Their buffers are lent
// to the slots in flight and given back once the block is written, so the
// slots of small files hold none and a written block's pages are used again
// rather than faulted in anew.
class LargeBuffers {
public:
    static bool needed(const Slot& s) { return s.planned + 1 > SMALL_ROOM; }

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
    std::vector<std::vector<std::uint8_t>> out_;
};

// Opens the records' files in order on the reading thread and hands out one
// slot per block their sizes call for.
class BlockReader {
public:
    BlockReader(const RecordList& records, const BuildOptions& options) : records_(records), options_(options) {}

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
            auto f = open_file(rec);
            if (!f) return fail(s, std::move(f.error()));
            file_ = std::make_shared<io::File>(std::move(*f));
            block_ = 0;
            blocks_ = std::max<std::uint64_t>(1, (opened_.size + BLOCK_SIZE - 1) / BLOCK_SIZE);
        }
        s.record = record_;
        s.first = block_ == 0;
        s.file = file_;
        s.opened = opened_;
        s.offset = block_ * BLOCK_SIZE;
        s.planned = std::min<std::uint64_t>(BLOCK_SIZE, opened_.size - std::min(opened_.size, s.offset));
        s.final_planned = ++block_ == blocks_;
        if (s.final_planned) {
            file_.reset();
            ++record_;
        }
        return true;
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
        if (options_.before_folder_open) options_.before_folder_open(records_.source_path(record_));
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
        if (options_.after_file_open) options_.after_file_open(records_.source_path(record_));
        return std::move(*f);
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
    const BuildOptions& options_;
    FolderChain chain_;
    std::size_t record_ = 0;
    std::shared_ptr<io::File> file_;  // the file whose blocks are being handed out
    fs_util::NodeInfo opened_;        // its metadata when opened
    std::uint64_t block_ = 0;
    std::uint64_t blocks_ = 0;
    bool stopped_ = false;
};

// The two encoders of one thread: level 0 stores the blocks that look
// incompressible.
struct BlockCoders {
    std::optional<compress::BlockDeflater> deflater;
    std::optional<compress::BlockDeflater> storer;

    std::expected<void, io::IoError> compress(std::span<const std::uint8_t> dict, std::span<const std::uint8_t> in,
                                              bool last, std::vector<std::uint8_t>& out) {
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

// Writes the records in order while their files are opened ahead on a thread
// of their own, their blocks read (large ones on that thread, small files on
// the workers) and compressed on the workers. The
// outcome (stream bytes, the first error in record order and its text, the
// warnings of files that changed) is the one a sequential writer gives,
// reading each file front to back up to its size when opened; limits are
// counted in stream order, the uncompressed bytes of a block before its
// compressed ones.
std::expected<void, ArchiveError> write_records(const RecordList& records, io::PatchableSink& sink,
                                                const BuildOptions& options, std::vector<ArchiveWarning>& warnings) {
    const ExtractLimits& limits = options.limits;
    auto put = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, ArchiveError> {
        if (auto w = sink.write(bytes); !w) return std::unexpected(ArchiveError::io(w.error()));
        return {};
    };
    std::array<std::uint8_t, 4> count{};
    big_endian::put(count.data(), records.size(), 4);
    if (auto r = put(count); !r) return r;

    const unsigned workers = detail::worker_count();
    // Many slots, so that a run of small files keeps every worker busy behind
    // one slow file; the memory they hold (a block in and out) stays bounded
    // by the budget whatever the sizes.
    const std::size_t budget = std::min<std::size_t>(
        IN_FLIGHT_BUDGET, std::max(1u, options.blocks_per_worker) * std::size_t{workers} * 2 * BLOCK_SIZE);
    const std::size_t nslots = std::max<std::size_t>(2, 16 * std::size_t{workers});
    const auto cost = [](const Slot& s) {
        return 2 * (LargeBuffers::needed(s) ? BLOCK_SIZE : SMALL_ROOM) + SLOT_OVERHEAD;
    };
    LargeBuffers large;
    std::vector<Slot> slots(nslots);
    std::vector<BlockCoders> coders(workers);
    const bool with_dict = compress::blocks_use_dictionary();

    // Read on whichever thread gets there.
    auto take_block = [&](Slot& s, const auto& read) {
        if (auto r = read(); !r) {
            s.in_len = 0;
            s.last = true;
            s.read_error = std::move(r.error());
            s.error_record = s.record;
        }
        s.read = true;
        s.file.reset();
    };

    // On the reading thread only. A large block is read here, where its read
    // overlaps the compression of the blocks before it; small files are read
    // by the workers, so that their reads do not queue up behind each other.
    BlockReader reader(records, options);
    auto produce = [&](std::size_t k) {
        Slot& s = slots[k];
        s.file.reset();
        s.last = false;
        s.changed = false;
        s.read = false;
        s.planned = 0;
        s.in_len = 0;
        s.read_error.reset();
        s.deflate_error.reset();
        if (!reader.next(s)) return read_ahead::Produced::End;
        if (s.file && LargeBuffers::needed(s)) large.lend(s);
        if (s.file && s.planned >= READ_AHEAD_FROM) take_block(s, [&] { return read_block(s, with_dict); });
        if (records[s.record].is_dir || s.read_error) return read_ahead::Produced::Ready;
        return read_ahead::Produced::Work;
    };
    auto work = [&](std::size_t k, unsigned w) {
        Slot& s = slots[k];
        // On a worker thread: an exception would end the process.
        const auto guarded = [](auto&& step) {
            return out_of_memory::guard(
                step, [](io::IoError e) -> std::expected<void, io::IoError> { return std::unexpected(std::move(e)); });
        };
        if (!s.read) take_block(s, [&] { return guarded([&] { return read_block(s, with_dict); }); });
        if (s.read_error) return;
        if (auto r = guarded([&] { return coders[w].compress(s.dict, s.in.first(s.in_len), s.last, s.out); }); !r)
            s.deflate_error = std::move(r.error());
    };

    std::uint64_t total_output = 0;
    std::uint64_t payload = 0;
    std::uint64_t length_at = 0;
    std::string archive_path;            // of the record being written
    std::size_t ended = records.size();  // a record whose payload has ended: its later blocks are dropped
    auto put_block = [&](const std::vector<std::uint8_t>& out, bool last) -> std::expected<void, ArchiveError> {
        payload += out.size();
        if (payload > limits.max_entry_payload)
            return std::unexpected(
                ArchiveError::limit_exceeded(entry_payload_detail(archive_path, payload, limits.max_entry_payload)));
        if (auto r = put(out); !r) return r;
        if (last && length_at != UINT64_MAX) {
            std::array<std::uint8_t, 8> plen{};
            big_endian::put(plen.data(), payload, 8);
            if (auto w = sink.patch(length_at, plen); !w) return std::unexpected(ArchiveError::io(w.error()));
        }
        return {};
    };
    auto count_output = [&](std::size_t in_len) -> std::expected<void, ArchiveError> {
        total_output += in_len;
        if (total_output > limits.max_total_output)
            return std::unexpected(
                ArchiveError::limit_exceeded(total_output_detail(limits.max_total_output, archive_path)));
        return {};
    };
    // With an encoder that takes a dictionary: the up to 32 KiB of the
    // record's content written last, which its next block must be primed with.
    std::vector<std::uint8_t> history;
    auto remember = [&](std::span<const std::uint8_t> in) {
        if (!with_dict) return;
        if (in.size() >= compress::WINDOW_SIZE) {
            history.assign(in.end() - static_cast<std::ptrdiff_t>(compress::WINDOW_SIZE), in.end());
            return;
        }
        history.insert(history.end(), in.begin(), in.end());
        if (history.size() > compress::WINDOW_SIZE)
            history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(compress::WINDOW_SIZE));
    };
    // On the caller's thread: blocks compressed again.
    BlockCoders own;
    auto write_slot = [&](Slot& s) -> std::expected<void, ArchiveError> {
        const RecordEntry& rec = records[s.record];
        if (s.record == ended) return {};  // planned past where the file ended
        if (s.first) {
            archive_path = records.archive_path(s.record);
            std::array<std::uint8_t, 2> len{};
            big_endian::put(len.data(), archive_path.size(), 2);
            if (auto r = put(len); !r) return r;
            if (auto r =
                    put(std::span(reinterpret_cast<const std::uint8_t*>(archive_path.data()), archive_path.size()));
                !r)
                return r;
            std::array<std::uint8_t, 13> fields{};
            fields[0] = rec.is_dir ? 1 : 0;
            big_endian::put(fields.data() + 1, RECORD_MODE, 4);
            // A one-block payload is known now; a longer one is patched once it is out.
            const bool known = !rec.is_dir && s.last && !s.read_error && !s.deflate_error;
            if (known) big_endian::put(fields.data() + 5, s.out.size(), 8);
            length_at = known ? UINT64_MAX : sink.position() + 5;
            if (auto r = put(fields); !r) return r;
            payload = 0;
            history.clear();
        }
        if (rec.is_dir && !s.read_error) return {};

        if (auto r = count_output(s.in_len); !r) return r;
        if (s.read_error)
            return std::unexpected(ArchiveError::io_at(records.archive_path(s.error_record), *s.read_error));
        if (s.deflate_error) return std::unexpected(ArchiveError::io(*s.deflate_error));
        if (with_dict && !std::ranges::equal(s.dict, history)) {
            // The file changed between this block's reads and the previous
            // one's: compressed again, from what the stream holds before it.
            if (auto r = own.compress(history, s.in.first(s.in_len), s.last, s.out); !r)
                return std::unexpected(ArchiveError::io(r.error()));
        }
        remember(s.in.first(s.in_len));
        if (s.last) ended = s.record;
        if (auto r = put_block(s.out, s.last); !r) return r;
        if (s.changed) warnings.push_back({records.source_path(s.record), std::string(WARN_CHANGED)});
        return {};
    };

    std::expected<void, ArchiveError> outcome{};
    auto consume = [&](std::size_t k) {
        outcome = write_slot(slots[k]);
        if (slots[k].large) large.take_back(slots[k]);
        return outcome.has_value();
    };
    read_ahead::run(
        nslots, workers,
        {.produce = produce, .work = work, .consume = consume, .cost = [&](std::size_t k) { return cost(slots[k]); }},
        budget);
    return outcome;
}

}  // namespace

// ---- record list ----

std::size_t RecordList::add_top(std::size_t input, std::string name, const fs_util::FileId& id, bool is_dir) {
    const std::size_t bytes = name.size();
    entries_.push_back({std::move(name), id, input, bytes, true, is_dir});
    return entries_.size() - 1;
}

std::size_t RecordList::add_child(std::size_t folder, std::string name, const fs_util::FileId& id, bool is_dir) {
    const std::size_t bytes = entries_[folder].path_bytes + 1 + name.size();
    entries_.push_back({std::move(name), id, folder, bytes, false, is_dir});
    return entries_.size() - 1;
}

std::string RecordList::archive_path(std::size_t i) const {
    std::string out(entries_[i].path_bytes, '/');
    std::size_t end = out.size();
    for (;;) {
        const RecordEntry& e = entries_[i];
        end -= e.name.size();
        out.replace(end, e.name.size(), e.name);
        if (e.top) return out;
        --end;  // the separator, already there
        i = e.parent;
    }
}

fs::path RecordList::source_path(std::size_t i) const {
    std::vector<std::size_t> chain;
    for (; !entries_[i].top; i = entries_[i].parent) chain.push_back(i);
    fs::path p = inputs_[entries_[i].parent];
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p /= fs_util::path_from_utf8(entries_[*it].name);
    return p;
}

fs::path RecordList::input_path(std::size_t i) const {
    return fs_util::strip_trailing_dots(inputs_[entries_[i].parent]);
}

// ---- walk ----

namespace {

void sort_by_name(std::vector<fs_util::DirEntry>& entries) {
#ifdef _WIN32
    // u8string() throws on a name with an unpaired surrogate; such a name is
    // still walked (and later skipped with a warning), so sort it by its U+FFFD form.
    auto key = [](const fs::path& n) { return utf8::from_utf16(utf8::utf16_of(n.native())); };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const fs_util::DirEntry& a, const fs_util::DirEntry& b) { return key(a.name) < key(b.name); });
#else
    // Byte order of the names; std::string compares as unsigned char.
    std::stable_sort(entries.begin(), entries.end(), [](const fs_util::DirEntry& a, const fs_util::DirEntry& b) {
        return a.name.native() < b.name.native();
    });
#endif
}

// A folder being walked: its sorted entries and the next one to look at.
struct WalkLevel {
    std::vector<fs_util::DirEntry> entries;
    std::size_t next = 0;
    std::size_t record = 0;
};

}  // namespace

std::expected<void, ArchiveError> walk_dir(RecordList& records, std::size_t folder,
                                           std::vector<ArchiveWarning>& warnings, const BuildOptions& options) {
    FolderChain chain;
    std::vector<WalkLevel> levels;
    // Opens the folder record `rec` (the top one by its path, the others
    // below the chain's top) and lists it.
    auto enter = [&](std::size_t rec, const fs::path& name) -> std::expected<void, ArchiveError> {
        if (options.before_folder_open) options.before_folder_open(records.source_path(rec));
        ChainResult r = levels.empty() ? chain.open_root(records.input_path(rec), records[rec].id, rec)
                                       : chain.descend(name, records[rec].id, rec);
        if (!r) return std::unexpected(chain_error(std::move(r.error()), records.archive_path(rec)));
        auto listed = chain.top().list();
        if (!listed) return std::unexpected(ArchiveError::io_at(records.archive_path(rec), std::move(listed.error())));
        sort_by_name(*listed);
        levels.push_back({std::move(*listed), 0, rec});
        return {};
    };
    if (auto r = enter(folder, {}); !r) return r;

    while (!levels.empty()) {
        WalkLevel& level = levels.back();
        if (level.next == level.entries.size()) {
            const std::size_t done = level.record;
            levels.pop_back();
            if (!levels.empty()) {
                if (auto r = chain.ascend(); !r)
                    return std::unexpected(chain_error(std::move(r.error()), records.archive_path(done)));
            }
            continue;
        }
        const std::size_t parent = level.record;
        const fs_util::DirEntry entry = std::move(level.entries[level.next++]);
        auto shown = [&] { return records.source_path(parent) / entry.name; };
        if (!entry.info) {
            warnings.push_back({shown(), inaccessible(entry.info.error())});
            continue;
        }
        const fs_util::NodeInfo& info = *entry.info;
        if (is_destination(info.id, options)) {
            // Replaced by the container at the end: an earlier container goes
            // without a word, anything else would be lost.
            if (options.destination_is_container) continue;
            return std::unexpected(ArchiveError::destination_is_input(fs_util::utf8_text(shown())));
        }
        if (info.kind == fs_util::NodeKind::Symlink) {
            warnings.push_back({shown(), std::string(WARN_SYMLINK)});
            continue;
        }
        auto utf8 = fs_util::name_utf8(entry.name);
        if (!utf8) {
            warnings.push_back({shown(), std::string(WARN_BAD_NAME)});
            continue;
        }
        if (fs_util::is_temporary_name(*utf8)) {
            warnings.push_back({shown(), std::string(WARN_TEMPORARY)});
            continue;
        }
        if (info.kind == fs_util::NodeKind::Directory) {
            const std::size_t rec = records.add_child(parent, std::move(*utf8), info.id, true);
            if (auto r = enter(rec, entry.name); !r) return r;  // `level` is not used past this point
        } else if (info.kind == fs_util::NodeKind::File) {
            records.add_child(parent, std::move(*utf8), info.id, false);
        } else {
            warnings.push_back({shown(), std::string(WARN_SPECIAL)});
        }
    }
    return {};
}

namespace {

std::expected<ArchivePlan, ArchiveError> plan_unguarded(const std::vector<fs::path>& paths,
                                                        const BuildOptions& options) {
    ArchivePlan plan{RecordList(paths), {}};
    RecordList& records = plan.records;
    std::vector<ArchiveWarning>& warnings = plan.warnings;
    std::vector<std::string> top_names;

    for (std::size_t i = 0; i < paths.size(); ++i) {
        const fs::path& input = paths[i];
        // "docs/" and "docs/." are docs itself; a link named so is not followed.
        auto info = fs_util::symlink_status(fs_util::strip_trailing_dots(input));
        if (!info) {
            warnings.push_back({input, inaccessible(info.error())});
            continue;
        }
        // Chosen by name: refused even when it is an earlier container.
        if (is_destination(info->id, options))
            return std::unexpected(ArchiveError::destination_is_input(fs_util::utf8_text(input)));
        if (info->kind == fs_util::NodeKind::Symlink) {
            warnings.push_back({input, std::string(WARN_SYMLINK)});
            continue;
        }
        auto name = fs_util::final_name(input);
        std::optional<std::string> utf8 = name ? fs_util::name_utf8(*name) : std::nullopt;
        if (!utf8) {
            warnings.push_back({input, std::string(WARN_BAD_NAME)});
            continue;
        }
        if (fs_util::is_temporary_name(*utf8)) {
            warnings.push_back({input, std::string(WARN_TEMPORARY)});
            continue;
        }
        if (info->kind == fs_util::NodeKind::Directory) {
            top_names.push_back(*utf8);
            const std::size_t rec = records.add_top(i, std::move(*utf8), info->id, true);
            if (auto r = walk_dir(records, rec, warnings, options); !r) return std::unexpected(r.error());
        } else if (info->kind == fs_util::NodeKind::File) {
            top_names.push_back(*utf8);
            records.add_top(i, std::move(*utf8), info->id, false);
        } else {
            warnings.push_back({input, std::string(WARN_SPECIAL)});
        }
    }

    // Everything the extractor would refuse is refused here, before a byte is written.
    if (records.size() > options.limits.max_entries)
        return std::unexpected(
            ArchiveError::limit_exceeded(entry_count_detail(records.size(), options.limits.max_entries)));
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].path_bytes > MAX_PATH_BYTES)
            return std::unexpected(ArchiveError::path_too_long(records.archive_path(i)));
    }
    // Entries below a folder come from one real folder, so they can only clash
    // through their top-level names; those are compared as Windows would.
    std::unordered_set<std::string> seen;
    for (const auto& name : top_names) {
        if (!seen.insert(case_fold_key(name)).second) return std::unexpected(ArchiveError::duplicate_path(name));
    }

    return plan;
}

template <class T>
std::expected<T, ArchiveError> out_of_memory_error(io::IoError e) {
    return std::unexpected(ArchiveError::io(std::move(e)));
}

}  // namespace

std::expected<ArchivePlan, ArchiveError> plan_archive(const std::vector<fs::path>& paths, const BuildOptions& options) {
    return out_of_memory::guard([&] { return plan_unguarded(paths, options); }, out_of_memory_error<ArchivePlan>);
}

std::expected<ArchiveSummary, ArchiveError> write_archive(ArchivePlan plan, io::PatchableSink& sink,
                                                          const BuildOptions& options) {
    return out_of_memory::guard(
        [&]() -> std::expected<ArchiveSummary, ArchiveError> {
            if (auto r = write_records(plan.records, sink, options, plan.warnings); !r)
                return std::unexpected(r.error());
            return ArchiveSummary{static_cast<std::uint32_t>(plan.records.size()), std::move(plan.warnings)};
        },
        out_of_memory_error<ArchiveSummary>);
}

std::expected<ArchiveSummary, ArchiveError> build_archive(const std::vector<fs::path>& paths, io::PatchableSink& sink,
                                                          const BuildOptions& options) {
    auto plan = plan_archive(paths, options);
    if (!plan) return std::unexpected(plan.error());
    return write_archive(std::move(*plan), sink, options);
}

}  // namespace archive
