// Extraction of an archive record stream under limits. The stream comes from
// an authenticated container, yet every field is checked as hostile input.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "archive.h"
#include "archive_path_rules.h"
#include "big_endian.h"
#include "archive_parallel.h"
#include "bulk_memory.h"
#include "compress.h"
#include "extract_identities.h"
#include "out_of_memory.h"

namespace archive {

namespace fs = std::filesystem;

namespace {

std::expected<void, ArchiveError> read_exact(io::ByteSource& reader, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = reader.read(buf.subspan(got));
        if (!n) {
            if (n.error().kind == io::IoErrorKind::Interrupted) continue;
            return std::unexpected(ArchiveError::io(n.error()));
        }
        if (*n == 0) return std::unexpected(ArchiveError::corrupt());
        got += *n;
    }
    return {};
}

// Reads the stream in large blocks: records are parsed from a few bytes at a
// time, and each read of a channel source is a hand-over between threads.
// A container chunk is taken in one or two reads, which frees its reader at
// once. The block holds plaintext, so it is wiped when released.
class BlockReader final : public io::ByteSource {
public:
    explicit BlockReader(io::ByteSource& inner) : inner_(inner), block_(BLOCK) {}

    std::expected<std::size_t, io::IoError> read(std::span<std::uint8_t> buf) override {
        if (pos_ == end_) {
            // A large read skips the block: nothing would be gained by a copy.
            if (buf.size() >= BLOCK) return inner_.read(buf);
            auto n = inner_.read(block_.span());
            if (!n) return n;
            pos_ = 0;
            end_ = *n;
            if (end_ == 0) return 0;
        }
        const std::size_t n = std::min(buf.size(), end_ - pos_);
        std::memcpy(buf.data(), block_.span().data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    static constexpr std::size_t BLOCK = std::size_t{1} << 20;
    io::ByteSource& inner_;
    bulk_memory::Buffer block_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

template <typename T>
std::expected<T, ArchiveError> read_be(io::ByteSource& reader) {
    std::array<std::uint8_t, sizeof(T)> b{};
    if (auto r = read_exact(reader, b); !r) return std::unexpected(r.error());
    return static_cast<T>(big_endian::get(b.data(), sizeof(T)));
}

// Shown in error texts: a NUL would cut the text short.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\0')
            out += "\\0";
        else
            out.push_back(c);
    }
    return out;
}

// The same error, naming the archive path of the file it happened to.
io::IoError about(io::IoError e, std::string_view path) {
    e.message = "« " + printable(path) + " » : " + e.message;
    return e;
}

// Compressed bytes handed to a worker at a time, and the most of them read
// ahead of the workers: bounds memory whatever the payload sizes.
constexpr std::size_t PIECE_SIZE = std::size_t{1} << 20;
constexpr std::uint64_t READ_AHEAD_BUDGET = std::uint64_t{64} << 20;
// Written bytes of one file after which their write-back is started: the
// volume flush before placement then finds most of the data on its way.
constexpr std::uint64_t WRITE_BACK_STEP = std::uint64_t{8} << 20;
// Small files handed to one worker at a time.
constexpr std::size_t BATCH_TASKS = 16;
// Files being written at once (each holds an open handle).
constexpr std::size_t MAX_OPEN_TASKS = 256;

// One file record whose payload is inflated and written by a worker.
struct FileTask {
    std::uint64_t seq = 0;     // dispatch order
    std::uint32_t record = 0;  // record index in the stream
    std::string path;          // archive path, for the error texts
    io::File out;
    fs_util::FileId id;
    // Under the extraction's mutex:
    std::deque<std::vector<std::uint8_t>> pieces;
    // Its worker waits here for pieces: one wait per task, so handing over a
    // piece wakes that worker alone.
    std::condition_variable input;
    bool input_done = false;    // every payload byte was handed over
    bool input_failed = false;  // the stream ended or failed inside the payload
    bool finished = false;
    std::uint64_t produced = 0;  // bytes written, final once finished
    std::uint64_t kicked = 0;    // bytes whose write-back was started (worker only)
    std::optional<ArchiveError> error;
};

// State shared by the caller's thread (which parses records and creates
// entries in stream order) and the workers (which inflate and write file
// contents). The result is that of the sequential order: the first error by
// record index, with the total output counted in record order.
class Extraction {
public:
    Extraction(const ExtractLimits& limits, unsigned workers, bool flush_files)
        : limits_(limits), flush_files_(flush_files), inflaters_(workers) {}

    // Everything a worker may wait on is released.
    void shutdown() {
        std::lock_guard lock(mu_);
        shutdown_ = true;
        wake_all();
    }

