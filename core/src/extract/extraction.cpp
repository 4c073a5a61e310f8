#include "extract/extraction.h"

#include <algorithm>
#include <new>

#include "extract/extract_seams.h"
#include "base/out_of_memory.h"
#include "base/engine_threads.h"

namespace archive::detail {

namespace {

// The most compressed bytes held from the moment they are read until a
// worker has inflated them: bounds memory whatever the payload sizes and
// however slowly the volume writes.
constexpr std::uint64_t READ_AHEAD_BUDGET = std::uint64_t{64} << 20;
// Written bytes of one file after which their write-back is started, so the
// flush before placement finds most of the data on its way.
constexpr std::uint64_t WRITE_BACK_STEP = std::uint64_t{8} << 20;
// Threads that flush the written files: a flush mostly waits for the device,
// which serves many at once (and a journal commits many files in one go).
constexpr unsigned FLUSHERS_PER_CORE = 4;
constexpr unsigned MAX_FLUSHERS = 32;

ArchiveError inflate_error(const compress::DecompressError& e) {
    if (e.kind() == compress::DecompressError::Kind::Io) return ArchiveError::io(e.io_error());
    return ArchiveError::corrupt();
}

}  // namespace

Extraction::Extraction(const ExtractLimits& limits, unsigned workers, bool durable)
    : limits_(limits),
      durable_(durable),
      handles_(durable),
      speculation_capacity_(std::max<std::size_t>(seams::cut_sizes.out_capacity, 1)),
      inflaters_(workers),
      speculation_inflaters_(workers) {}

Extraction::~Extraction() {
    shutdown();
    flushers_.clear();  // joins them
}

void Extraction::start_flushers(unsigned at_most) {
    if (!durable_) return;
    // Half of what the limits leave at most: the workers need the rest.
    const std::size_t spare = flushers_.size() + threads::spare() / 2;
    const std::size_t wanted =
        std::min(std::clamp<std::size_t>(std::min<std::size_t>(FLUSHERS_PER_CORE * threads::core_count(), spare), 1,
                                         MAX_FLUSHERS),
                 flushers_.size() + at_most);
    flushers_.reserve(MAX_FLUSHERS);
    while (flushers_.size() < wanted) {
        try {
            flushers_.push_back(threads::start([this] { flusher(); }));
        } catch (const std::system_error&) {
            if (flushers_.empty()) throw;
            break;  // fewer flushes at once
        }
    }
}

void Extraction::shutdown() {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    wake_all();
}

// --- The caller's side -------------------------------------------------------

template <class Ready>
void Extraction::wait_for_handles(std::unique_lock<std::mutex>& lock, Ready ready) {
    ++handle_waits_;
    cv_.wait(lock, ready);
    --handle_waits_;
}

template <class Queue>
std::optional<ArchiveError> Extraction::drained(std::unique_lock<std::mutex>& lock, const Queue& due) {
    cv_.wait(lock, [&] { return first_error_ || (due.empty() && in_flush_ == 0); });
    return first_error_;
}

FileTask* Extraction::add_task(std::uint32_t record, std::string path, io::File out, std::uint64_t key, bool repeat,
                               const std::function<void()>& before_wait) {
    std::unique_lock lock(mu_);
    auto ready = [&] {
        const std::size_t writing = base_ + tasks_.size() - done_count_;
        if (writing >= handles_.tasks() || writing + unflushed_.size() + in_flush_ >= handles_.files()) return false;
        if (repeat)
            for (const auto& t : tasks_)
                if (t->key == key && !t->finished) return false;
        return true;
    };
    if (!ready()) {
        lock.unlock();
        before_wait();
        lock.lock();
        wait_for_handles(lock, ready);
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

bool Extraction::feed(FileTask& t, Piece piece, const std::function<void()>& before_wait) {
    std::unique_lock lock(mu_);
    const std::size_t charge =
        piece.speculation ? piece.speculation->in.size() + speculation_capacity_ : piece.bytes.size();
    piece.charge = charge;
    auto fits = [&] { return stopped() || in_flight_ == 0 || in_flight_ + charge <= READ_AHEAD_BUDGET; };
    if (!fits()) {
        lock.unlock();
        before_wait();
        lock.lock();
        cv_.wait(lock, fits);
    }
    if (stopped()) return false;
    in_flight_ += charge;
    t.pieces.push_back(std::move(piece));
    t.input.notify_one();
    return true;
}

void Extraction::end_input(FileTask& t, bool failed) {
    std::lock_guard lock(mu_);
    t.input_done = true;
    t.input_failed = failed;
    t.input.notify_one();
}

std::optional<ArchiveError> Extraction::finish_all() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_prefix_ == base_ + tasks_.size(); });
    if (!durable_) return first_error_;
    all_written_ = true;
    flush_cv_.notify_all();
    return drained(lock, unflushed_);
}

