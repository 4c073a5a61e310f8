/*
 * Moves and joins a Thread, reports the core count, and keeps the test seam: one shared counter
 * that fail_after sets and each refuse_if_asked lowers until it reads zero.
 */
#include "base/engine_threads.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace threads {

namespace {
std::atomic<int> left{-1};  // starts still granted; negative: no limit
}  // namespace

Thread::Thread() noexcept = default;
Thread::Thread(std::unique_ptr<Running, Drop> running) noexcept : running_(std::move(running)) {}
Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable()) join();
        running_ = std::move(other.running_);
    }
    return *this;
}

Thread::~Thread() {
    if (joinable()) join();
}

void Thread::join() {
    wait_for(*running_);
    running_.reset();
}

unsigned core_count() { return std::max(1u, std::thread::hardware_concurrency()); }

void fail_after(int granted) { left.store(granted < 0 ? -1 : granted); }

void refuse_if_asked() {
    int n = left.load();
    // A failed exchange reloads n and retries; after fail_after(2), two calls pass and every later
    // one reads 0 and throws.
    while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {}
    if (n == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace threads
