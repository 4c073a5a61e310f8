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
#include "archive_parallel.h"
#include "bulk_memory.h"
#include "compress.h"
#include "extract_tree.h"
#include "handle_limit.h"
#include "out_of_memory.h"
#include "record_layout.h"
#include "threads.h"

namespace archive {

namespace fs = std::filesystem;
using detail::printable;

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
class BufferedSource final : public io::ByteSource {
public:
    explicit BufferedSource(io::ByteSource& inner) : inner_(inner), block_(BLOCK) {}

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
std::expected<T, ArchiveError> read_uint(io::ByteSource& reader) {
    std::array<std::uint8_t, sizeof(T)> b{};
    if (auto r = read_exact(reader, b); !r) return std::unexpected(r.error());
    return byte_layout::decode_uint<T>(b);
}

// Compressed bytes handed to a worker at a time, and the most of them held
// from the moment they are read until a worker has inflated them: bounds
// memory whatever the payload sizes and however slowly the volume writes.
constexpr std::size_t PIECE_SIZE = std::size_t{1} << 20;
constexpr std::uint64_t READ_AHEAD_BUDGET = std::uint64_t{64} << 20;
// Written bytes of one file after which their write-back is started, so the
// flush before placement finds most of the data on its way.
constexpr std::uint64_t WRITE_BACK_STEP = std::uint64_t{8} << 20;
// Small files handed to one worker at a time.
constexpr std::size_t BATCH_TASKS = 16;

// Files open at most, written or being written: each written file stays
// open until its flush.
constexpr std::size_t MAX_KEPT = 32768;
// Threads that flush the written files: a flush mostly waits for the device,
// which serves many at once (and a journal commits many files in one go).
constexpr unsigned FLUSHERS = 32;

// Room for the files kept open until their flush (their handle is what sees
// a write-back error for sure): during a durable extraction the soft handle
// limit is raised toward the hard one (as far as MAX_KEPT needs; the event
// loops here poll, so high descriptors do not matter), and put back after.
class HandleRoom {
public:
    explicit HandleRoom(bool raise) : raised_(raise), limit_(handle_limit::enter(raise, MAX_KEPT * 2 + 1024, 1024)) {}
    ~HandleRoom() { handle_limit::leave(raised_); }
    HandleRoom(const HandleRoom&) = delete;
    HandleRoom& operator=(const HandleRoom&) = delete;

    // Half the limit is ours: files being written (at most tasks()), and
    // those written and kept open until their flush (files() in all).
    std::size_t tasks() const { return std::clamp<std::size_t>(limit_ / 8, 8, 256); }
    std::size_t files() const {
        return std::clamp<std::size_t>(limit_ / 2 - std::min<std::size_t>(limit_ / 2, 64), 2 * tasks(), MAX_KEPT);
    }

private:
    const bool raised_;
    const std::size_t limit_;
};

// One file record whose payload is inflated and written by a worker.
struct FileTask {
    std::uint64_t seq = 0;     // dispatch order
    std::uint32_t record = 0;  // record index in the stream
    std::string path;          // archive path, for the error texts
    io::File out;
    std::uint64_t key = 0;  // the same for every record of one path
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
    Extraction(const ExtractLimits& limits, unsigned workers, bool durable)
        : limits_(limits), durable_(durable), room_(durable), inflaters_(workers) {}

    ~Extraction() {
        shutdown();
        for (auto& t : flushers_) t.join();
    }

    // Caller's thread, before any task: the threads that flush written
    // files (durable extraction). They flush the oldest ones while too many
    // are open, and all of them at the end.
    void start_flushers() {
        if (!durable_) return;
        flushers_.reserve(FLUSHERS);
        for (unsigned k = 0; k < FLUSHERS; ++k) flushers_.push_back(threads::start([this] { flusher(); }));
    }

    // Everything a worker or flusher may wait on is released.
    void shutdown() {
        std::lock_guard lock(mu_);
        shutdown_ = true;
        wake_all();
    }

    bool stopped() const { return failed_.load() != UINT32_MAX; }

