/*
 * Runs submitted tasks on a fixed set of threads that share one mutex-guarded FIFO queue. submit
 * pushes a task and wakes one worker. Each worker pops under the lock and runs the task unlocked.
 * stop drops what is still queued, wakes all workers and joins them.
 */
#include "extract/archive_parallel.h"

#include <algorithm>

#include "base/engine_threads.h"

namespace archive::detail {

WorkerPool::WorkerPool(unsigned threads) {
    threads = std::max(1u, threads);
    threads_.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
        try {
            threads_.push_back(threads::start([this, t] { run(t); }));
        } catch (const std::system_error&) {
            // A thread that fails to start after the first is tolerated; only a pool left with no
            // thread at all rethrows.
            if (threads_.empty()) throw;
            break;  // the pool runs with the threads it got
        }
    }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Queued tasks are discarded, never run; only tasks already started finish before the
        // joins below.
        queue_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void WorkerPool::submit(std::function<void(unsigned)> task) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void WorkerPool::run(unsigned worker) {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Tested before the queue, so a stopping worker takes no further task even when some
        // remain.
        if (stopping_) return;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked while the task runs, so submit and the other workers are not blocked by it.
        lock.unlock();
        task(worker);
        lock.lock();
    }
}

}  // namespace archive::detail
