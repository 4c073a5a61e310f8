// Internal to the extractor: how many files an extraction may hold open.
#pragma once

#include <algorithm>
#include <cstddef>

#include "fs/handle_limit.h"

namespace archive::detail {

// Files open at most, written or being written: each written file stays
// open until its flush.
inline constexpr std::size_t MAX_KEPT = 32768;

// Handles for the files kept open until their flush (a file's handle sees
// a write-back error for sure): during a durable extraction the soft handle
// limit is raised toward the hard one (as far as MAX_KEPT needs; the event
// loops here poll, so high descriptors do not matter), and put back after.
class HandleBudget {
public:
    explicit HandleBudget(bool raise) : raised_(raise), limit_(handle_limit::enter(raise, MAX_KEPT * 2 + 1024, 1024)) {}
    ~HandleBudget() { handle_limit::leave(raised_); }
    HandleBudget(const HandleBudget&) = delete;
    HandleBudget& operator=(const HandleBudget&) = delete;

    // Half the limit is ours: files being written (at most tasks()), and
    // those written and kept open until their flush (files() in all).
    std::size_t tasks() const { return std::clamp<std::size_t>(limit_ / 8, 8, 256); }
    std::size_t files() const {
        return std::clamp<std::size_t>(limit_ / 2 - std::min<std::size_t>(limit_ / 2, 64), 2 * tasks(), MAX_KEPT);
    }

private:
    const bool raised_;
    const std::size_t limit_;
};

}  // namespace archive::detail