std::vector<std::pair<std::uint32_t, std::string>> Extraction::take_closed_early() {
    std::lock_guard lock(mu_);
    return std::move(closed_early_);
}

bool Extraction::flush_file(io::File file, std::uint32_t record, std::string path) {
    std::unique_lock lock(mu_);
    wait_for_handles(lock, [&] { return stopped() || unflushed_.size() + in_flush_ < handles_.files(); });
    if (stopped()) return false;
    unflushed_.push_back({std::move(file), record, std::move(path)});
    flush_cv_.notify_one();
    return true;
}

std::optional<ArchiveError> Extraction::files_flushed() {
    std::unique_lock lock(mu_);
    return drained(lock, unflushed_);
}

bool Extraction::flush_folder(fs_util::Folder folder, std::string path) {
    std::unique_lock lock(mu_);
    wait_for_handles(lock, [&] {
        return stopped() ||
               folders_due_.size() + in_flush_ < std::min<std::size_t>(2 * flushers_.size(), handles_.files());
    });
    if (stopped()) return false;
    folders_due_.push_back({std::move(folder), std::move(path)});
    flush_cv_.notify_one();
    return true;
}

std::optional<ArchiveError> Extraction::folders_flushed() {
    std::unique_lock lock(mu_);
    return drained(lock, folders_due_);
}

void Extraction::retire() {
    std::lock_guard lock(mu_);
    while (!tasks_.empty() && base_ < done_prefix_) {
        tasks_.pop_front();
        ++base_;
    }
}

// --- Tasks ending ------------------------------------------------------------

