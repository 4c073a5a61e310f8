#include "read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "fatal.h"

namespace read_ahead {

void run(std::size_t nslots, unsigned workers, const Stages& stages, std::size_t budget) {
    workers = std::max(1u, workers);  // work handed out must get done
    std::mutex mu;
    std::condition_variable work_cv;  // a slot to work on, or stopping
    std::condition_variable done_cv;  // a slot ready, or the reader stopped
    std::condition_variable free_cv;  // a slot consumed, or stopping
    // All under `mu`.
    std::deque<std::size_t> queue;
    std::vector<char> ready(nslots, 0);
    bool stopping = false;
    std::uint64_t produced = 0;
    std::uint64_t consumed = 0;
    std::vector<std::size_t> costs(nslots, 0);
    std::size_t in_flight = 0;  // the cost of the items produced and not consumed
    bool reader_stopped = false;
    std::exception_ptr produce_exception;  // thrown again on the caller's thread, in order

    auto worker = [&](unsigned w) {
        std::unique_lock lock(mu);
        for (;;) {
            work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            const std::size_t k = queue.front();
            queue.pop_front();
            lock.unlock();
            stages.work(k, w);
            lock.lock();
            ready[k] = 1;
            done_cv.notify_all();
        }
    };

    auto reader = [&] {
        std::unique_lock lock(mu);
        for (;;) {
            free_cv.wait(lock, [&] { return stopping || (produced - consumed < nslots && in_flight < budget); });
            if (stopping) break;
            const std::size_t k = produced % nslots;
            lock.unlock();
            Produced p = Produced::End;
            std::size_t cost = 0;
            try {
                p = stages.produce(k);
                if (p != Produced::End && stages.cost) cost = stages.cost(k);
            } catch (...) {
                lock.lock();
                produce_exception = std::current_exception();
                break;
            }
            lock.lock();
            if (p == Produced::End) break;
            costs[k] = cost;
            in_flight += cost;
            ready[k] = p == Produced::Ready;
            if (p == Produced::Work) {
                queue.push_back(k);
                work_cv.notify_one();
            } else {
                done_cv.notify_all();
            }
            ++produced;
        }
        reader_stopped = true;
        done_cv.notify_all();
    };

    std::vector<std::thread> threads;
    // Stops and joins the reader and the workers on every way out, unwinding
    // from a throwing consumer included, before the caller's slots go away.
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
    threads.reserve(std::size_t{workers} + 1);
    try {
        for (unsigned w = 0; w < workers; ++w) threads.emplace_back(worker, w);
        threads.emplace_back(reader);
    } catch (...) {
        fatal::abort("impossible de démarrer un fil de travail");
    }

    for (std::uint64_t i = 0;; ++i) {
        const std::size_t k = i % nslots;
        {
            std::unique_lock lock(mu);
            done_cv.wait(lock, [&] { return (produced > i && ready[k]) || (reader_stopped && produced == i); });
            if (produced == i) {
                // The reader stopped at this item: every earlier one is consumed.
                if (produce_exception) std::rethrow_exception(produce_exception);
                return;
            }
        }
        if (!stages.consume(k)) return;
        {
            std::lock_guard lock(mu);
            ++consumed;
            in_flight -= costs[k];
        }
        free_cv.notify_one();
    }
}

}  // namespace read_ahead