    // Caller's thread: a new task for `record`, writing into `out`. Waits
    // while too many files are open, and, for a `repeat` of an earlier
    // record's path, while a task still writes that file. `before_wait` runs
    // (without the lock) when it must wait: the tasks held back for a batch
    // go first.
    template <class F>
    FileTask* add_task(std::uint32_t record, std::string path, io::File out, std::uint64_t key, bool repeat,
                       F&& before_wait) {
        std::unique_lock lock(mu_);
        auto ready = [&] {
            const std::size_t writing = base_ + tasks_.size() - done_count_;
            if (writing >= room_.tasks() || writing + unflushed_.size() + in_flush_ >= room_.files()) return false;
            if (repeat)
                for (const auto& t : tasks_)
                    if (t->key == key && !t->finished) return false;
            return true;
        };
        if (!ready()) {
            lock.unlock();
            before_wait();
            lock.lock();
            ++room_waits_;
            cv_.wait(lock, ready);
            --room_waits_;
        }
        auto t = std::make_unique<FileTask>();
        t->seq = base_ + tasks_.size();
        t->record = record;
        t->path = std::move(path);
        t->out = std::move(out);
        t->key = key;
        tasks_.push_back(std::move(t));
        return tasks_.back().get();
    }

    // Caller's thread: hands one piece of payload to `t`, waiting while too
    // much is held (`before_wait` first, as for add_task). False when the
    // extraction stops.
    template <class F>
    bool feed(FileTask& t, std::vector<std::uint8_t> piece, F&& before_wait) {
        std::unique_lock lock(mu_);
        auto room = [&] { return stopped() || in_flight_ == 0 || in_flight_ + piece.size() <= READ_AHEAD_BUDGET; };
        if (!room()) {
            lock.unlock();
            before_wait();
            lock.lock();
            cv_.wait(lock, room);
        }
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

    // Caller's thread: waits until every task has finished and, for a
    // durable extraction, every file written is flushed, then gives the
    // first error among them by record index.
    std::optional<ArchiveError> finish_all() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_prefix_ == base_ + tasks_.size(); });
        if (!durable_) return first_error_;
        all_written_ = true;
        flush_cv_.notify_all();
        cv_.wait(lock, [&] { return first_error_ || (unflushed_.empty() && in_flush_ == 0); });
        return first_error_;
    }

    // Caller's thread, once finish_all has returned: the files closed before
    // their flush, as more were written than may stay open.
    std::vector<std::pair<std::uint32_t, std::string>> take_closed_early() {
        std::lock_guard lock(mu_);
        return std::move(closed_early_);
    }

    // Caller's thread, once finish_all has returned: `file` (of `record`,
    // at `path`) is flushed by a flusher. Waits while too many files are
    // open; false once the extraction has failed.
    bool flush_file(io::File file, std::uint32_t record, std::string path) {
        std::unique_lock lock(mu_);
        ++room_waits_;
        cv_.wait(lock, [&] { return stopped() || unflushed_.size() + in_flush_ < room_.files(); });
        --room_waits_;
        if (stopped()) return false;
        unflushed_.push_back({std::move(file), record, std::move(path)});
        flush_cv_.notify_one();
        return true;
    }

    // Caller's thread: waits until every file handed over is flushed.
    std::optional<ArchiveError> files_flushed() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return first_error_ || (unflushed_.empty() && in_flush_ == 0); });
        return first_error_;
    }

    // Caller's thread, once every file is flushed: `folder` is flushed by a
    // flusher. Waits while many are; false once the extraction has failed.
    bool flush_folder(fs_util::Folder folder, std::string path) {
        std::unique_lock lock(mu_);
        ++room_waits_;
        cv_.wait(lock, [&] {
            return stopped() || folders_due_.size() + in_flush_ < std::min<std::size_t>(2 * FLUSHERS, room_.files());
        });
        --room_waits_;
        if (stopped()) return false;
        folders_due_.push_back({std::move(folder), std::move(path)});
        flush_cv_.notify_one();
        return true;
    }

    // Caller's thread: waits until every folder handed over is flushed.
    std::optional<ArchiveError> folders_flushed() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return first_error_ || (folders_due_.empty() && in_flush_ == 0); });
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

    // Worker: inflates and writes the task's payload, then closes it or, for
    // a durable extraction, starts its write-back and keeps it open until its
    // flush (a close can be the first to report that the data never reached
    // the volume).
    void run(FileTask& t, unsigned worker) {
        // An exception would end the process from this thread, and the task
        // must be marked finished whatever happens.
        auto error = out_of_memory::guard(
            [&] { return inflate_task(t, worker); },
            [](io::IoError e) -> std::optional<ArchiveError> { return ArchiveError::io(std::move(e)); });
        if (!error && durable_) {
            if (t.produced > t.kicked) t.out.start_writeback(t.kicked, t.produced - t.kicked);
            {
                std::lock_guard lock(mu_);
                if (!abandoned(t)) {
                    unflushed_.push_back({std::move(t.out), t.record, t.path});
                    // Near the limit, the oldest half is written out and
                    // closed in one burst, to be opened again and flushed
                    // once all are written.
                    if (!draining_ && unflushed_.size() + room_.tasks() >= room_.files()) {
                        draining_ = true;
                        flush_cv_.notify_all();
                    }
                }
            }
            complete(t, std::nullopt);
            return;
        }
        if (auto c = t.out.close_checked(); !c && !error) error = ArchiveError::io_at(t.path, c.error());
        complete(t, std::move(error));
    }

    // Ends a task that was added but cannot be run (its file could not be
    // emptied): every added task must complete, or finish_all waits for ever.
    void fail_unrun(FileTask& t, ArchiveError error) {
        t.out.close();
        complete(t, std::move(error));
    }

