// Internal: runs the chunk loop of a container operation with the sealing or
// opening spread over worker threads and the reading on a thread of its own
// ahead of them, while writing and progress stay on the caller's thread; both
// go in chunk order. The outcome (bytes, the first error by chunk index, sink
// calls, an exception thrown by a job of the caller's side) is that of a
// sequential loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "format_error.h"

namespace format::detail {

struct ChunkJobs {
    // One thread (the reader, or the caller's when inline), in order: fill
    // `in` with chunk i's input, return the length used. Runs alongside
    // `consume`, so the two must share no state.
    std::function<Result<std::size_t>(std::uint64_t i, std::span<std::uint8_t> in)> produce;
    // Set when `produce` reads at a position of its own, is safe on any
    // thread and, like `work`, throws nothing but bad_alloc: each worker then
    // reads the chunk it works on.
    bool produce_anywhere = false;
    // Any thread: transform `in` into `out` (out has room for in + 16), return
    // the length written.
    std::function<Result<std::size_t>(std::uint64_t i, std::span<const std::uint8_t> in, std::span<std::uint8_t> out)>
        work;
    // Caller's thread, in order: take chunk i's output. May modify it (wipe).
    std::function<Result<void>(std::uint64_t i, std::span<std::uint8_t> out)> consume;
};

// `in_cap` / `out_cap`: the largest input and output of one chunk. All slot
// buffers are wiped before they are released.
Result<void> run_chunks(std::uint64_t count, std::size_t in_cap, std::size_t out_cap, const ChunkJobs& jobs);

// Worker count used for `count` chunks (1 means inline, no threads).
unsigned worker_count(std::uint64_t count);

}  // namespace format::detail
