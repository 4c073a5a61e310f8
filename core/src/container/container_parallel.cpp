#include "container/container_parallel.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "crypto/bulk_memory.h"
#include "base/out_of_memory.h"
#include "base/read_ahead.h"
#include "base/engine_threads.h"

namespace format::detail {

namespace {

constexpr std::size_t SLOT_MEMORY_BUDGET = std::size_t{256} << 20;
// Larger chunks (a container's header may declare up to 64 MiB) are processed
// one at a time: two slots of them would already hold four chunks, where one
// holds the input and output of a single chunk.
constexpr std::size_t MAX_PARALLEL_SLOT = std::size_t{16} << 20;

struct Slot {
    std::span<std::uint8_t> in;
    std::span<std::uint8_t> out;
    std::size_t in_len = 0;
    std::uint64_t index = 0;
    std::optional<Result<std::size_t>> result;  // set by the worker, or by the reader on a read error
};

constexpr std::size_t PAGE = 4096;

constexpr std::size_t page_round(std::size_t n) { return (n + PAGE - 1) / PAGE * PAGE; }

// All slots live in one bulk buffer, which wipes itself when released. Every
// buffer starts on a page, as the file pages it is copied to and from do.
bulk_memory::Buffer make_slots(std::vector<Slot>& slots, std::size_t in_cap, std::size_t out_cap) {
    const std::size_t in_room = page_round(in_cap), out_room = page_round(out_cap);
    bulk_memory::Buffer arena(slots.size() * (in_room + out_room));
    auto rest = arena.span();
    for (auto& s : slots) {
        s.in = rest.first(in_cap);
        s.out = rest.subspan(in_room, out_cap);
        rest = rest.subspan(in_room + out_room);
    }
    return arena;
}

Result<void> run_inline(std::uint64_t count, std::size_t in_cap, std::size_t out_cap, const ChunkJobs& jobs) {
    std::vector<Slot> slots(1);
    const auto arena = make_slots(slots, in_cap, out_cap);
    Result<void> outcome{};
    for (std::uint64_t i = 0; i < count; ++i) {
        auto n = jobs.produce(i, slots[0].in);
        if (!n) {
            outcome = std::unexpected(n.error());
            break;
        }
        auto m = jobs.work(i, std::span(slots[0].in).first(*n), slots[0].out);
        if (!m) {
            outcome = std::unexpected(m.error());
            break;
        }
        if (auto c = jobs.consume(i, std::span(slots[0].out).first(*m)); !c) {
            outcome = c;
            break;
        }
    }
    return outcome;
}

}  // namespace

unsigned worker_count(std::uint64_t count) {
    return static_cast<unsigned>(std::min<std::uint64_t>(threads::core_count(), count));
}

Result<void> run_chunks(std::uint64_t count, std::size_t in_cap, std::size_t out_cap, const ChunkJobs& jobs) {
    const unsigned workers = worker_count(count);
    if (workers <= 1 || in_cap + out_cap > MAX_PARALLEL_SLOT) return run_inline(count, in_cap, out_cap, jobs);

    std::size_t nslots = std::min<std::uint64_t>(count, workers + 2);
    nslots = std::max<std::size_t>(2, std::min<std::size_t>(nslots, SLOT_MEMORY_BUDGET / (in_cap + out_cap + 1)));
    std::vector<Slot> slots(nslots);
    const auto arena = make_slots(slots, in_cap, out_cap);

    // Reader state, on the reading thread only.
    std::uint64_t next = 0;
    bool read_failed = false;
    auto produce = [&](std::size_t k) {
        if (next == count || read_failed) return read_ahead::Produced::End;
        Slot& s = slots[k];
        s.index = next++;
        s.result.reset();
        if (jobs.produce_anywhere) return read_ahead::Produced::Work;
        auto n = jobs.produce(s.index, s.in);
        if (!n) {
            // Reported once the earlier chunks are consumed.
            s.result = std::unexpected(n.error());
            read_failed = true;
            return read_ahead::Produced::Ready;
        }
        s.in_len = *n;
        return read_ahead::Produced::Work;
    };
    auto work = [&](std::size_t k, unsigned) {
        Slot& s = slots[k];
        // An exception would end the process from here.
        s.result = out_of_memory::guard(
            [&]() -> Result<std::size_t> {
                if (jobs.produce_anywhere) {
                    auto n = jobs.produce(s.index, s.in);
                    if (!n) return std::unexpected(n.error());
                    s.in_len = *n;
                }
                return jobs.work(s.index, std::span(s.in).first(s.in_len), s.out);
            },
            [](io::IoError e) -> Result<std::size_t> { return std::unexpected(FormatError(std::move(e))); });
    };
    Result<void> outcome{};
    auto consume = [&](std::size_t k) {
        Slot& s = slots[k];
        if (!*s.result) {
            outcome = std::unexpected(s.result->error());
            return false;
        }
        if (auto c = jobs.consume(s.index, std::span(s.out).first(**s.result)); !c) {
            outcome = c;
            return false;
        }
        return true;
    };
    read_ahead::run(nslots, workers, {.produce = produce, .work = work, .consume = consume, .cost = {}});
    return outcome;
}

}  // namespace format::detail
