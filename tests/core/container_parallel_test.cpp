// The chunk loop with its reader thread and workers: the caller's side sees
// the chunks, errors and exceptions a sequential loop would give.
#include "container/container_parallel.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive_test_util.h"

namespace {

using format::FormatError;
using format::Result;
using format::detail::ChunkJobs;

constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t COUNT = 64;
constexpr std::size_t CAP = 4096;

FormatError error_at(const char* where, std::uint64_t i) {
    return FormatError(io::IoError::custom(io::IoErrorKind::Other, std::string(where) + " " + std::to_string(i)));
}

// What the caller's side saw: the chunks consumed, in order, and the outcome.
struct Outcome {
    std::vector<std::uint64_t> consumed;
    bool all_on_caller = true;
    bool contents_ok = true;
    Result<void> outcome{};
    std::string thrown;
};

// Chunk i is i % 251 + 1 bytes of value i % 256; the work adds one to each.
Outcome run(std::uint64_t fail_produce, std::uint64_t fail_work, std::uint64_t fail_consume,
            std::uint64_t throw_produce = NONE, bool produce_anywhere = false) {
    return archive_test::within_seconds(10, [=] {
        Outcome r;
        const auto caller = std::this_thread::get_id();
        ChunkJobs jobs;
        jobs.produce = [=](std::uint64_t i, std::span<std::uint8_t> in) -> Result<std::size_t> {
            if (i == throw_produce) throw std::runtime_error("lecture " + std::to_string(i));
            if (i == fail_produce) return std::unexpected(error_at("lecture", i));
            const std::size_t len = i % 251 + 1;
            for (std::size_t k = 0; k < len; ++k) in[k] = static_cast<std::uint8_t>(i);
            return len;
        };
        jobs.produce_anywhere = produce_anywhere;
        jobs.work = [=](std::uint64_t i, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out) -> Result<std::size_t> {
            if (i == fail_work) return std::unexpected(error_at("calcul", i));
            for (std::size_t k = 0; k < in.size(); ++k) out[k] = static_cast<std::uint8_t>(in[k] + 1);
            return in.size();
        };
        jobs.consume = [&](std::uint64_t i, std::span<std::uint8_t> out) -> Result<void> {
            if (std::this_thread::get_id() != caller) r.all_on_caller = false;
            if (out.size() != i % 251 + 1) r.contents_ok = false;
            for (std::uint8_t b : out)
                if (b != static_cast<std::uint8_t>(i + 1)) r.contents_ok = false;
            if (i == fail_consume) return std::unexpected(error_at("écriture", i));
            r.consumed.push_back(i);
            return {};
        };
        try {
            r.outcome = format::detail::run_chunks(COUNT, CAP, CAP + 16, jobs);
        } catch (const std::runtime_error& e) {
            r.thrown = e.what();
        }
        return r;
    });
}

std::vector<std::uint64_t> first(std::uint64_t n) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t i = 0; i < n; ++i) v.push_back(i);
    return v;
}

TEST(ChunkLoop, ChunksReachTheCallerInOrder) {
    ASSERT_GT(format::detail::worker_count(COUNT), 1u) << "one core: the loop runs inline";
    for (int repeat = 0; repeat < 20; ++repeat) {
        const Outcome r = run(NONE, NONE, NONE);
        ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message();
        EXPECT_EQ(r.consumed, first(COUNT));
        EXPECT_TRUE(r.all_on_caller);
        EXPECT_TRUE(r.contents_ok);
    }
}

// Whichever job fails, the error reported is that of the first chunk by
// index, every chunk before it is consumed, and none after it; the same when
// the workers read their own chunks.
TEST(ChunkLoop, TheFirstFailingChunkDecides) {
    struct Case {
        const char* name;
        std::uint64_t produce, work, consume;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"read", 7, NONE, NONE, "lecture 7"},
        {"work", NONE, 5, NONE, "calcul 5"},
        {"write", NONE, NONE, 9, "écriture 9"},
        {"first chunk read", 0, NONE, NONE, "lecture 0"},
        {"last chunk read", COUNT - 1, NONE, NONE, "lecture 63"},
        {"read before a write", 3, NONE, 8, "lecture 3"},
        {"write before a read", 20, NONE, 2, "écriture 2"},
        {"work before a read", 30, 29, NONE, "calcul 29"},
        {"read and work on one chunk", 12, 12, NONE, "lecture 12"},
    };
    for (const auto& c : cases) {
        for (bool anywhere : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (anywhere ? ", read on the workers" : ""));
            for (int repeat = 0; repeat < 10; ++repeat) {
                const Outcome r = run(c.produce, c.work, c.consume, NONE, anywhere);
                ASSERT_FALSE(r.outcome.has_value());
                ASSERT_NE(r.outcome.error().io_error(), nullptr);
                EXPECT_EQ(r.outcome.error().io_error()->message, c.expected);
                const std::uint64_t at = std::min({c.produce, c.work, c.consume});
                EXPECT_EQ(r.consumed, first(at));
                EXPECT_TRUE(r.all_on_caller && r.contents_ok);
            }
        }
    }
}

// An exception from the reading job is thrown again on the caller's thread,
// in its place in chunk order, and an earlier failure still wins.
TEST(ChunkLoop, AnExceptionWhileReadingReachesTheCaller) {
    Outcome r = run(NONE, NONE, NONE, 10);
    EXPECT_EQ(r.thrown, "lecture 10");
    EXPECT_EQ(r.consumed, first(10));
    r = run(NONE, NONE, 4, 10);
    EXPECT_TRUE(r.thrown.empty());
    ASSERT_FALSE(r.outcome.has_value());
    EXPECT_EQ(r.outcome.error().io_error()->message, "écriture 4");
}

}  // namespace
