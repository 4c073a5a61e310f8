// Extraction of an archive record stream under limits. The stream comes from
// an authenticated container, yet every field is checked as hostile input.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "extract.h"
#include "extract/archive_path_rules.h"
#include "extract/extract_seams.h"
#include "extract/archive_parallel.h"
#include "compress/compress.h"
#include "extract/extract_tree.h"
#include "extract/extraction.h"
#include "base/out_of_memory.h"
#include "archive/record_layout.h"
#include "extract/record_source.h"
#include "base/engine_threads.h"
#include "path_text.h"

namespace archive {

namespace fs = std::filesystem;
using detail::BufferedSource;
using detail::Extraction;
using detail::FileTask;
using detail::Piece;
using detail::printable;
using detail::read_exact;
using detail::read_uint;

// A payload longer than 8 MiB is cut where blocks may start, in pieces of at
// least 128 KiB, and its pieces are inflated on all the workers into 2 MiB
// each at most; a stretch without a place to cut goes in pieces of about
// 1 MiB, inflated in order.
seams::CutSizes seams::cut_sizes{std::uint64_t{8} << 20, std::size_t{128} << 10, std::size_t{1} << 20,
                                 std::size_t{2} << 20};

namespace {

// Compressed bytes handed to a worker at a time.
constexpr std::size_t PIECE_SIZE = std::size_t{1} << 20;
// Small files handed to one worker at a time.
constexpr std::size_t BATCH_TASKS = 16;

}  // namespace

std::expected<std::string, ArchiveError> validate_relative_path(std::string_view path) {
    if (!archive_path_rules::is_safe_relative_path(path, archive_path_rules::NATIVE))
        return std::unexpected(ArchiveError::unsafe_path(printable(path)));
    return std::string(path);
}

namespace {

// The caller's side of an extraction: parses the records after the count in
// stream order, makes their entries in the open folder `root`, and hands the
// files' payloads to the workers.
class RecordParser {
public:
    RecordParser(BufferedSource& reader, const fs_util::Folder& root, const ExtractLimits& limits,
                 const ExtractOptions& options)
        : reader_(reader),
          limits_(limits),
          options_(options),
          workers_(threads::core_count()),
          ex_(limits, workers_, options.durable),
          tree_(root) {}

    std::expected<std::vector<ArchiveWarning>, ArchiveError> run(std::uint32_t count) {
        // One flusher and one worker first, so that both get a thread
        // where only two can start; then the other flushers.
        ex_.start_flushers(1);
        detail::WorkerPool pool(std::min(workers_, std::max(1u, threads::spare() / 2)));
        ex_.start_flushers(UINT32_MAX);
        pool_ = &pool;
        // Before the pool joins its threads, every wait of theirs is released.
        struct Release {
            Extraction& ex;
            ~Release() { ex.shutdown(); }
        } release{ex_};

        // The first error met while parsing; an earlier record's error from a
        // worker takes precedence (finish_all).
        std::optional<ArchiveError> parse_error;
        if (auto r = parse(count); !r) parse_error = r.error();
        flush_batch();
        if (auto e = ex_.finish_all()) return std::unexpected(*e);
        if (parse_error) return std::unexpected(*parse_error);
        if (options_.durable)
            if (auto r = flush_all(); !r) return std::unexpected(r.error());
        return std::vector<ArchiveWarning>{};
    }

private:
    std::expected<void, ArchiveError> parse(std::uint32_t count) {
        std::string path;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (ex_.stopped()) return {};
            ex_.retire();
            auto fields = read_head(path);
            if (!fields) return std::unexpected(fields.error());
            if (fields->folder == 1) {
                if (auto r = tree_.make_folder(path); !r) return r;
                continue;
            }
            if (auto r = extract_file(i, path, fields->payload_len); !r) return r;
        }
        return {};
    }

    // Reads a record up to its payload into `path` and the fields it returns,
    // refusing what the format or the limits do not allow.
    std::expected<record_layout::Fields, ArchiveError> read_head(std::string& path) {
        auto len = read_uint<record_layout::PathLen>(reader_);
        if (!len) return std::unexpected(len.error());
        path.assign(*len, '\0');
        if (auto r = read_exact(reader_, std::span(reinterpret_cast<std::uint8_t*>(path.data()), path.size())); !r)
            return std::unexpected(r.error());
        if (!path_text::is_valid_utf8(path)) return std::unexpected(ArchiveError::corrupt());
        if (auto rel = validate_relative_path(path); !rel) return std::unexpected(rel.error());

        // The folder flag comes first, and is judged before the rest is read.
        std::array<std::uint8_t, record_layout::FIELDS_LEN> raw{};
        constexpr std::size_t flag_len = sizeof(record_layout::Fields::folder);
        if (auto r = read_exact(reader_, std::span(raw).first(flag_len)); !r) return std::unexpected(r.error());
        if (raw[0] > 1) return std::unexpected(ArchiveError::corrupt());
        if (auto r = read_exact(reader_, std::span(raw).subspan(flag_len)); !r) return std::unexpected(r.error());
        const record_layout::Fields fields = record_layout::decode(raw);
        if (fields.payload_len > limits_.max_entry_payload)
            return std::unexpected(ArchiveError::limit_exceeded(
                entry_payload_detail(path, fields.payload_len, limits_.max_entry_payload)));
        // A folder carries no payload; one that claims one is out of step.
        if (fields.folder == 1 && fields.payload_len != 0) return std::unexpected(ArchiveError::corrupt());
        return fields;
    }

