// The loop behind the archive writer and the chunk loop: items come out in
// order, and the reader stops ahead while what is in flight costs the budget.
#include "base/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive_test_util.h"
#include "base/engine_threads.h"

namespace {

TEST(ReadAhead, ReaderStaysWithinTheCostBudgetAndItemsComeInOrder) {
    struct Case {
        const char* name;
        std::size_t slots;
        std::size_t budget;
        std::vector<std::size_t> costs;  // per item
    };
    std::vector<std::size_t> cheap(300, 10);
    std::vector<std::size_t> mixed;
    for (int i = 0; i < 120; ++i) mixed.push_back(i % 3 == 0 ? 80 : 5);  // some dearer than the budget alone
    const std::vector<Case> cases = {
        {"cheap items, the budget binds before the slots", 64, 100, cheap},
        {"items dearer than the whole budget still pass", 16, 50, mixed},
        {"no budget: only the slots bind", 8, SIZE_MAX, cheap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t max_cost = *std::max_element(c.costs.begin(), c.costs.end());
        std::vector<std::size_t> item_of(c.slots);
        std::size_t next = 0;
        std::atomic<std::size_t> in_flight{0};
        std::atomic<std::size_t> max_in_flight{0};
        std::atomic<std::size_t> max_items{0};
        std::atomic<std::size_t> items{0};
        std::vector<std::size_t> consumed;
        archive_test::within_seconds(10, [&] {
            read_ahead::run(c.slots, 4,
                            {.produce =
                                 [&](std::size_t k) {
                                     if (next == c.costs.size()) return read_ahead::Produced::End;
                                     item_of[k] = next++;
                                     return read_ahead::Produced::Work;
                                 },
                             .work = [](std::size_t, unsigned) {},
                             .consume =
                                 [&](std::size_t k) {
                                     // A slow writer, so that the reader runs as far ahead as it may.
                                     std::this_thread::sleep_for(std::chrono::microseconds(50));
                                     consumed.push_back(item_of[k]);
                                     in_flight -= c.costs[item_of[k]];
                                     --items;
                                     return true;
                                 },
                             .cost =
                                 [&](std::size_t k) {
                                     const std::size_t now = in_flight += c.costs[item_of[k]];
                                     max_in_flight = std::max(max_in_flight.load(), now);
                                     max_items = std::max(max_items.load(), ++items);
                                     return c.costs[item_of[k]];
                                 }},
                            c.budget);
            return 0;
        });
        std::vector<std::size_t> expected(c.costs.size());
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
        EXPECT_EQ(consumed, expected);
        EXPECT_LE(max_items.load(), c.slots);
        if (c.budget != SIZE_MAX) {
            EXPECT_LT(max_in_flight.load(), c.budget + max_cost);
            // The reader did run ahead up to the budget, not one item at a time.
            EXPECT_GE(max_in_flight.load() + max_cost, c.budget);
        } else {
            EXPECT_EQ(max_items.load(), c.slots);
        }
    }
}

TEST(ReadAhead, ThreadsThatCannotStartLeaveTheLoopToThoseThatDid) {
    // No thread, a worker without its reader (both go: all on the caller's
    // thread), a worker and the reader, and some more workers: every item
    // worked on once by a worker that did start, consumed in order, and a
    // reading error thrown after every earlier item.
    struct Restore {
        ~Restore() { threads::fail_after(-1); }
    } restore;
    constexpr unsigned WORKERS = 6;
    constexpr std::size_t ITEMS = 200, SLOTS = 8;
    for (const int granted : {0, 1, 2, 4}) {
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(std::to_string(granted) + " threads" + (fails ? ", reading fails" : ""));
            std::vector<std::size_t> item_of(SLOTS), squared(SLOTS), consumed;
            std::vector<std::atomic<unsigned>> by_worker(WORKERS);
            std::size_t next = 0;
            bool thrown = false;
            threads::fail_after(granted);
            archive_test::within_seconds(10, [&] {
                try {
                    read_ahead::run(SLOTS, WORKERS,
                                    {.produce =
                                         [&](std::size_t k) {
                                             if (fails && next == ITEMS / 2) throw std::runtime_error("lecture");
                                             if (next == ITEMS) return read_ahead::Produced::End;
                                             item_of[k] = next++;
                                             return read_ahead::Produced::Work;
                                         },
                                     .work =
                                         [&](std::size_t k, unsigned w) {
                                             squared[k] = item_of[k] * item_of[k];
                                             ++by_worker.at(w);
                                         },
                                     .consume =
                                         [&](std::size_t k) {
                                             EXPECT_EQ(squared[k], item_of[k] * item_of[k]);
                                             consumed.push_back(item_of[k]);
                                             return true;
                                         },
                                     .cost = {}});
                } catch (const std::runtime_error&) {
                    thrown = true;
                }
                return 0;
            });
            threads::fail_after(-1);
            EXPECT_EQ(thrown, fails);
            const std::size_t done = fails ? ITEMS / 2 : ITEMS;
            ASSERT_EQ(consumed.size(), done);
            for (std::size_t i = 0; i < done; ++i) EXPECT_EQ(consumed[i], i);
            // Workers that could not start did nothing: with fewer than a
            // worker and the reader, only worker 0 (the caller) worked.
            const unsigned started = granted < 2 ? 1 : static_cast<unsigned>(granted) - 1;
            unsigned total = 0;
            for (unsigned w = 0; w < WORKERS; ++w) {
                if (w >= started) {
                    EXPECT_EQ(by_worker[w].load(), 0u) << "worker " << w;
                }
                total += by_worker[w].load();
            }
            EXPECT_EQ(total, done);
        }
    }
}

}  // namespace
