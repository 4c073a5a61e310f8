// Internal, for tests: the extractor's sizes that tests and fuzzing change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace archive::seams {

// Where the extractor cuts a long payload to inflate its pieces on all the
// workers: payloads longer than `from`, pieces of at least `min` bytes, and
// of about `max` where no block may start; a piece inflated speculatively
// has `out_capacity` bytes of output. Tests and fuzzing make them small.
struct CutSizes {
    std::uint64_t from;
    std::size_t min;
    std::size_t max;
    std::size_t out_capacity;
};
extern CutSizes cut_sizes;

}  // namespace archive::seams
