// Internal: the worker threads behind the archive extractor (the writer runs
// on read_ahead.h). The caller's thread keeps every step whose order matters
// (reading the stream, creating entries); workers only inflate and write file
// contents.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/engine_threads.h"

namespace archive::detail {

// Fixed threads running submitted tasks in submission order (FIFO), so a
// task started means every earlier one has started. Each task gets the index
// of the worker running it (0 to size() - 1), for per-thread scratch state.
// The destructor drops tasks not yet started and joins the threads: whatever
// a running task waits on must be released first (see the owners' abort flags).
class WorkerPool {
public:
    // At most `threads` threads, as many as the system grants; throws
    // std::system_error when not one can start (out_of_memory::guard makes
    // it an error value).
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }
    void submit(std::function<void(unsigned worker)> task);

private:
    void run(unsigned worker);
    void stop();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void(unsigned)>> queue_;
    bool stopping_ = false;
    std::vector<threads::Thread> threads_;
};

}  // namespace archive::detail
