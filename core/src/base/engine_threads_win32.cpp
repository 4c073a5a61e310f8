// Threads on Windows: std::thread (the reserved stack is the executable's
// setting), and no limit on the user's threads to size against.
#include <climits>
#include <thread>

#include "base/engine_threads.h"

namespace threads {

struct Thread::Running {
    std::thread thread;
};

void Thread::Drop::operator()(Running* running) const noexcept { delete running; }

void Thread::wait_for(Running& running) { running.thread.join(); }

Thread start_function(std::function<void()> body) {
    std::unique_ptr<Thread::Running, Thread::Drop> running(new Thread::Running);
    running->thread = std::thread(std::move(body));
    return Thread(std::move(running));
}

unsigned spare() { return UINT_MAX; }

}  // namespace threads