    bool stopped() const { return failed_.load() != UINT32_MAX; }

    // Caller's thread: a new task for `record`, writing into `out`. Waits
    // while too many files are open or another task still writes the same file.
    // `rewritten`: a task not yet retired wrote the same file, so its size,
    // as seen before the call, may be out of date. `before_wait` runs (without
    // the lock) when it must wait: the tasks held back for a batch go first.
    template <class F>
    FileTask* add_task(std::uint32_t record, std::string path, io::File out, fs_util::FileId id, bool& rewritten,
                       F&& before_wait) {
        std::unique_lock lock(mu_);
        auto ready = [&] {
            rewritten = false;
            if (base_ + tasks_.size() - done_count_ >= MAX_OPEN_TASKS) return false;
            for (const auto& t : tasks_)
                if (t->id == id) {
                    rewritten = true;
                    if (!t->finished) return false;
                }
            return true;
        };
        if (!ready()) {
            lock.unlock();
            before_wait();
            lock.lock();
            cv_.wait(lock, ready);
        }
        auto t = std::make_unique<FileTask>();
        t->seq = base_ + tasks_.size();
        t->record = record;
        t->path = std::move(path);
        t->out = std::move(out);
        t->id = id;
        tasks_.push_back(std::move(t));
        return tasks_.back().get();
    }

    // Caller's thread: hands one piece of payload to `t`, waiting while too
    // much is read ahead. False when the extraction stops.
    bool feed(FileTask& t, std::vector<std::uint8_t> piece) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped() || t.pieces.empty() || in_flight_ + piece.size() <= READ_AHEAD_BUDGET; });
        if (stopped()) return false;
        in_flight_ += piece.size();
        t.pieces.push_back(std::move(piece));
        t.input.notify_one();
        return true;
    }

    void end_input(FileTask& t, bool failed) {
        std::lock_guard lock(mu_);
        t.input_done = true;
        t.input_failed = failed;
        t.input.notify_one();
    }

    // Caller's thread: waits until every task has finished, then gives the
    // first error among them by record index.
    std::optional<ArchiveError> finish_all() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_prefix_ == base_ + tasks_.size(); });
        return first_error_;
    }

    // Caller's thread, between records: drops finished tasks from the front.
    // Only here, as the caller may still hand input to the latest task.
    void retire() {
        std::lock_guard lock(mu_);
        while (!tasks_.empty() && base_ < done_prefix_) {
            tasks_.pop_front();
            ++base_;
        }
    }

    // Worker: inflates and writes the task's payload, then makes it durable
    // when asked to and closes it; a close can be the first to report that
    // the data never reached the volume.
    void run(FileTask& t, unsigned worker) {
        // An exception would end the process from this thread, and the task
        // must be marked finished whatever happens.
        auto error = out_of_memory::guard(
            [&] { return inflate_task(t, worker); },
            [](io::IoError e) -> std::optional<ArchiveError> { return ArchiveError::io(std::move(e)); });
        if (!error && flush_files_ && !abandoned_now(t))
            if (auto s = t.out.sync_data(); !s) error = ArchiveError::io(about(s.error(), t.path));
        if (!error && !flush_files_ && t.produced > t.kicked) t.out.start_writeback(t.kicked, t.produced - t.kicked);
        if (auto c = t.out.close_checked(); !c && !error) error = ArchiveError::io(about(c.error(), t.path));
        complete(t, std::move(error));
    }

    // Ends a task that was added but cannot be run (its file could not be
    // emptied): every added task must complete, or finish_all waits for ever.
    void fail_unrun(FileTask& t, ArchiveError error) {
        t.out.close();
        complete(t, std::move(error));
    }