private:
    // A folder to flush, with its archive path (empty for the root).
    struct Due {
        fs_util::Folder folder;
        std::string path;
    };

    // A file written and not yet flushed.
    struct Written {
        io::File file;
        std::uint32_t record = 0;
        std::string path;
    };

    // While files are still being written: the file's data goes to the
    // device and its handle sees whether that failed, then it is closed; it
    // is opened again for its flush once all are written (a flush now would
    // commit the journal under the writers' feet, file after file).
    void close_early(Written& w) {
        std::optional<ArchiveError> error;
        if (!stopped())
            if (auto r = w.file.write_back(); !r) error = ArchiveError::io_at(w.path, r.error());
        if (auto c = w.file.close_checked(); !c && !error) error = ArchiveError::io_at(w.path, c.error());
        std::lock_guard lock(mu_);
        if (error)
            note_error(w.record, std::move(*error), false);
        else
            closed_early_.emplace_back(w.record, std::move(w.path));
    }

    // Flushes the file's data to the device and closes it; a failure is the
    // error of its record. After an error nothing more is flushed.
    void flush(Written& w) {
        std::optional<ArchiveError> error;
        if (!stopped())
            if (auto s = w.file.sync_data(); !s) error = ArchiveError::io_at(w.path, s.error());
        if (auto c = w.file.close_checked(); !c && !error) error = ArchiveError::io_at(w.path, c.error());
        if (error) {
            std::lock_guard lock(mu_);
            note_error(w.record, std::move(*error), false);
        }
    }

    // Under the mutex: a folder is handed over, or the oldest written file
    // is due for its flush, as too many are open or all are written.
    bool flush_now() const { return !folders_due_.empty() || (!unflushed_.empty() && (all_written_ || draining_)); }

    // A flusher thread: flushes written files, the oldest first, while they
    // are due, and the folders handed over; ends at shutdown. Many flushes at
    // once cost hardly more than one: the journal commits them together.
    void flusher() {
        std::unique_lock lock(mu_);
        for (;;) {
            flush_cv_.wait(lock, [&] { return shutdown_ || flush_now(); });
            if (shutdown_) return;
            ++in_flush_;
            if (!folders_due_.empty()) {
                Due d = std::move(folders_due_.front());
                folders_due_.pop_front();
                lock.unlock();
                auto r = stopped() ? std::expected<void, io::IoError>{} : d.folder.sync();
                lock.lock();
                // After every record: a folder's error comes after theirs.
                if (!r) note_error(UINT32_MAX - 1, ArchiveError::io_at(d.path, r.error()), false);
            } else {
                Written w = std::move(unflushed_.front());
                unflushed_.pop_front();
                if (unflushed_.size() <= room_.files() / 2) draining_ = false;
                const bool early = !all_written_;
                lock.unlock();
                early ? close_early(w) : flush(w);
                lock.lock();
            }
            --in_flush_;
            // The caller may wait for room, or for the last flush.
            if (room_waits_ || in_flush_ == 0) cv_.notify_all();
        }
    }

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
        flush_cv_.notify_all();
        for (const auto& t : tasks_) t->input.notify_all();
    }

    // The task gives up without an error of its own: an earlier record failed.
    bool abandoned(const FileTask& t) const { return shutdown_ || t.record > failed_.load(); }

    // The worker's inflater, made on its first task and reset for the next.
    std::expected<compress::Inflater*, ArchiveError> inflater_for(unsigned worker) {
        auto& slot = inflaters_[worker];
        if (!slot) {
            auto inf = compress::Inflater::create();
            if (!inf) return std::unexpected(ArchiveError::io(inf.error().io_error()));
            slot.emplace(std::move(*inf));
        } else if (auto r = slot->reset(); !r) {
            return std::unexpected(ArchiveError::io(r.error().io_error()));
        }
        return &*slot;
    }

    static ArchiveError inflate_error(const compress::DecompressError& e) {
        if (e.kind() == compress::DecompressError::Kind::Io) return ArchiveError::io(e.io_error());
        return ArchiveError::corrupt();
    }

    // Writes one step of output within the total allowance. Most steps fit in
    // what all files together wrote so far; a step that does not waits until
    // every earlier record is done and is checked against the exact
    // remainder, as the sequential order would (`exact` from then on).
    std::optional<ArchiveError> emit(FileTask& t, std::span<const std::uint8_t> out, bool& exact) {
        const std::size_t n = out.size();
        if (!exact) {
            if (written_.fetch_add(n) + n <= limits_.max_total_output) {
                if (auto w = t.out.write_all(out); !w) return ArchiveError::io_at(t.path, w.error());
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
        if (auto w = t.out.write_all(out); !w) return ArchiveError::io_at(t.path, w.error());
        t.produced += n;
        written_.fetch_add(n);
        return std::nullopt;
    }

    // The piece being inflated still counts against the budget.
    struct Held {
        Extraction& ex;
        std::size_t bytes = 0;
        // Under the mutex.
        void release() {
            if (bytes == 0) return;
            ex.in_flight_ -= bytes;
            bytes = 0;
            ex.cv_.notify_all();
        }
        ~Held() {
            if (bytes == 0) return;
            std::lock_guard lock(ex.mu_);
            release();
        }
    };

    enum class Input { Piece, End, Stop };

    // Waits for the task's next piece of payload (the one before is released
    // from the budget): Stop when the task is abandoned or its input was cut
    // (the caller reports the cut).
    Input next_piece(FileTask& t, Held& held, std::vector<std::uint8_t>& piece) {
        std::unique_lock lock(mu_);
        held.release();
        t.input.wait(lock, [&] { return abandoned(t) || !t.pieces.empty() || t.input_done; });
        if (abandoned(t)) return Input::Stop;
        if (t.pieces.empty()) return t.input_failed ? Input::Stop : Input::End;
        piece = std::move(t.pieces.front());
        t.pieces.pop_front();
        held.bytes = piece.size();
        return Input::Piece;
    }

    std::optional<ArchiveError> inflate_task(FileTask& t, unsigned worker) {
        auto made = inflater_for(worker);
        if (!made) return made.error();
        compress::Inflater& inflater = **made;
        std::vector<std::uint8_t> out(compress::DECOMPRESS_STEP);
        bool exact = false;  // counting against the exact allowance of the record order

        Held held{*this};
        for (;;) {
            // A large file starts going to the device while it is written.
            if (durable_ && t.produced - t.kicked >= WRITE_BACK_STEP) {
                t.out.start_writeback(t.kicked, t.produced - t.kicked);
                t.kicked = t.produced;
            }
            std::vector<std::uint8_t> piece;
            const Input in = next_piece(t, held, piece);
            if (in == Input::Stop) return std::nullopt;
            if (in == Input::End) break;
            if (inflater.finished()) continue;  // bytes after the stream's end: not decoded
            std::span<const std::uint8_t> pending = piece;
            for (;;) {
                auto st = inflater.run(pending, out);
                if (!st) return inflate_error(st.error());
                pending = pending.subspan(st->consumed);
                if (st->produced > 0)
                    if (auto e = emit(t, std::span(out).first(st->produced), exact))
                        return abandoned(t) ? std::nullopt : e;
                if (st->stream_end) break;
                if (pending.empty() && st->produced < out.size()) break;
            }
        }
        // An empty payload, or one whose stream stops before its final block:
        // output still pending inside the decoder is drained first.
        if (!inflater.finished()) {
            for (;;) {
                auto st = inflater.run({}, out);
                if (!st) return inflate_error(st.error());
                if (st->produced > 0)
                    if (auto e = emit(t, std::span(out).first(st->produced), exact))
                        return abandoned(t) ? std::nullopt : e;
                if (st->stream_end || st->produced == 0) break;
            }
            if (!inflater.finished()) return ArchiveError::corrupt();
        }
        return std::nullopt;
    }

    const ExtractLimits limits_;
    const bool durable_;
    const HandleRoom room_;
    std::vector<std::optional<compress::Inflater>> inflaters_;  // one per worker
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<FileTask>> tasks_;                      // tasks not yet retired, in dispatch order
    std::uint64_t base_ = 0;                                           // seq of tasks_.front()
    std::uint64_t done_count_ = 0;                                     // finished tasks
    std::uint64_t done_prefix_ = 0;                                    // tasks before this seq are finished
    std::uint64_t prefix_total_ = 0;                                   // bytes they wrote
    std::uint64_t in_flight_ = 0;                                      // payload bytes handed over, not yet inflated
    std::deque<Written> unflushed_;                                    // in the order they were written
    bool draining_ = false;                                            // closing the oldest half of the open files
    std::vector<std::pair<std::uint32_t, std::string>> closed_early_;  // record and path of each
    unsigned room_waits_ = 0;                                          // the caller waits for files to be closed
    std::deque<Due> folders_due_;                                      // folders handed over to be flushed
    std::size_t in_flush_ = 0;                                         // files and folders being flushed
    bool all_written_ = false;                                         // every task finished: all is due
    std::condition_variable flush_cv_;                                 // flushers wait here
    std::vector<std::thread> flushers_;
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
        ex_.start_flushers();
        detail::WorkerPool pool(workers_);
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
        if (!fs_util::is_valid_utf8(path)) return std::unexpected(ArchiveError::corrupt());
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
        const bool one_piece = payload_len <= PIECE_SIZE;
        if (!one_piece) start(*task, one_piece, payload_len);
        auto fed = feed_payload(*task, payload_len);
        if (one_piece) start(*task, one_piece, payload_len);
        return fed;
    }

    // Reads the payload and hands it to `task` piece by piece.
    std::expected<void, ArchiveError> feed_payload(FileTask& task, std::uint64_t payload_len) {
        std::uint64_t remaining = payload_len;
        while (remaining > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, PIECE_SIZE));
            std::vector<std::uint8_t> piece(want);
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
            const bool fed = got == 0 || ex_.feed(task, std::move(piece), [this] { flush_batch(); });
            if (cut) {
                ex_.end_input(task, true);
                return std::unexpected(*cut);
            }
            if (!fed) break;
        }
        ex_.end_input(task, remaining > 0);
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