void Extraction::run(FileTask& t, unsigned worker) {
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
                if (!draining_ && unflushed_.size() + handles_.tasks() >= handles_.files()) {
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

void Extraction::fail_unrun(FileTask& t, ArchiveError error) {
    t.out.close();
    complete(t, std::move(error));
}

void Extraction::complete(FileTask& t, std::optional<ArchiveError> error) {
    std::lock_guard lock(mu_);
    if (error) note_error(t.record, std::move(*error), false);
    for (auto& p : t.pieces) {
        in_flight_ -= p.charge;
        if (p.speculation) release(*p.speculation);
    }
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
            note_error(d.record, ArchiveError::limit_exceeded(total_output_detail(limits_.max_total_output, d.path)),
                       true);
        prefix_total_ += d.produced;
        ++done_prefix_;
    }
    cv_.notify_all();
}

// Keeps the error of the lowest record (under the mutex); `replace_same`
// lets a record's cap refusal replace its own later error.
void Extraction::note_error(std::uint32_t record, ArchiveError e, bool replace_same) {
    if (first_error_ && (record > first_error_record_ || (record == first_error_record_ && !replace_same))) return;
    first_error_ = std::move(e);
    first_error_record_ = record;
    failed_.store(record);
    wake_all();  // the later tasks give up
}

// Under the mutex: every wait rechecks whether its task is abandoned.
void Extraction::wake_all() {
    cv_.notify_all();
    flush_cv_.notify_all();
    for (const auto& t : tasks_) t->input.notify_all();
}

// --- Flushes -----------------------------------------------------------------

// While files are still being written: the file's data goes to the
// device and its handle sees whether that failed, then it is closed; it
// is opened again for its flush once all are written (a flush now would
// commit the journal under the writers' feet, file after file).
void Extraction::close_early(Written& w) {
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
void Extraction::flush(Written& w) {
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
bool Extraction::flush_now() const {
    return !folders_due_.empty() || (!unflushed_.empty() && (all_written_ || draining_));
}

// A flusher thread: flushes written files, the oldest first, while they
// are due, and the folders handed over; ends at shutdown. Many flushes at
// once cost hardly more than one: the journal commits them together.
void Extraction::flusher() {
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
            if (unflushed_.size() <= handles_.files() / 2) draining_ = false;
            const bool early = !all_written_;
            lock.unlock();
            early ? close_early(w) : flush(w);
            lock.lock();
        }
        --in_flush_;
        // The caller may wait for handles, or for the last flush.
        if (handle_waits_ || in_flush_ == 0) cv_.notify_all();
    }
}

// --- Inflation ---------------------------------------------------------------

// The worker's inflater, made on its first task and reset for the next.
std::expected<compress::Inflater*, ArchiveError> Extraction::inflater_for(unsigned worker) {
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

// Writes one step of output within the total allowance. Most steps fit in
// what all files together wrote so far; a step that does not waits until
// every earlier record is done and is checked against the exact
// remainder, as the sequential order would (`exact` from then on).
std::optional<ArchiveError> Extraction::emit(FileTask& t, std::span<const std::uint8_t> out, bool& exact) {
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
struct Extraction::Held {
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

// Waits for the task's next piece of payload (the one before is released
// from the budget): Stop when the task is abandoned or its input was cut
// (the caller reports the cut).
Extraction::Input Extraction::next_piece(FileTask& t, Held& held, Piece& piece) {
    std::unique_lock lock(mu_);
    held.release();
    t.input.wait(lock, [&] { return abandoned(t) || !t.pieces.empty() || t.input_done; });
    if (abandoned(t)) return Input::Stop;
    if (t.pieces.empty()) return t.input_failed ? Input::Stop : Input::End;
    piece = std::move(t.pieces.front());
    t.pieces.pop_front();
    held.bytes = piece.charge;
    return Input::Piece;
}

bulk_memory::Buffer Extraction::take_output() {
    {
        std::lock_guard lock(outputs_mu_);
        if (!outputs_.empty()) {
            auto output = std::move(outputs_.back());
            outputs_.pop_back();
            return output;
        }
    }
    return bulk_memory::Buffer(speculation_capacity_);
}

void Extraction::give_output(bulk_memory::Buffer output) {
    if (output.span().empty()) return;
    std::lock_guard lock(outputs_mu_);
    outputs_.push_back(std::move(output));
}

bool Speculation::move(std::initializer_list<State> from, State to) {
    {
        std::lock_guard lock(mu_);
        if (std::find(from.begin(), from.end(), state_) == from.end()) return false;
        state_ = to;
    }
    changed_.notify_all();
    return true;
}

void Speculation::set(State to) {
    {
        std::lock_guard lock(mu_);
        state_ = to;
    }
    changed_.notify_all();
}

Speculation::State Speculation::wait_past(State s) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return state_ != s; });
    return state_;
}

// Inflates `a` into an output of its own, from no history.
void Extraction::speculate_now(Speculation& a, unsigned worker) {
    auto& slot = speculation_inflaters_[worker];
    if (!slot) {
        auto inf = compress::Inflater::create();
        if (!inf) return;
        slot.emplace(std::move(*inf));
    } else if (!slot->reset()) {
        return;
    }
    compress::Inflater& inflater = *slot;
    a.out = take_output();
    std::span<const std::uint8_t> in = a.in;
    const std::span<std::uint8_t> output = a.out.span();
    for (;;) {
        auto st = inflater.run(in, output.subspan(a.out_len));
        if (!st) break;
        in = in.subspan(st->consumed);
        a.out_len += st->produced;
        if (st->stream_end) {
            a.whole = a.stream_end = true;
            break;
        }
        // Full output: the piece may inflate to more than it holds.
        if (a.out_len == speculation_capacity_) break;
        if (in.empty()) {
            a.whole = inflater.at_block_boundary();
            break;
        }
        if (st->consumed == 0 && st->produced == 0) break;
    }
    if (!a.whole) give_output(std::move(a.out));
}

void Extraction::speculate(Speculation& a, unsigned worker) {
    if (!a.move({Speculation::Queued}, Speculation::Taken)) return;
    // On a worker thread: an exception would end the process.
    const auto guarded = [&](auto&& step) {
        out_of_memory::guard(
            [&] {
                step();
                return true;
            },
            [&](io::IoError e) {
                a.fault = std::move(e);
                return false;
            });
    };
    guarded([&] { speculate_now(a, worker); });
    a.fault.reset();  // inflated in order instead
    if (!a.move({Speculation::Taken}, Speculation::Inflated)) {
        give_output(std::move(a.out));  // released meanwhile
        return;
    }
    if (!a.whole) return;
    if (a.wait_past(Speculation::Inflated) == Speculation::Turn) {
        guarded([&] { a.wrote = (*a.write)(std::span<const std::uint8_t>(a.out.span().first(a.out_len))); });
        a.set(Speculation::Written);
    }
    give_output(std::move(a.out));
}

bool Extraction::take_speculation(Speculation& a, unsigned worker,
                                  const std::function<bool(std::span<const std::uint8_t>)>& write, bool& stop) {
    if (a.move({Speculation::Queued}, Speculation::Taken)) {
        // Not started: inflated here, so a task never waits for work queued behind it.
        speculate_now(a, worker);
        a.set(Speculation::Released);
        if (!a.whole) return false;
        stop = !write(std::span<const std::uint8_t>(a.out.span().first(a.out_len)));
        give_output(std::move(a.out));
        return true;
    }
    a.wait_past(Speculation::Taken);
    if (!a.whole) return false;
    a.write = &write;
    a.set(Speculation::Turn);
    a.wait_past(Speculation::Turn);
    if (a.fault) throw std::bad_alloc();  // as if written here
    stop = !a.wrote;
    return true;
}

// No turn will come for `a`: a worker waiting for one gives up. In two
// steps, as the state only moves on from Queued to Taken to Inflated.
void Extraction::release(Speculation& a) {
    if (!a.move({Speculation::Queued}, Speculation::Dropped))
        a.move({Speculation::Taken, Speculation::Inflated}, Speculation::Released);
}

namespace {

// The last WINDOW_SIZE bytes of output: what the stream may refer back to
// where it goes on in order after pieces inflated speculatively.
void keep_window(bulk_memory::WipedBytes& window, std::span<const std::uint8_t> out) {
    if (out.size() >= compress::WINDOW_SIZE) {
        window.assign(out.end() - static_cast<std::ptrdiff_t>(compress::WINDOW_SIZE), out.end());
        return;
    }
    window.insert(window.end(), out.begin(), out.end());
    if (window.size() > compress::WINDOW_SIZE)
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(compress::WINDOW_SIZE));
}

}  // namespace

