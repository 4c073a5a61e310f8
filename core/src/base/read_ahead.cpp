#include "base/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "base/engine_threads.h"

namespace read_ahead {

namespace {

// One run: the reader, the workers and the caller's consuming loop, sharing
// the slots' state under one mutex.
class Loop {
public:
    Loop(std::size_t nslots, unsigned workers, const Stages& stages, std::size_t budget)
        : nslots_(nslots), workers_(workers), stages_(stages), budget_(budget), ready_(nslots, 0), costs_(nslots, 0) {}

    // Stops and joins the reader and the workers on every way out, unwinding
    // from a throwing consumer included, before the caller's slots go away.
    ~Loop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            queue_.clear();
        }
        work_cv_.notify_all();
        free_cv_.notify_all();
        threads_.clear();  // joins them
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // A worker, the reader, then the other workers the system grants; false
    // without the first two (none is left running): the loop then runs on
    // the caller's thread alone.
    bool start() {
        threads_.reserve(std::size_t{workers_} + 1);
        try {
            threads_.push_back(threads::start([this] { work(0); }));
            threads_.push_back(threads::start([this] { read(); }));
        } catch (const std::system_error&) {
            {
                std::lock_guard lock(mu_);
                stopping_ = true;
            }
            work_cv_.notify_all();
            threads_.clear();
            stopping_ = false;
            return false;
        }
        try {
            for (unsigned w = 1; w < workers_; ++w) threads_.push_back(threads::start([this, w] { work(w); }));
        } catch (const std::system_error&) {}  // fewer of them
        return true;
    }

    // One item at a time, read, worked on and consumed by the caller: what
    // the threads would give, in the same order.
    void run_inline() {
        for (std::uint64_t i = 0;; ++i) {
            const std::size_t k = i % nslots_;
            const Produced p = stages_.produce(k);
            if (p == Produced::End) return;
            if (p == Produced::Work) stages_.work(k, 0);
            if (!stages_.consume(k)) return;
        }
    }

    // Caller's thread: consumes the items in order until one stops the loop
    // or the reader has stopped.
    void consume() {
        for (std::uint64_t i = 0;; ++i) {
            const std::size_t k = i % nslots_;
            {
                std::unique_lock lock(mu_);
                done_cv_.wait(lock,
                              [&] { return (produced_ > i && ready_[k]) || (reader_stopped_ && produced_ == i); });
                if (produced_ == i) {
                    // The reader stopped at this item: every earlier one is consumed.
                    if (produce_exception_) std::rethrow_exception(produce_exception_);
                    return;
                }
            }
            if (!stages_.consume(k)) return;
            {
                std::lock_guard lock(mu_);
                ++consumed_;
                in_flight_ -= costs_[k];
            }
            free_cv_.notify_one();
        }
    }

private:
    void work(unsigned w) {
        std::unique_lock lock(mu_);
        for (;;) {
            work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            const std::size_t k = queue_.front();
            queue_.pop_front();
            lock.unlock();
            stages_.work(k, w);
            lock.lock();
            ready_[k] = 1;
            done_cv_.notify_all();
        }
    }

    void read() {
        std::unique_lock lock(mu_);
        for (;;) {
            free_cv_.wait(lock, [&] { return stopping_ || (produced_ - consumed_ < nslots_ && in_flight_ < budget_); });
            if (stopping_) break;
            const std::size_t k = produced_ % nslots_;
            lock.unlock();
            Produced p = Produced::End;
            std::size_t cost = 0;
            try {
                p = stages_.produce(k);
                if (p != Produced::End && stages_.cost) cost = stages_.cost(k);
            } catch (...) {
                lock.lock();
                produce_exception_ = std::current_exception();
                break;
            }
            lock.lock();
            if (p == Produced::End) break;
            hand_over(k, p, cost);
        }
        reader_stopped_ = true;
        done_cv_.notify_all();
    }

    // Under mu_: the item just produced in slot `k` goes to a worker or
    // straight to the caller.
    void hand_over(std::size_t k, Produced p, std::size_t cost) {
        costs_[k] = cost;
        in_flight_ += cost;
        ready_[k] = p == Produced::Ready;
        if (p == Produced::Work) {
            queue_.push_back(k);
            work_cv_.notify_one();
        } else {
            done_cv_.notify_all();
        }
        ++produced_;
    }

    const std::size_t nslots_;
    const unsigned workers_;
    const Stages& stages_;
    const std::size_t budget_;
    std::mutex mu_;
    std::condition_variable work_cv_;  // a slot to work on, or stopping
    std::condition_variable done_cv_;  // a slot ready, or the reader stopped
    std::condition_variable free_cv_;  // a slot consumed, or stopping
    // All under mu_.
    std::deque<std::size_t> queue_;
    std::vector<char> ready_;
    bool stopping_ = false;
    std::uint64_t produced_ = 0;
    std::uint64_t consumed_ = 0;
    std::vector<std::size_t> costs_;
    std::size_t in_flight_ = 0;  // the cost of the items produced and not consumed
    bool reader_stopped_ = false;
    std::exception_ptr produce_exception_;  // thrown again on the caller's thread, in order
    std::vector<threads::Thread> threads_;
};

}  // namespace

void run(std::size_t nslots, unsigned workers, const Stages& stages, std::size_t budget) {
    // Half of what the limits leave, for the reader and the workers: the
    // rest stays for the threads that the operation starts next (those of
    // an extraction, fed by this loop).
    const unsigned spare = threads::spare() / 2;
    workers = spare < 2 ? 0 : std::min(std::max(1u, workers), spare - 1);
    Loop loop(nslots, workers, stages, budget);
    if (workers > 0 && loop.start())
        loop.consume();
    else
        loop.run_inline();
}

}  // namespace read_ahead