std::expected<std::vector<ArchiveWarning>, ArchiveError> extract_records(BufferedSource& reader, std::uint32_t count,
                                                                         const fs_util::Folder& root,
                                                                         const ExtractLimits& limits,
                                                                         const ExtractOptions& options) {
    return RecordParser(reader, root, limits, options).run(count);
}

std::expected<std::uint32_t, ArchiveError> read_count(BufferedSource& reader, const ExtractLimits& limits) {
    auto count = read_uint<record_layout::Count>(reader);
    if (!count) return std::unexpected(count.error());
    if (*count > limits.max_entries)
        return std::unexpected(ArchiveError::limit_exceeded(entry_count_detail(*count, limits.max_entries)));
    return *count;
}

template <class Body>
std::expected<std::vector<ArchiveWarning>, ArchiveError> guarded(Body&& body) {
    return out_of_memory::guard(std::forward<Body>(body),
                                [](io::IoError e) -> std::expected<std::vector<ArchiveWarning>, ArchiveError> {
                                    return std::unexpected(ArchiveError::io(std::move(e)));
                                });
}

}  // namespace

std::expected<std::vector<ArchiveWarning>, ArchiveError> extract_archive_with_limits(io::ByteSource& source,
                                                                                     const fs::path& root,
                                                                                     const ExtractLimits& limits,
                                                                                     const ExtractOptions& options) {
    return guarded([&]() -> std::expected<std::vector<ArchiveWarning>, ArchiveError> {
        BufferedSource reader(source);
        auto count = read_count(reader, limits);
        if (!count) return std::unexpected(count.error());
        if (auto r = fs_util::create_private_directories(root); !r) return std::unexpected(ArchiveError::io(r.error()));
        auto folder = fs_util::Folder::open(root);
        if (!folder) return std::unexpected(ArchiveError::io(folder.error()));
        return extract_records(reader, *count, *folder, limits, options);
    });
}

std::expected<std::vector<ArchiveWarning>, ArchiveError> extract_archive_into(io::ByteSource& source,
                                                                              const fs_util::Folder& root,
                                                                              const ExtractLimits& limits,
                                                                              const ExtractOptions& options) {
    return guarded([&]() -> std::expected<std::vector<ArchiveWarning>, ArchiveError> {
        BufferedSource reader(source);
        auto count = read_count(reader, limits);
        if (!count) return std::unexpected(count.error());
        return extract_records(reader, *count, root, limits, options);
    });
}

}  // namespace archive