    // Makes the file of record `i` and hands its payload to a worker.
    std::expected<void, ArchiveError> extract_file(std::uint32_t i, const std::string& path,
                                                   std::uint64_t payload_len) {
        auto made = tree_.make_file(path);
        if (!made) return std::unexpected(made.error());
        // A repeated path waits for the earlier record's writer, then
        // empties the file it wrote. Before any wait, the tasks held back for
        // a batch go.
        FileTask* task =
            ex_.add_task(i, path, std::move(made->file), made->key, !made->fresh, [this] { flush_batch(); });
        if (!made->fresh) {
            if (auto r = task->out.truncate(0); !r) {
                const auto error = ArchiveError::io_at(path, r.error());
                ex_.fail_unrun(*task, error);
                return std::unexpected(error);
            }
        }
        // A payload of one piece is handed over whole before its worker
        // starts, which then never waits for input.
        // A cut payload's worker starts first: the workers that inflate its
        // pieces speculatively wait for it to take their output.
        task->cut = payload_len > seams::cut_sizes.from;
        const bool one_piece = payload_len <= PIECE_SIZE && !task->cut;
        if (!one_piece) start(*task, one_piece, payload_len);
        auto fed = task->cut ? feed_cut_payload(*task, payload_len) : feed_payload(*task, payload_len);
        if (one_piece) start(*task, one_piece, payload_len);
        return fed;
    }

    // Reads the payload and hands it to `task` piece by piece.
    std::expected<void, ArchiveError> feed_payload(FileTask& task, std::uint64_t payload_len) {
        std::uint64_t remaining = payload_len;
        while (remaining > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, PIECE_SIZE));
            bulk_memory::WipedBytes piece(want);
            // In the steps a sequential reader takes, so the bytes before
            // a cut are inflated first, as they would be there.
            std::size_t got = 0;
            std::optional<ArchiveError> cut;
            while (got < want) {
                const std::size_t step = std::min(want - got, IO_STEP);
                if (auto r = read_exact(reader_, std::span(piece).subspan(got, step)); !r) {
                    cut = r.error();
                    break;
                }
                got += step;
            }
            piece.resize(got);
            remaining -= got;
            const bool fed = got == 0 || ex_.feed(task, Piece{std::move(piece), {}}, [this] { flush_batch(); });
            if (cut) {
                ex_.end_input(task, true);
                return std::unexpected(*cut);
            }
            if (!fed) break;
        }
        ex_.end_input(task, remaining > 0);
        return {};
    }

    // Reads a long payload and hands it to `task` in pieces cut where a block
    // may start (compress::next_cut), each inflated speculatively on any worker.
    std::expected<void, ArchiveError> feed_cut_payload(FileTask& task, std::uint64_t payload_len) {
        std::uint64_t remaining = payload_len;
        bulk_memory::WipedBytes pending;  // read and not handed over
        bool at_cut = true;               // it starts where a block may start
        std::size_t scanned = 0;          // of it, looked through for a cut
        const std::size_t cut_min = std::max<std::size_t>(seams::cut_sizes.min, 4);
        const std::size_t cut_max = std::max(seams::cut_sizes.max, cut_min);
        pending.reserve(cut_max + IO_STEP);
        // Hands over the first `n` pending bytes; false when the extraction stops.
        const auto hand = [&](std::size_t n, bool next_at_cut) {
            bulk_memory::WipedBytes rest(pending.begin() + static_cast<std::ptrdiff_t>(n), pending.end());
            pending.resize(n);
            bulk_memory::WipedBytes bytes = std::exchange(pending, std::move(rest));
            pending.reserve(cut_max + IO_STEP);
            scanned = 0;
            Piece piece;
            if (at_cut) {
                piece.speculation = std::make_shared<detail::Speculation>();
                piece.speculation->in = std::move(bytes);
            } else {
                piece.bytes = std::move(bytes);
            }
            at_cut = next_at_cut;
            const auto speculation = piece.speculation;
            if (!ex_.feed(task, std::move(piece), [this] { flush_batch(); })) return false;
            if (speculation) pool_->submit([ex = &ex_, speculation](unsigned w) { ex->speculate(*speculation, w); });
            return true;
        };
        while (remaining > 0) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, IO_STEP));
            const std::size_t had = pending.size();
            pending.resize(had + step);
            if (auto r = read_exact(reader_, std::span(pending).subspan(had)); !r) {
                // The bytes before the cut are inflated first, as in order.
                pending.resize(had);
                if (!pending.empty()) hand(pending.size(), false);
                ex_.end_input(task, true);
                return std::unexpected(r.error());
            }
            remaining -= step;
            bool fed = true;
            while (fed && pending.size() >= cut_min) {
                const std::size_t at = compress::next_cut(pending, std::max(cut_min, scanned));
                if (at != compress::NO_CUT) {
                    fed = hand(at, true);
                } else {
                    // The last 3 bytes may begin a place to cut.
                    scanned = pending.size() - 3;
                    if (pending.size() >= cut_max) fed = hand(scanned, false);
                    break;
                }
            }
            if (!fed) {
                ex_.end_input(task, true);
                return {};
            }
        }
        const bool fed = pending.empty() || hand(pending.size(), false);
        ex_.end_input(task, !fed);
        return {};
    }

    // Hands `task` to a worker: a one-piece task joins the batch.
    void start(FileTask& task, bool one_piece, std::uint64_t payload_len) {
        if (!one_piece) {
            flush_batch();  // in record order
            pool_->submit([ex = &ex_, t = &task](unsigned w) { ex->run(*t, w); });
            return;
        }
        batch_.push_back(&task);
        batch_bytes_ += payload_len;
        if (batch_.size() >= BATCH_TASKS || batch_bytes_ >= PIECE_SIZE) flush_batch();
    }

    // One-piece tasks go to the workers in batches: one hand-over and one
    // wake-up for many small files. A batch runs its tasks in record order.
    void flush_batch() {
        if (batch_.empty()) return;
        pool_->submit([ex = &ex_, tasks = std::move(batch_)](unsigned w) {
            for (FileTask* t : tasks) ex->run(*t, w);
        });
        batch_.clear();
        batch_bytes_ = 0;
    }

    // Durable extraction, once every task has finished: the files closed
    // early are opened again and flushed, then every folder is.
    std::expected<void, ArchiveError> flush_all() {
        for (auto& [record, path] : ex_.take_closed_early()) {
            auto again = tree_.open_file_again(path);
            if (!again) return std::unexpected(again.error());
            if (!ex_.flush_file(std::move(*again), record, std::move(path))) break;
        }
        if (auto e = ex_.files_flushed()) return std::unexpected(*e);
        auto each = tree_.each_folder(
            [&](fs_util::Folder f, std::string p) { return ex_.flush_folder(std::move(f), std::move(p)); });
        if (auto e = ex_.folders_flushed()) return std::unexpected(*e);
        if (!each) return std::unexpected(each.error());
        return {};
    }

    BufferedSource& reader_;
    const ExtractLimits& limits_;
    const ExtractOptions& options_;
    const unsigned workers_;
    Extraction ex_;
    detail::WorkerPool* pool_ = nullptr;  // while run() runs
    detail::EntryTree tree_;
    std::vector<FileTask*> batch_;
    std::uint64_t batch_bytes_ = 0;
};

