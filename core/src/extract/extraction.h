// Internal to the extractor: the workers' side of an extraction. The caller's
// thread parses records and creates entries in stream order; the workers
// inflate and write file contents, and, for a durable extraction, flusher
// threads flush what was written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "crypto/bulk_memory.h"
#include "compress/compress.h"
#include "folder.h"
#include "extract/handle_budget.h"
#include "io_file.h"
#include "base/engine_threads.h"

namespace archive::detail {

// A piece of a long payload that starts where a block may start, inflated
// speculatively on any worker with no history. Its task's worker takes the
// output only where the stream, inflated in order, stands between two blocks
// at the piece's start; a reference back before the piece fails the
// inflation.
// The worker that inflated it waits to write it itself, from its own cache,
// when the task's worker gets there.
//
// The caller's thread makes it Queued and hands it both to its task (feed)
// and to the pool, where a helper, any worker, inflates it (speculate).
// Two threads move it on: the helper, and the task's worker, which meets it
// among its task's pieces (take_speculation) and lets it go once done with
// it, or when the task ends before it gets there (release).
//   Queued -> Taken      the helper starts inflating it; or the task's worker
//                        reached it first and inflates it itself, then sets
//                        Released (a task never waits for work queued behind
//                        it).
//   Queued -> Dropped    the task's worker is done with it before anyone took
//                        it (the stream was not between two blocks there, or
//                        had ended, or the task stopped): the helper leaves it.
//   Taken -> Inflated    the helper is done, `whole` and `stream_end` set.
//                        Not whole: its output is given back, and the task's
//                        worker inflates the piece in order. Whole: the helper
//                        waits for its turn, keeping the output in its cache.
//   Inflated -> Turn     the task's worker takes the output: it sets `write`,
//                        its own writer into the task's file, and waits.
//   Turn -> Written      the helper wrote the output through `write` (`wrote`
//                        false: the task stops; `fault`: memory ran out); the
//                        task's worker goes on after the piece.
//   Taken or Inflated -> Released   the task's worker will not take the
//                        output: the helper gives it back and ends there.
struct Speculation {
    enum State : int {
        Queued,
        Taken,     // being inflated
        Inflated,  // done; if whole, its worker waits for its turn
        Turn,      // its worker writes it through `write`
        Written,
        Released,  // no turn will come; its worker gives up
        Dropped,   // given up before it was taken
    };
    bulk_memory::WipedBytes in;
    bulk_memory::Buffer out;  // file content: wiped when released
    std::size_t out_len = 0;
    // Inflated with no error and within its output capacity, up to the stream's end or
    // to the last input byte between two blocks.
    bool whole = false;
    bool stream_end = false;
    // Set with Turn: writes the output; false stops the task.
    const std::function<bool(std::span<const std::uint8_t>)>* write = nullptr;
    bool wrote = false;
    std::optional<io::IoError> fault;  // writing ran out of memory

    // Moves to `to` if the state is one of `from`; false otherwise.
    bool move(std::initializer_list<State> from, State to);
    void set(State to);
    // Waits while the state is `s`, then gives the new one.
    State wait_past(State s);

private:
    // Not std::atomic::wait: libstdc++ 12 without futexes (mingw-w64)
    // signals its condition variable without the waiter's mutex, and a
    // worker can sleep through the move it waits for.
    std::mutex mu_;
    std::condition_variable changed_;
    State state_ = Queued;
};

// Compressed bytes of one payload, handed to its worker in stream order.
struct Piece {
    bulk_memory::WipedBytes bytes;
    std::shared_ptr<Speculation> speculation;  // instead of `bytes`, for a piece inflated speculatively

    std::size_t charge = 0;  // held against the read-ahead budget until inflated (set by feed)

    std::span<const std::uint8_t> data() const {
        return speculation ? std::span<const std::uint8_t>(speculation->in) : bytes;
    }
};

// One file record whose payload is inflated and written by a worker.
struct FileTask {
    std::uint64_t seq = 0;     // dispatch order
    std::uint32_t record = 0;  // record index in the stream
    std::string path;          // archive path, for the error texts
    io::File out;
    std::uint64_t key = 0;  // the same for every record of one path
    // Under the extraction's mutex:
    std::deque<Piece> pieces;
    bool cut = false;  // its pieces may be inflated speculatively (set before it runs)
    // Its worker waits here for pieces: one wait per task, so handing over a
    // piece wakes that worker alone.
    std::condition_variable input;
    bool input_done = false;    // every payload byte was handed over
    bool input_failed = false;  // the stream ended or failed inside the payload
    bool finished = false;
    std::uint64_t produced = 0;  // bytes written, final once finished
    std::uint64_t kicked = 0;    // bytes whose write-back was started (worker only)
};

// State shared by the caller's thread and the workers. The result is that of
// the sequential order: the first error by record index, with the total
// output counted in record order.
class Extraction {
public:
    Extraction(const ExtractLimits& limits, unsigned workers, bool durable);
    ~Extraction();

    // Caller's thread, before any task: up to `at_most` more of the threads
    // that flush written files (durable extraction), as many as the cores
    // and the limits allow, at least one (std::system_error when not one
    // can start). They flush the oldest ones while too many are open, and
    // all of them at the end.
    void start_flushers(unsigned at_most);

    // Everything a worker or flusher may wait on is released.
    void shutdown();

    bool stopped() const { return failed_.load() != UINT32_MAX; }

