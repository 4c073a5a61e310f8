// Internal: how the engine starts its threads. A thread the system refuses
// (std::system_error, as under memory pressure or a limit on the user's
// threads) ends the operation that asked for it with an error value, as a
// failed allocation does (see out_of_memory::guard), never the process; most
// places go on with the threads they got instead.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace threads {

// A running thread of the engine, joined when released. Its stack is bounded
// (STACK_BYTES), so that many of them fit in a limited address space.
class Thread {
public:
    Thread() noexcept;
    Thread(Thread&&) noexcept;
    // Joins the thread held before, if any.
    Thread& operator=(Thread&&) noexcept;
    ~Thread();

    bool joinable() const noexcept { return running_ != nullptr; }
    void join();

    // Per platform: the thread's handle and body, freed by Drop, and the
    // wait for its end.
    struct Running;
    struct Drop {
        void operator()(Running* running) const noexcept;
    };
    static void wait_for(Running& running);

private:
    explicit Thread(std::unique_ptr<Running, Drop> running) noexcept;
    std::unique_ptr<Running, Drop> running_;
    friend Thread start_function(std::function<void()> body);
};

// Enough for the engine's threads, whose large buffers are on the heap (the
// sanitizers' frames are larger).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t STACK_BYTES = std::size_t{4} << 20;
#else
inline constexpr std::size_t STACK_BYTES = std::size_t{1} << 20;
#endif

// Throws std::system_error when a test asked thread starts to fail (below).
void refuse_if_asked();

// `body` on a thread of its own; throws std::system_error when no thread can
// start. An exception out of `body` ends the process, as with std::thread.
Thread start_function(std::function<void()> body);

template <class F>
Thread start(F&& f) {
    refuse_if_asked();
    return start_function(std::function<void()>(std::forward<F>(f)));
}

// The cores of the machine, at least 1: the workers of one operation.
unsigned core_count();

// How many more threads this process may hope to start under its limits (a
// cap on the user's threads counts every one of them: other processes of the
// user are not known, so a start may still fail); very large without one.
unsigned spare();

// ---- test seam ----
// After `granted` more starts, every start fails as the system would fail
// it; a negative number restores normal starts.
void fail_after(int granted);

}  // namespace threads
