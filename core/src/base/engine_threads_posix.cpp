// Threads on POSIX: pthreads with a bounded stack, and the limits on the
// user's threads and on the address space.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/engine_threads.h"

namespace threads {

struct Thread::Running {
    std::function<void()> body;
    pthread_t id{};
};

namespace {

void* run_body(void* running) {
    try {
        static_cast<Thread::Running*>(running)->body();
    } catch (...) {
        std::terminate();
    }
    return nullptr;
}

// glibc gives each thread that finds the allocator busy an arena of its own,
// up to eight per core, each reserving 64 MiB of address space: under a
// limit on the address space, a few arenas leave room for the buffers.
void bound_arenas() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return;
    const rlim_t arenas = std::clamp<rlim_t>(as.rlim_cur / (rlim_t{256} << 20), 1, rlim_t{8} * core_count());
    mallopt(M_ARENA_MAX, static_cast<int>(arenas));
#endif
}

// The threads of this process now, from /proc; 1 when it cannot tell.
unsigned own_threads() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    char buf[8192];
    std::size_t len = 0;
    for (ssize_t n; len < sizeof buf - 1 && (n = ::read(fd, buf + len, sizeof buf - 1 - len)) > 0;)
        len += static_cast<std::size_t>(n);
    ::close(fd);
    buf[len] = '\0';
    const char* at = std::strstr(buf, "\nThreads:");
    if (!at) return 1;
    const unsigned long n = std::strtoul(at + 9, nullptr, 10);
    return n == 0 || n > UINT_MAX ? 1 : static_cast<unsigned>(n);
}

}  // namespace

void Thread::Drop::operator()(Running* running) const noexcept { delete running; }

void Thread::wait_for(Running& running) { pthread_join(running.id, nullptr); }

Thread start_function(std::function<void()> body) {
    static std::once_flag arenas;
    std::call_once(arenas, bound_arenas);
    std::unique_ptr<Thread::Running, Thread::Drop> running(new Thread::Running);
    running->body = std::move(body);
    pthread_attr_t attr;
    int e = pthread_attr_init(&attr);
    if (e != 0) throw std::system_error(e, std::generic_category(), "pthread_attr_init");
    e = pthread_attr_setstacksize(&attr, STACK_BYTES);
    if (e == 0) e = pthread_create(&running->id, &attr, run_body, running.get());
    pthread_attr_destroy(&attr);
    if (e != 0) throw std::system_error(e, std::generic_category(), "pthread_create");
    return Thread(std::move(running));
}

unsigned spare() {
    rlimit n{};
    if (getrlimit(RLIMIT_NPROC, &n) != 0 || n.rlim_cur == RLIM_INFINITY) return UINT_MAX;
    const rlim_t used = own_threads();
    if (n.rlim_cur <= used) return 0;
    return static_cast<unsigned>(std::min<rlim_t>(n.rlim_cur - used, UINT_MAX));
}

}  // namespace threads