    // Caller's thread: a new task for `record`, writing into `out`. Waits
    // while too many files are open, and, for a `repeat` of an earlier
    // record's path, while a task still writes that file. `before_wait` runs
    // (without the lock) when it must wait: the tasks held back for a batch
    // go first.
    FileTask* add_task(std::uint32_t record, std::string path, io::File out, std::uint64_t key, bool repeat,
                       const std::function<void()>& before_wait);

    // Caller's thread: hands one piece of payload to `t`, waiting while too
    // much is held (`before_wait` first, as for add_task). False when the
    // extraction stops.
    bool feed(FileTask& t, Piece piece, const std::function<void()>& before_wait);

    void end_input(FileTask& t, bool failed);

    // Caller's thread: waits until every task has finished and, for a
    // durable extraction, every file written is flushed, then gives the
    // first error among them by record index.
    std::optional<ArchiveError> finish_all();

    // Caller's thread, once finish_all has returned: the files closed before
    // their flush, as more were written than may stay open.
    std::vector<std::pair<std::uint32_t, std::string>> take_closed_early();

    // Caller's thread, once finish_all has returned: `file` (of `record`,
    // at `path`) is flushed by a flusher. Waits while too many files are
    // open; false once the extraction has failed.
    bool flush_file(io::File file, std::uint32_t record, std::string path);

    // Caller's thread: waits until every file handed over is flushed.
    std::optional<ArchiveError> files_flushed();

    // Caller's thread, once every file is flushed: `folder` is flushed by a
    // flusher. Waits while many are; false once the extraction has failed.
    bool flush_folder(fs_util::Folder folder, std::string path);

    // Caller's thread: waits until every folder handed over is flushed.
    std::optional<ArchiveError> folders_flushed();

    // Caller's thread, between records: drops finished tasks from the front.
    // Only here, as the caller may still hand input to the latest task.
    void retire();

    // Worker: inflates and writes the task's payload, then closes it or, for
    // a durable extraction, starts its write-back and keeps it open until its
    // flush (a close can be the first to report that the data never reached
    // the volume).
    void run(FileTask& t, unsigned worker);

    // Any worker: inflates a piece speculatively, unless its task's worker
    // took it (or gave it up) first.
    void speculate(Speculation& a, unsigned worker);

    // Ends a task that was added but cannot be run (its file could not be
    // emptied): every added task must complete, or finish_all waits for ever.
    void fail_unrun(FileTask& t, ArchiveError error);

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

    struct Held;
    enum class Input { Piece, End, Stop };

    // Under `lock`: waits until `ready`, counted as a wait of the caller for
    // handles, which the flushers wake as they free some.
    template <class Ready>
    void wait_for_handles(std::unique_lock<std::mutex>& lock, Ready ready);
    // Under `lock`: waits until nothing of `due` is left and no flush runs,
    // or an error came first; gives the first error.
    template <class Queue>
    std::optional<ArchiveError> drained(std::unique_lock<std::mutex>& lock, const Queue& due);

    void close_early(Written& w);
    void flush(Written& w);
    bool flush_now() const;
    void flusher();

    void complete(FileTask& t, std::optional<ArchiveError> error);
    void note_error(std::uint32_t record, ArchiveError e, bool replace_same);
    void wake_all();
    // The task gives up without an error of its own: an earlier record failed.
    bool abandoned(const FileTask& t) const { return shutdown_ || t.record > failed_.load(); }

    std::expected<compress::Inflater*, ArchiveError> inflater_for(unsigned worker);
    void speculate_now(Speculation& a, unsigned worker);
    // The task's worker: `a` is inflated (by this thread if no other has
    // started on it) and, if whole, written; false when it is not whole.
    // `stop` is set when writing failed or the task is abandoned.
    bool take_speculation(Speculation& a, unsigned worker,
                          const std::function<bool(std::span<const std::uint8_t>)>& write, bool& stop);
    static void release(Speculation& a);
    // Outputs of pieces inflated speculatively, used again rather than
    // faulted in anew; at most what the read-ahead budget lets be in flight.
    bulk_memory::Buffer take_output();
    void give_output(bulk_memory::Buffer output);
    std::optional<ArchiveError> emit(FileTask& t, std::span<const std::uint8_t> out, bool& exact);
    Input next_piece(FileTask& t, Held& held, Piece& piece);
    std::optional<ArchiveError> inflate_task(FileTask& t, unsigned worker);

    const ExtractLimits limits_;
    const bool durable_;
    const HandleBudget handles_;
    // Output capacity of a piece inflated speculatively: a piece that would
    // inflate to more is inflated in order instead.
    const std::size_t speculation_capacity_;
    std::vector<std::optional<compress::Inflater>> inflaters_;  // one per worker
    // One per worker, for pieces inflated speculatively.
    std::vector<std::optional<compress::Inflater>> speculation_inflaters_;
    std::mutex outputs_mu_;
    std::vector<bulk_memory::Buffer> outputs_;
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
    unsigned handle_waits_ = 0;                                        // the caller waits for files to be closed
    std::deque<Due> folders_due_;                                      // folders handed over to be flushed
    std::size_t in_flush_ = 0;                                         // files and folders being flushed
    bool all_written_ = false;                                         // every task finished: all is due
    std::condition_variable flush_cv_;                                 // flushers wait here
    std::vector<threads::Thread> flushers_;
    std::atomic<std::uint64_t> written_{0};          // bytes written by all tasks
    std::atomic<std::uint32_t> failed_{UINT32_MAX};  // lowest record index that failed
    std::optional<ArchiveError> first_error_;
    std::uint32_t first_error_record_ = 0;
    std::atomic<bool> shutdown_{false};
};

}  // namespace archive::detail
