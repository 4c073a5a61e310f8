// Internal: the loop shared by the container's chunks and the archive
// writer's blocks. Items are read in order on a thread of their own, worked
// on by worker threads, and consumed in order on the caller's thread, with at
// most `slots` items (and, given costs, about a budget's worth) between
// reading and consuming. The caller sees what a
// sequential loop would: items consumed in order until one stops the loop,
// and an exception thrown by reading only once every earlier item is consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace read_ahead {

enum class Produced {
    End,    // nothing more; the slot is unused and reading is over
    Ready,  // the slot needs no work (a folder, an error to report in order)
    Work,   // the slot goes to a worker
};

struct Stages {
    // Reading thread, in item order: fill `slot` with the next item. Shares
    // nothing with `consume` but the slots, each handed over as a whole.
    std::function<Produced(std::size_t slot)> produce;
    // Any worker (0 to workers - 1, for per-thread scratch state). Must not
    // throw: that would end the process.
    std::function<void(std::size_t slot, unsigned worker)> work;
    // Caller's thread, in item order: false stops the loop. May throw.
    std::function<bool(std::size_t slot)> consume;
    // Reading thread, right after `produce`: what the item costs until it is
    // consumed (its memory, say). Optional.
    std::function<std::size_t(std::size_t slot)> cost;
};

// Item i uses slot i % slots. The reader stops ahead while the items produced
// and not yet consumed cost `budget` or more. At most `workers` workers run,
// fewer under a limit on threads; with no thread at all, every stage runs on
// the caller's thread, one item at a time (worker 0). Every thread is stopped
// and joined before this returns or throws, on every way out.
void run(std::size_t slots, unsigned workers, const Stages& stages, std::size_t budget = SIZE_MAX);

}  // namespace read_ahead
