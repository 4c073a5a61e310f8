// Cost of judging a 1 MiB block incompressible, next to compressing it at
// level 6, for text and for noise.
// Usage: block_judge_bench [repeats]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "compress/compress.h"

int main(int argc, char** argv) {
    // A missing or non-numeric argument makes atoi return 0, so the clamp keeps at least one
    // repeat and avoids dividing by zero in the per-call times below.
    const int repeats = std::max(1, argc > 1 ? std::atoi(argv[1]) : 50);
    constexpr std::size_t MIB = std::size_t{1} << 20;
    std::vector<std::uint8_t> noise(MIB);
    std::mt19937_64 rng(7);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> text;
    // Lines are appended until the text reaches one MiB, then it is cut to exactly MIB bytes, so
    // text and noise are judged and compressed at the same size.
    for (unsigned i = 0; text.size() < MIB; ++i) {
        const std::string line =
            "ligne " + std::to_string(rng() % 100000) + " : un texte ordinaire, " + std::to_string(i % 97) + " fois\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(MIB);

    auto deflater = compress::BlockDeflater::create(compress::LEVEL);
    if (!deflater) {
        std::fprintf(stderr, "no encoder\n");
        return 1;
    }
    bulk_memory::WipedBytes out;
    std::printf("%-6s %14s %16s %8s\n", "block", "judge ms/MiB", "level 6 ms/MiB", "judged");
    // judged counts the repeats that flagged the block incompressible and is printed as
    // judged/repeats, for example 50/50 for noise.
    for (const auto& [name, data] : {std::pair{"text", &text}, std::pair{"noise", &noise}}) {
        int judged = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) judged += compress::looks_incompressible(*data) ? 1 : 0;
        // Total seconds times 1000 over repeats gives milliseconds per call: 0.5 s over 50 repeats
        // prints 10.000.
        const double judge = bench::seconds_since(t0) * 1000 / repeats;
        t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) {
            // The same deflater and output buffer serve every call, and any failed block ends the
            // program with status 1.
            if (!compress::deflate_block(*deflater, {}, *data, true, out)) return 1;
        }
        const double level6 = bench::seconds_since(t0) * 1000 / repeats;
        std::printf("%-6s %14.3f %16.3f %5d/%d\n", name, judge, level6, judged, repeats);
    }
}