private:
    void complete(FileTask& t, std::optional<ArchiveError> error) {
        std::lock_guard lock(mu_);
        if (error) note_error(t.record, std::move(*error), false);
        for (auto& p : t.pieces) in_flight_ -= p.size();
        t.pieces.clear();
        t.finished = true;
        ++done_count_;
        // Records join the finished prefix in order; there the total is
        // exact, and a record that wrote more than the order leaves it is the
        // one the sequential order refuses (before any error of its own, as
        // the cap is checked before each write).
        while (done_prefix_ < base_ + tasks_.size() && tasks_[done_prefix_ - base_]->finished) {
            FileTask& d = *tasks_[done_prefix_ - base_];
            if (d.produced > limits_.max_total_output - std::min(prefix_total_, limits_.max_total_output))
                note_error(d.record,
                           ArchiveError::limit_exceeded(total_output_detail(limits_.max_total_output, d.path)), true);
            prefix_total_ += d.produced;
            ++done_prefix_;
        }
        cv_.notify_all();
    }

    bool abandoned_now(const FileTask& t) {
        std::lock_guard lock(mu_);
        return abandoned(t);
    }

    // Keeps the error of the lowest record (under the mutex); `replace_same`
    // lets a record's cap refusal replace its own later error.
    void note_error(std::uint32_t record, ArchiveError e, bool replace_same) {
        if (first_error_ && (record > first_error_record_ || (record == first_error_record_ && !replace_same))) return;
        first_error_ = std::move(e);
        first_error_record_ = record;
        failed_.store(record);
        wake_all();  // the later tasks give up
    }

    // Under the mutex: every wait rechecks whether its task is abandoned.
    void wake_all() {
        cv_.notify_all();
        for (const auto& t : tasks_) t->input.notify_all();
    }

    // The task gives up without an error of its own: an earlier record failed.
    bool abandoned(const FileTask& t) const { return shutdown_ || t.record > failed_.load(); }

    std::optional<ArchiveError> inflate_task(FileTask& t, unsigned worker) {
        auto& slot = inflaters_[worker];
        if (!slot) {
            auto inf = compress::Inflater::create();
            if (!inf) return ArchiveError::io(inf.error().io_error());
            slot.emplace(std::move(*inf));
        } else if (auto r = slot->reset(); !r) {
            return ArchiveError::io(r.error().io_error());
        }
        compress::Inflater& inflater = *slot;
        std::vector<std::uint8_t> out(compress::DECOMPRESS_STEP);
        bool exact = false;  // counting against the exact allowance of the record order
        std::optional<ArchiveError> stop;

        auto map_error = [&](const compress::DecompressError& e) {
            if (e.kind() == compress::DecompressError::Kind::Io) return ArchiveError::io(e.io_error());
            return ArchiveError::corrupt();
        };
        // Writes one step of output within the total allowance. Most steps fit
        // in what all files together wrote so far; a step that does not waits
        // until every earlier record is done and is checked against the exact
        // remainder, as the sequential order would.
        auto emit = [&](std::size_t n) -> std::optional<ArchiveError> {
            if (!exact) {
                if (written_.fetch_add(n) + n <= limits_.max_total_output) {
                    if (auto w = t.out.write_all(std::span(out.data(), n)); !w)
                        return ArchiveError::io(about(w.error(), t.path));
                    t.produced += n;
                    return std::nullopt;
                }
                written_.fetch_sub(n);
                exact = true;
            }
            std::uint64_t before = 0;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return abandoned(t) || done_prefix_ == t.seq; });
                if (abandoned(t)) return ArchiveError::corrupt();  // dropped by the caller
                before = prefix_total_;
            }
            const std::uint64_t total = before + t.produced;
            if (n > limits_.max_total_output - std::min(total, limits_.max_total_output))
                return ArchiveError::limit_exceeded(total_output_detail(limits_.max_total_output, t.path));
            if (auto w = t.out.write_all(std::span(out.data(), n)); !w)
                return ArchiveError::io(about(w.error(), t.path));
            t.produced += n;
            written_.fetch_add(n);
            return std::nullopt;
        };

        for (;;) {
            // A large file starts going to the device while it is written.
            if (!flush_files_ && t.produced - t.kicked >= WRITE_BACK_STEP) {
                t.out.start_writeback(t.kicked, t.produced - t.kicked);
                t.kicked = t.produced;
            }
            std::vector<std::uint8_t> piece;
            {
                std::unique_lock lock(mu_);
                t.input.wait(lock, [&] { return abandoned(t) || !t.pieces.empty() || t.input_done; });
                if (abandoned(t)) return std::nullopt;
                if (t.pieces.empty()) {
                    if (t.input_failed) return std::nullopt;  // the caller reports the cut
                    break;
                }
                piece = std::move(t.pieces.front());
                t.pieces.pop_front();
                in_flight_ -= piece.size();
                cv_.notify_all();
            }
            if (inflater.finished()) continue;  // bytes after the stream's end: not decoded
            std::span<const std::uint8_t> pending = piece;
            for (;;) {
                auto st = inflater.run(pending, out);
                if (!st) return map_error(st.error());
                pending = pending.subspan(st->consumed);
                if (st->produced > 0)
                    if (auto e = emit(st->produced)) return abandoned(t) ? std::nullopt : e;
                if (st->stream_end) break;
                if (pending.empty() && st->produced < out.size()) break;
            }
        }
        // An empty payload, or one whose stream stops before its final block:
        // output still pending inside the decoder is drained first.
        if (!inflater.finished()) {
            for (;;) {
                auto st = inflater.run({}, out);
                if (!st) return map_error(st.error());
                if (st->produced > 0)
                    if (auto e = emit(st->produced)) return abandoned(t) ? std::nullopt : e;
                if (st->stream_end || st->produced == 0) break;
            }
            if (!inflater.finished()) return ArchiveError::corrupt();
        }
        return std::nullopt;
    }

    const ExtractLimits limits_;
    const bool flush_files_;
    std::vector<std::optional<compress::Inflater>> inflaters_;  // one per worker
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<FileTask>> tasks_;    // tasks not yet retired, in dispatch order
    std::uint64_t base_ = 0;                         // seq of tasks_.front()
    std::uint64_t done_count_ = 0;                   // finished tasks
    std::uint64_t done_prefix_ = 0;                  // tasks before this seq are finished
    std::uint64_t prefix_total_ = 0;                 // bytes they wrote
    std::uint64_t in_flight_ = 0;                    // payload bytes handed over, not yet taken
    std::atomic<std::uint64_t> written_{0};          // bytes written by all tasks
    std::atomic<std::uint32_t> failed_{UINT32_MAX};  // lowest record index that failed
    std::optional<ArchiveError> first_error_;
    std::uint32_t first_error_record_ = 0;
    std::atomic<bool> shutdown_{false};
};

}  // namespace

