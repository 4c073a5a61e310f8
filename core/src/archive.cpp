#include "archive.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "archive_parallel.h"
#include "compress.h"
#include "utf8.h"

namespace archive {

namespace fs = std::filesystem;

// ---- errors ----

ArchiveError ArchiveError::io(io::IoError e) { return ArchiveError(Kind::Io, {}, std::move(e)); }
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

std::string ArchiveError::message() const {
    switch (kind_) {
        case Kind::Io: return "erreur système : " + io_.display();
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

// ---- streams ----

std::expected<void, io::IoError> VectorSink::write(std::span<const std::uint8_t> data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
}

std::expected<void, io::IoError> VectorSink::patch(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (offset > bytes.size() || data.size() > bytes.size() - offset)
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "correction hors des données écrites"));
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

std::expected<std::size_t, io::IoError> SpanSource::read(std::span<std::uint8_t> buf) {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::expected<void, io::IoError> FileSink::write(std::span<const std::uint8_t> data) {
    if (buf_.size() + data.size() > buf_.capacity()) {
        if (auto r = flush(); !r) return r;
        if (data.size() >= buf_.capacity()) {
            if (auto r = file_.write_all(data.data(), data.size()); !r) return r;
            flushed_ += data.size();
            return {};
        }
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
}

std::expected<void, io::IoError> FileSink::patch(std::uint64_t offset, std::span<const std::uint8_t> data) {
    // Bytes still in the buffer are patched there; the rest on disk.
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint64_t at = offset + i;
        if (at >= flushed_) {
            if (at - flushed_ >= buf_.size())
                return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "correction hors des données écrites"));
            buf_[static_cast<std::size_t>(at - flushed_)] = data[i];
        } else {
            if (auto r = file_.pwrite_all(&data[i], 1, at); !r) return r;
        }
    }
    return {};
}

std::expected<void, io::IoError> FileSink::flush() {
    if (buf_.empty()) return {};
    if (auto r = file_.write_all(buf_.data(), buf_.size()); !r) return r;
    flushed_ += buf_.size();
    buf_.clear();
    return {};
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

void put_be(std::uint8_t* p, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

bool is_excluded(const fs_util::FileId& id, const BuildOptions& options) {
    return std::find(options.excluded.begin(), options.excluded.end(), id) != options.excluded.end();
}

std::string inaccessible(const io::IoError& e) { return std::string(WARN_INACCESSIBLE_PREFIX) + e.display(); }

// UTF-8 bytes of a name as the file system gives it; names that are not valid
// Unicode were already left out.
std::string utf8_of(const fs::path& name) {
    auto s = fs_util::name_utf8(name);
    return s ? *s : std::string();
}

// Files are cut into blocks of this size, compressed apart on the workers and
// joined into one DEFLATE stream; a file up to this size is one block, and its
// payload is exactly that of compressing it in one go.
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;
// Blocks in flight (read, being compressed, or waiting to be written): bounds
// the memory to about this, whatever the number or size of the files.
constexpr std::size_t IN_FLIGHT_BUDGET = std::size_t{96} << 20;

// One block of one record, in stream order. A folder record is one slot
// without data.
struct Slot {
    std::size_t record = 0;
    bool first = false;  // the record's header goes before this block
    bool last = false;   // the record's payload ends with this block
    std::vector<std::uint8_t> dict;  // the up to 32 KiB before `in` in the file
    std::vector<std::uint8_t> in;    // BLOCK_SIZE bytes of room
    std::size_t in_len = 0;
    std::vector<std::uint8_t> out;
    std::optional<io::IoError> read_error;  // reading stopped after in_len bytes
    std::optional<io::IoError> deflate_error;
    bool done = false;  // under the writer's mutex
};

// Reads the records' files in order, one block per call, on the caller's
// thread. Each file is read once, front to back, until its end: the blocks are
// what a sequential reader would have seen, and each block's dictionary is the
// end of the block before it.
class BlockReader {
public:
    explicit BlockReader(const std::vector<RecordEntry>& records) : records_(records), carry_(BLOCK_SIZE) {}

    // Fills `s` with the next block; false once every record is out. After a
    // slot with a read error nothing more is produced.
    bool next(Slot& s) {
        if (stopped_) return false;
        if (!file_) {
            if (record_ == records_.size()) return false;
            const RecordEntry& rec = records_[record_];
            s.record = record_;
            s.first = true;
            if (rec.is_dir) {
                s.last = true;
                ++record_;
                return true;
            }
            auto f = fs_util::open_regular_for_read(rec.source);
            if (!f) return fail(s, f.error());
            file_ = std::move(*f);
            auto n = read_full(carry_);
            if (!n) return fail(s, n.error());
            carry_len_ = *n;
            first_ = true;
            tail_.clear();
        }
        s.record = record_;
        s.first = first_;
        s.dict.assign(tail_.begin(), tail_.end());
        std::swap(s.in, carry_);
        s.in_len = carry_len_;
        carry_.resize(BLOCK_SIZE);
        carry_len_ = 0;
        first_ = false;
        bool last = s.in_len < BLOCK_SIZE;
        if (!last) {
            // A full block: the file may end right here.
            auto m = read_full(carry_);
            if (!m) {
                // This block goes out as it is; the error follows it.
                pending_error_ = m.error();
            } else {
                carry_len_ = *m;
                last = carry_len_ == 0;
            }
        }
        s.last = last;
        if (last) {
            file_.reset();
            ++record_;
        } else {
            tail_.assign(s.in.begin() + static_cast<std::ptrdiff_t>(s.in_len - compress::WINDOW_SIZE),
                         s.in.begin() + static_cast<std::ptrdiff_t>(s.in_len));
            if (pending_error_) {
                // The next call reports it as a slot of its own.
                error_next_ = true;
            }
        }
        return true;
    }

    bool has_pending_error_slot() const { return error_next_; }

    // The slot after a block whose follower could not be read.
    void take_pending_error(Slot& s) {
        s.record = record_;
        s.first = false;
        s.last = true;
        s.in_len = 0;
        s.read_error = std::move(pending_error_);
        error_next_ = false;
        stopped_ = true;
        file_.reset();
    }

private:
    bool fail(Slot& s, io::IoError e) {
        s.in_len = 0;
        s.last = true;
        s.read_error = std::move(e);
        stopped_ = true;
        file_.reset();
        return true;
    }

    std::expected<std::size_t, io::IoError> read_full(std::vector<std::uint8_t>& buf) {
        std::size_t got = 0;
        while (got < buf.size()) {
            auto n = file_->read_some(buf.data() + got, buf.size() - got);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) break;
            got += *n;
        }
        return got;
    }

    const std::vector<RecordEntry>& records_;
    std::size_t record_ = 0;
    std::optional<fs_util::FileHandle> file_;
    std::vector<std::uint8_t> carry_;  // the next block, read ahead to know whether the current one is the last
    std::size_t carry_len_ = 0;
    std::vector<std::uint8_t> tail_;
    bool first_ = false;
    std::optional<io::IoError> pending_error_;
    bool error_next_ = false;
    bool stopped_ = false;
};

// Writes the records in order while their blocks are compressed on the
// workers. The outcome (stream bytes, the first error in record order and
// its text) is the one a sequential writer gives; limits are counted in
// stream order, the uncompressed bytes of a block before its compressed ones.
std::expected<void, ArchiveError> write_records(const std::vector<RecordEntry>& records, ByteSink& sink,
                                                const ExtractLimits& limits) {
    auto put = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, ArchiveError> {
        if (auto w = sink.write(bytes); !w) return std::unexpected(ArchiveError::io(w.error()));
        return {};
    };
    std::array<std::uint8_t, 4> count{};
    put_be(count.data(), records.size(), 4);
    if (auto r = put(count); !r) return r;

    const unsigned workers = detail::worker_count();
    const std::size_t nslots = std::clamp<std::size_t>(
        4 * std::size_t{workers}, 2, IN_FLIGHT_BUDGET / (2 * BLOCK_SIZE + compress::WINDOW_SIZE));
    std::vector<Slot> slots(nslots);
    for (auto& s : slots) s.in.resize(BLOCK_SIZE);
    std::vector<std::optional<compress::Deflater>> deflaters(workers);
    std::vector<std::optional<compress::Deflater>> storers(workers);  // level 0, for incompressible blocks
    std::mutex mu;
    std::condition_variable done_cv;
    // Declared last: joined before the slots and encoders it works on go away.
    detail::WorkerPool pool(workers);

    auto compress_slot = [&](Slot& s, unsigned w) {
        std::optional<io::IoError> err;
        const auto in = std::span(s.in).first(s.in_len);
        const bool store = compress::looks_incompressible(in);
        auto& coder = store ? storers[w] : deflaters[w];
        if (!coder) {
            auto d = compress::Deflater::create(store ? 0 : compress::LEVEL);
            if (d)
                coder.emplace(std::move(*d));
            else
                err = d.error();
        }
        if (!err) {
            if (auto r = compress::deflate_block(*coder, s.dict, in, s.last, s.out); !r) err = r.error();
        }
        std::lock_guard lock(mu);
        s.deflate_error = std::move(err);
        s.done = true;
        done_cv.notify_all();
    };

    BlockReader reader(records);
    std::uint64_t total_output = 0;
    std::uint64_t payload = 0;
    std::uint64_t length_at = 0;
    std::size_t produced = 0;
    std::size_t consumed = 0;
    bool exhausted = false;
    for (;;) {
        while (!exhausted && produced - consumed < nslots) {
            Slot& s = slots[produced % nslots];
            s.read_error.reset();
            s.deflate_error.reset();
            s.done = false;
            if (reader.has_pending_error_slot()) {
                reader.take_pending_error(s);
            } else if (!reader.next(s)) {
                exhausted = true;
                break;
            }
            ++produced;
            if (s.read_error) exhausted = true;
            if (records[s.record].is_dir || s.read_error) {
                s.done = true;
            } else {
                pool.submit([&compress_slot, &s](unsigned w) { compress_slot(s, w); });
            }
        }
        if (consumed == produced) break;

        Slot& s = slots[consumed % nslots];
        {
            std::unique_lock lock(mu);
            done_cv.wait(lock, [&] { return s.done; });
        }
        ++consumed;
        const RecordEntry& rec = records[s.record];
        if (s.first) {
            std::array<std::uint8_t, 2> len{};
            put_be(len.data(), rec.archive_path.size(), 2);
            if (auto r = put(len); !r) return r;
            if (auto r = put(std::span(reinterpret_cast<const std::uint8_t*>(rec.archive_path.data()),
                                       rec.archive_path.size()));
                !r)
                return r;
            std::array<std::uint8_t, 13> fields{};
            fields[0] = rec.is_dir ? 1 : 0;
            put_be(fields.data() + 1, RECORD_MODE, 4);
            // A one-block payload is known now; a longer one is patched once it is out.
            const bool known = !rec.is_dir && s.last && !s.read_error && !s.deflate_error;
            if (known) put_be(fields.data() + 5, s.out.size(), 8);
            length_at = known ? UINT64_MAX : sink.position() + 5;
            if (auto r = put(fields); !r) return r;
            payload = 0;
        }
        if (rec.is_dir) continue;

        total_output += s.in_len;
        if (total_output > limits.max_total_output)
            return std::unexpected(
                ArchiveError::limit_exceeded(total_output_detail(limits.max_total_output, rec.archive_path)));
        if (s.read_error) return std::unexpected(ArchiveError::io(*s.read_error));
        if (s.deflate_error) return std::unexpected(ArchiveError::io(*s.deflate_error));
        payload += s.out.size();
        if (payload > limits.max_entry_payload)
            return std::unexpected(
                ArchiveError::limit_exceeded(entry_payload_detail(rec.archive_path, payload, limits.max_entry_payload)));
        if (auto r = put(s.out); !r) return r;
        if (s.last && length_at != UINT64_MAX) {
            std::array<std::uint8_t, 8> plen{};
            put_be(plen.data(), payload, 8);
            if (auto w = sink.patch(length_at, plen); !w) return std::unexpected(ArchiveError::io(w.error()));
        }
    }
    return {};
}

}  // namespace

std::expected<void, ArchiveError> walk_dir(const fs::path& folder, const std::string& prefix,
                                           std::vector<RecordEntry>& records, std::vector<ArchiveWarning>& warnings,
                                           const BuildOptions& options) {
    std::vector<fs::path> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(ArchiveError::io(fs_util::from_error_code(ec)));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ArchiveError::io(fs_util::from_error_code(ec)));
        names.push_back(it->path().filename());
    }
    if (ec) return std::unexpected(ArchiveError::io(fs_util::from_error_code(ec)));