std::optional<ArchiveError> Extraction::inflate_task(FileTask& t, unsigned worker) {
    auto made = inflater_for(worker);
    if (!made) return made.error();
    compress::Inflater& inflater = **made;
    bulk_memory::WipedBytes out(compress::DECOMPRESS_STEP);
    bool exact = false;  // counting against the exact allowance of the record order
    // The stream inflated in order stands between two blocks where the next
    // piece starts, so output inflated speculatively from there is the same.
    // After such output, `inflater` has not seen the stream: it goes on from
    // the window of output kept.
    bool between = true;
    bool behind = false;
    bool ended = false;  // the stream's end came in a piece inflated speculatively
    bulk_memory::WipedBytes window;
    std::optional<ArchiveError> failure;
    // False stops the task, with `failure` unless it was abandoned.
    const std::function<bool(std::span<const std::uint8_t>)> write = [&](std::span<const std::uint8_t> bytes) {
        // In steps: a large write from memory out of the cache costs several
        // times as much.
        for (std::size_t at = 0; at < bytes.size(); at += compress::DECOMPRESS_STEP) {
            const auto step = bytes.subspan(at, std::min(compress::DECOMPRESS_STEP, bytes.size() - at));
            if (auto e = emit(t, step, exact)) {
                if (!abandoned(t)) failure = std::move(e);
                return false;
            }
        }
        if (t.cut) keep_window(window, bytes);
        return true;
    };

    Held held{*this};
    for (;;) {
        // A large file starts going to the device while it is written.
        if (durable_ && t.produced - t.kicked >= WRITE_BACK_STEP) {
            t.out.start_writeback(t.kicked, t.produced - t.kicked);
            t.kicked = t.produced;
        }
        Piece piece;
        const Input in = next_piece(t, held, piece);
        // Whatever happens to it, a worker holding it stops waiting.
        struct Let {
            Piece& p;
            ~Let() {
                if (p.speculation) release(*p.speculation);
            }
        } let{piece};
        if (in == Input::Stop) return std::nullopt;
        if (in == Input::End) break;
        if (ended || inflater.finished()) continue;  // bytes after the stream's end: not decoded
        if (piece.speculation && between) {
            bool stop = false;
            if (take_speculation(*piece.speculation, worker, write, stop)) {
                if (stop) return failure;
                behind = true;
                ended = piece.speculation->stream_end;
                continue;
            }
        }
        if (behind) {
            if (auto r = inflater.reset(); !r) return ArchiveError::io(r.error().io_error());
            if (auto r = inflater.set_dictionary(window); !r) return inflate_error(r.error());
            behind = false;
        }
        std::span<const std::uint8_t> pending = piece.data();
        for (;;) {
            auto st = inflater.run(pending, out);
            if (!st) return inflate_error(st.error());
            pending = pending.subspan(st->consumed);
            if (st->produced > 0 && !write(std::span(out).first(st->produced))) return failure;
            if (st->stream_end) break;
            if (pending.empty() && st->produced < out.size()) break;
        }
        between = inflater.at_block_boundary();
    }
    if (ended) return std::nullopt;
    // The speculative pieces stopped between two blocks: no final block.
    if (behind) return ArchiveError::corrupt();
    // An empty payload, or one whose stream stops before its final block:
    // output still pending inside the decoder is drained first.
    if (!inflater.finished()) {
        for (;;) {
            auto st = inflater.run({}, out);
            if (!st) return inflate_error(st.error());
            if (st->produced > 0 && !write(std::span(out).first(st->produced))) return failure;
            if (st->stream_end || st->produced == 0) break;
        }
        if (!inflater.finished()) return ArchiveError::corrupt();
    }
    return std::nullopt;
}

}  // namespace archive::detail