std::expected<std::string, ArchiveError> validate_relative_path(std::string_view path) {
    if (!archive_path_rules::is_safe_relative_path(path, archive_path_rules::NATIVE))
        return std::unexpected(ArchiveError::unsafe_path(printable(path)));
    return std::string(path);
}

namespace {

std::expected<std::vector<ArchiveWarning>, ArchiveError> extract_unguarded(io::ByteSource& source, const fs::path& root,
                                                                           const ExtractLimits& limits,
                                                                           const ExtractOptions& options) {
    BlockReader reader(source);
    auto count = read_be<std::uint32_t>(reader);
    if (!count) return std::unexpected(count.error());
    if (*count > limits.max_entries)
        return std::unexpected(ArchiveError::limit_exceeded(entry_count_detail(*count, limits.max_entries)));
    if (auto r = fs_util::create_private_directories(root); !r) return std::unexpected(ArchiveError::io(r.error()));

    const unsigned workers = detail::worker_count();
    Extraction ex(limits, workers, options.flush_files);
    detail::WorkerPool pool(workers);
    // Before the pool joins its threads, every wait of theirs is released.
    struct Release {
        Extraction& ex;
        ~Release() { ex.shutdown(); }
    } release{ex};

    // The first error met while parsing; an earlier record's error from a
    // worker takes precedence (finish_all).
    std::optional<ArchiveError> parse_error;
    // One-piece tasks go to the workers in batches: one hand-over and one
    // wake-up for many small files. A batch runs its tasks in record order.
    std::vector<FileTask*> batch;
    std::uint64_t batch_bytes = 0;
    auto flush_batch = [&] {
        if (batch.empty()) return;
        pool.submit([&ex, tasks = std::move(batch)](unsigned w) {
            for (FileTask* t : tasks) ex.run(*t, w);
        });
        batch.clear();
        batch_bytes = 0;
    };
    detail::EntryIdentities identities(root);
    // A failure to make an entry is reported as the collision behind it, if any.
    auto make_failed = [&](std::string_view made, io::IoError e) {
        auto collision = identities.explain_failure(made);
        return std::unexpected(collision ? std::move(*collision) : ArchiveError::io(std::move(e)));
    };
    auto parse = [&]() -> std::expected<void, ArchiveError> {
        std::string path;
        fs::path made_parent;  // the last parent folder known to exist
        for (std::uint32_t i = 0; i < *count; ++i) {
            if (ex.stopped()) return {};
            ex.retire();
            auto len = read_be<std::uint16_t>(reader);
            if (!len) return std::unexpected(len.error());
            path.assign(*len, '\0');
            if (auto r = read_exact(reader, std::span(reinterpret_cast<std::uint8_t*>(path.data()), path.size())); !r)
                return std::unexpected(r.error());
            if (!fs_util::is_valid_utf8(path)) return std::unexpected(ArchiveError::corrupt());
            auto rel = validate_relative_path(path);
            if (!rel) return std::unexpected(rel.error());

            std::array<std::uint8_t, 1> is_dir{};
            if (auto r = read_exact(reader, is_dir); !r) return std::unexpected(r.error());
            if (is_dir[0] > 1) return std::unexpected(ArchiveError::corrupt());
            if (auto mode = read_be<std::uint32_t>(reader); !mode) return std::unexpected(mode.error());
            auto payload_len = read_be<std::uint64_t>(reader);
            if (!payload_len) return std::unexpected(payload_len.error());
            if (*payload_len > limits.max_entry_payload)
                return std::unexpected(
                    ArchiveError::limit_exceeded(entry_payload_detail(path, *payload_len, limits.max_entry_payload)));

            const fs::path target = root / fs_util::path_from_utf8(*rel);
            if (is_dir[0] == 1) {
                // A folder carries no payload; one that claims one is out of step.
                if (*payload_len != 0) return std::unexpected(ArchiveError::corrupt());
                if (auto r = fs_util::create_private_directories(target); !r) return make_failed(path, r.error());
                if (auto r = identities.claim_parents(path); !r) return r;
                if (auto r = identities.claim_existing(path); !r) return r;
                continue;
            }

            // Folders are never replaced by files here, so one made once stays.
            fs::path parent = target.parent_path();
            if (parent != made_parent) {
                if (auto r = fs_util::create_private_directories(parent); !r) return make_failed(path, r.error());
                if (auto r = identities.claim_parents(path); !r) return r;
                made_parent = std::move(parent);
            }
            auto out = io::File::open_for_write_no_follow(target);
            if (!out) return make_failed(path, out.error());
            auto st = fs_util::status_of(*out);
            if (!st) return std::unexpected(ArchiveError::io(st.error()));
            // Before waiting on an earlier writer of the same file: only the
            // same path may write it again.
            if (auto r = identities.claim(path, st->id); !r) return r;
            // Waits for an earlier record writing the same file (a repeated path).
            // A file found empty and written by no task still running needs no
            // emptying: most are new, and the call would cost one more syscall
            // (on ext4 also a write-back at close).
            bool rewritten = false;
            FileTask* task = ex.add_task(i, path, std::move(*out), st->id, rewritten, flush_batch);
            if (st->size != 0 || rewritten) {
                if (auto r = task->out.truncate(0); !r) {
                    const auto error = ArchiveError::io(about(r.error(), path));
                    ex.fail_unrun(*task, error);
                    return std::unexpected(error);
                }
            }
            // A payload of one piece is handed over whole before its worker
            // starts, which then never waits for input.
            const bool one_piece = *payload_len <= PIECE_SIZE;
            auto start = [&] {
                if (!one_piece) {
                    flush_batch();  // in record order
                    pool.submit([&ex, task](unsigned w) { ex.run(*task, w); });
                    return;
                }
                batch.push_back(task);
                batch_bytes += *payload_len;
                if (batch.size() >= BATCH_TASKS || batch_bytes >= PIECE_SIZE) flush_batch();
            };
            if (!one_piece) start();

            std::uint64_t remaining = *payload_len;
            while (remaining > 0) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, PIECE_SIZE));
                std::vector<std::uint8_t> piece(want);
                // In the steps a sequential reader takes, so the bytes before
                // a cut are inflated first, as they would be there.
                std::size_t got = 0;
                std::optional<ArchiveError> cut;
                while (got < want) {
                    const std::size_t step = std::min(want - got, IO_STEP);
                    if (auto r = read_exact(reader, std::span(piece).subspan(got, step)); !r) {
                        cut = r.error();
                        break;
                    }
                    got += step;
                }
                piece.resize(got);
                remaining -= got;
                const bool fed = got == 0 || ex.feed(*task, std::move(piece));
                if (cut) {
                    ex.end_input(*task, true);
                    if (one_piece) start();
                    return std::unexpected(*cut);
                }
                if (!fed) break;
            }
            ex.end_input(*task, remaining > 0);
            if (one_piece) start();
        }
        return {};
    };
    if (auto r = parse(); !r) parse_error = r.error();
    flush_batch();
    if (auto e = ex.finish_all()) return std::unexpected(*e);
    if (parse_error) return std::unexpected(*parse_error);
    return std::vector<ArchiveWarning>{};
}

}  // namespace

std::expected<std::vector<ArchiveWarning>, ArchiveError> extract_archive_with_limits(io::ByteSource& reader,
                                                                                     const fs::path& root,
                                                                                     const ExtractLimits& limits,
                                                                                     const ExtractOptions& options) {
    return out_of_memory::guard([&] { return extract_unguarded(reader, root, limits, options); },
                                [](io::IoError e) -> std::expected<std::vector<ArchiveWarning>, ArchiveError> {
                                    return std::unexpected(ArchiveError::io(std::move(e)));
                                });
}

}  // namespace archive