using Extracted = std::expected<std::vector<ArchiveWarning>, ArchiveError>;

std::expected<std::uint32_t, ArchiveError> read_count(BufferedSource& reader, const ExtractLimits& limits) {
    auto count = read_uint<record_layout::Count>(reader);
    if (!count) return std::unexpected(count.error());
    if (*count > limits.max_entries)
        return std::unexpected(ArchiveError::limit_exceeded(entry_count_detail(*count, limits.max_entries)));
    return *count;
}

// Reads the count and, once it is allowed, hands the stream and the count to
// `records`; all under the out-of-memory guard.
template <class Records>
Extracted extract_counted(io::ByteSource& source, const ExtractLimits& limits, Records&& records) {
    return out_of_memory::guard(
        [&]() -> Extracted {
            BufferedSource reader(source);
            auto count = read_count(reader, limits);
            if (!count) return std::unexpected(count.error());
            return records(reader, *count);
        },
        [](io::IoError e) -> Extracted { return std::unexpected(ArchiveError::io(std::move(e))); });
}

}  // namespace

Extracted extract_archive_with_limits(io::ByteSource& source, const fs::path& root, const ExtractLimits& limits,
                                      const ExtractOptions& options) {
    return extract_counted(source, limits, [&](BufferedSource& reader, std::uint32_t count) -> Extracted {
        if (auto r = fs_util::create_private_directories(root); !r) return std::unexpected(ArchiveError::io(r.error()));
        auto folder = fs_util::Folder::open(root);
        if (!folder) return std::unexpected(ArchiveError::io(folder.error()));
        return RecordParser(reader, *folder, limits, options).run(count);
    });
}

Extracted extract_archive_into(io::ByteSource& source, const fs_util::Folder& root, const ExtractLimits& limits,
                               const ExtractOptions& options) {
    return extract_counted(source, limits, [&](BufferedSource& reader, std::uint32_t count) {
        return RecordParser(reader, root, limits, options).run(count);
    });
}

}  // namespace archive
