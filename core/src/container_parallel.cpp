#include "container_parallel.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bulk_memory.h"
#include "fatal.h"
#include "out_of_memory.h"

namespace format::detail {

namespace {

constexpr std::size_t SLOT_MEMORY_BUDGET = std::size_t{256} << 20;
// Larger chunks (a container's header may declare up to 64 MiB) are processed
// one at a time: two slots of them would already hold four chunks, where one
// holds the input and output of a single chunk.
constexpr std::size_t MAX_PARALLEL_SLOT = std::size_t{16} << 20;

struct Slot {
    std::span<std::uint8_t> in;
    std::span<std::uint8_t> out;
    std::size_t in_len = 0;
    std::uint64_t index = 0;
    std::optional<Result<std::size_t>> result;  // set by the worker
};

constexpr std::size_t PAGE = 4096;

constexpr std::size_t page_round(std::size_t n) { return (n + PAGE - 1) / PAGE * PAGE; }

// All slots live in one bulk buffer, which wipes itself when released. Every
// buffer starts on a page, as the file pages it is copied to and from do.
bulk_memory::Buffer make_slots(std::vector<Slot>& slots, std::size_t in_cap, std::size_t out_cap) {
    const std::size_t in_room = page_round(in_cap), out_room = page_round(out_cap);
    bulk_memory::Buffer arena(slots.size() * (in_room + out_room));
    auto rest = arena.span();
    for (auto& s : slots) {
        s.in = rest.first(in_cap);
        s.out = rest.subspan(in_room, out_cap);
        rest = rest.subspan(in_room + out_room);
    }
    return arena;
}

Result<void> run_inline(std::uint64_t count, std::size_t in_cap, std::size_t out_cap, const ChunkJobs& jobs) {
    std::vector<Slot> slots(1);
    const auto arena = make_slots(slots, in_cap, out_cap);
    Result<void> outcome{};
    for (std::uint64_t i = 0; i < count; ++i) {
        auto n = jobs.produce(i, slots[0].in);
        if (!n) {
            outcome = std::unexpected(n.error());
            break;
        }
        auto m = jobs.work(i, std::span(slots[0].in).first(*n), slots[0].out);
        if (!m) {
            outcome = std::unexpected(m.error());
            break;
        }
        if (auto c = jobs.consume(i, std::span(slots[0].out).first(*m)); !c) {
            outcome = c;
            break;
        }
    }
    return outcome;
}

}  // namespace

unsigned worker_count(std::uint64_t count) {
    unsigned hw = std::thread::hardware_concurrency();
    if (hw == 0) hw = 1;
    return static_cast<unsigned>(std::min<std::uint64_t>(hw, count));
}

Result<void> run_chunks(std::uint64_t count, std::size_t in_cap, std::size_t out_cap, const ChunkJobs& jobs) {
    const unsigned workers = worker_count(count);
    if (workers <= 1 || in_cap + out_cap > MAX_PARALLEL_SLOT) return run_inline(count, in_cap, out_cap, jobs);

    std::size_t nslots = std::min<std::uint64_t>(count, workers + 2);
    nslots = std::max<std::size_t>(2, std::min<std::size_t>(nslots, SLOT_MEMORY_BUDGET / (in_cap + out_cap + 1)));
    std::vector<Slot> slots(nslots);
    const auto arena = make_slots(slots, in_cap, out_cap);

    std::mutex mu;
    std::condition_variable work_cv;  // a slot to work on, or stopping
    std::condition_variable done_cv;  // a slot worked on, or the reader stopped
    std::condition_variable free_cv;  // a slot consumed, or stopping
    std::deque<std::size_t> queue;
    bool stopping = false;
    // Shared with the reader, under `mu`.
    std::uint64_t produced = 0;
    std::uint64_t consumed = 0;
    bool reader_stopped = false;
    std::optional<FormatError> produce_error;  // reported once earlier chunks are consumed
    std::exception_ptr produce_exception;      // thrown again on the caller's thread

    auto worker = [&] {
        std::unique_lock lock(mu);
        for (;;) {
            work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            const std::size_t k = queue.front();
            queue.pop_front();
            Slot& s = slots[k];
            lock.unlock();
            // An exception would end the process from here.
            auto r = out_of_memory::guard(
                [&] { return jobs.work(s.index, std::span(s.in).first(s.in_len), s.out); },
                [](io::IoError e) -> Result<std::size_t> { return std::unexpected(FormatError(std::move(e))); });
            lock.lock();
            s.result = std::move(r);
            done_cv.notify_all();
        }
    };

    // Reads ahead into free slots, so that reading and writing overlap
    // instead of taking turns on the caller's thread.
    auto reader = [&] {
        std::unique_lock lock(mu);
        while (produced < count) {
            free_cv.wait(lock, [&] { return stopping || produced - consumed < nslots; });
            if (stopping) break;
            const std::uint64_t i = produced;
            Slot& s = slots[i % nslots];
            lock.unlock();
            std::optional<Result<std::size_t>> n;
            try {
                n = jobs.produce(i, s.in);
            } catch (...) {
                lock.lock();
                produce_exception = std::current_exception();
                break;
            }
            lock.lock();
            if (!*n) {
                produce_error = n->error();
                break;
            }
            s.in_len = **n;
            s.index = i;
            s.result.reset();
            queue.push_back(i % nslots);
            work_cv.notify_one();
            ++produced;
        }
        reader_stopped = true;
        done_cv.notify_all();
    };

    std::vector<std::thread> threads;
    // Stops and joins the reader and the workers on every way out, unwinding
    // from a throwing sink included, before the slots are wiped and released.
    struct Shutdown {
        std::mutex& mu;
        std::condition_variable& work_cv;
        std::condition_variable& free_cv;
        std::deque<std::size_t>& queue;
        bool& stopping;
        std::vector<std::thread>& threads;
        ~Shutdown() {
            {
                std::lock_guard lock(mu);
                stopping = true;
                queue.clear();
            }
            work_cv.notify_all();
            free_cv.notify_all();
            for (auto& t : threads) t.join();
        }
    } shutdown{mu, work_cv, free_cv, queue, stopping, threads};
    threads.reserve(workers + 1);
    try {
        for (unsigned t = 0; t < workers; ++t) threads.emplace_back(worker);
        threads.emplace_back(reader);
    } catch (...) {
        fatal::abort("impossible de démarrer un fil de travail");
    }

    Result<void> outcome{};
    for (;;) {
        Result<std::size_t> r{0};
        std::uint64_t i = 0;
        {
            std::unique_lock lock(mu);
            if (consumed == count) break;
            i = consumed;
            Slot& s = slots[i % nslots];
            done_cv.wait(lock,
                         [&] { return (produced > i && s.result.has_value()) || (reader_stopped && produced == i); });
            if (produced == i) {
                // The reader stopped at this chunk: every earlier one is consumed.
                if (produce_exception) std::rethrow_exception(produce_exception);
                outcome = std::unexpected(*produce_error);
                break;
            }
            r = std::move(*s.result);
        }
        if (!r) {
            outcome = std::unexpected(r.error());
            break;
        }
        if (auto c = jobs.consume(i, std::span(slots[i % nslots].out).first(*r)); !c) {
            outcome = c;
            break;
        }
        {
            std::lock_guard lock(mu);
            ++consumed;
        }
        free_cv.notify_one();
    }

    return outcome;
}

}  // namespace format::detail