#ifdef _WIN32
    auto key = [](const fs::path& n) {
        auto u = n.u8string();
        return std::string(u.begin(), u.end());
    };
    std::stable_sort(names.begin(), names.end(), [&](const fs::path& a, const fs::path& b) { return key(a) < key(b); });
#else
    // Byte order of the names; std::string compares as unsigned char.
    std::stable_sort(names.begin(), names.end(),
                     [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
#endif

    for (const auto& name : names) {
        const fs::path path = folder / name;
        auto info = fs_util::symlink_status(path);
        if (!info) {
            warnings.push_back({path, inaccessible(info.error())});
            continue;
        }
        if (info->kind == fs_util::NodeKind::Symlink) {
            warnings.push_back({path, std::string(WARN_SYMLINK)});
            continue;
        }
        if (!fs_util::name_utf8(name)) {
            warnings.push_back({path, std::string(WARN_BAD_NAME)});
            continue;
        }
        if (is_excluded(info->id, options)) continue;
        std::string archive_path = prefix + "/" + utf8_of(name);
        if (info->kind == fs_util::NodeKind::Directory) {
            records.push_back({archive_path, path, true});
            if (auto r = walk_dir(path, archive_path, records, warnings, options); !r) return r;
        } else if (info->kind == fs_util::NodeKind::File) {
            records.push_back({std::move(archive_path), path, false});
        } else {
            warnings.push_back({path, std::string(WARN_SPECIAL)});
        }
    }
    return {};
}

std::expected<ArchiveSummary, ArchiveError> build_archive(const std::vector<fs::path>& paths, ByteSink& sink,
                                                          const BuildOptions& options) {
    std::vector<RecordEntry> records;
    std::vector<ArchiveWarning> warnings;
    std::vector<std::string> top_names;

    for (const auto& input : paths) {
        auto info = fs_util::symlink_status(input);
        if (!info) {
            warnings.push_back({input, inaccessible(info.error())});
            continue;
        }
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
        if (info->kind == fs_util::NodeKind::Directory || info->kind == fs_util::NodeKind::File) top_names.push_back(*utf8);
        if (info->kind == fs_util::NodeKind::Directory) {
            records.push_back({*utf8, input, true});
            if (auto r = walk_dir(input, *utf8, records, warnings, options); !r) return std::unexpected(r.error());
        } else if (info->kind == fs_util::NodeKind::File) {
            records.push_back({*utf8, input, false});
        } else {
            warnings.push_back({input, std::string(WARN_SPECIAL)});
        }
    }

    // Everything the extractor would refuse is refused here, before a byte is written.
    if (records.size() > options.limits.max_entries)
        return std::unexpected(
            ArchiveError::limit_exceeded(entry_count_detail(records.size(), options.limits.max_entries)));
    for (const auto& rec : records) {
        if (rec.archive_path.size() > MAX_PATH_BYTES) return std::unexpected(ArchiveError::path_too_long(rec.archive_path));
    }
    // Entries below a folder come from one real folder, so they can only clash
    // through their top-level names; those are compared as Windows would.
    std::unordered_set<std::string> seen;
    for (const auto& name : top_names) {
        if (!seen.insert(case_fold_key(name)).second) return std::unexpected(ArchiveError::duplicate_path(name));
    }

    if (auto r = write_records(records, sink, options.limits); !r) return std::unexpected(r.error());
    return ArchiveSummary{static_cast<std::uint32_t>(records.size()), std::move(warnings)};
}

}  // namespace archive
