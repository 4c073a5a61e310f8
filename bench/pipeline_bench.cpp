// Throughput and peak memory of the two pipelines on one large file.
// Usage: pipeline_bench [size_mib] [work_folder]
// Peak memory must not grow with the file's size.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "bench_util.h"
#include "crypto.h"
#include "pipeline.h"

namespace fs = std::filesystem;

namespace {

// Half random, half repetitive text: something between the best and worst case for DEFLATE.
void make_input(const fs::path& p, std::uint64_t mib) {
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<char> block(1 << 20);
    // Each 1 MiB block holds 131,072 eight-byte words: the first 65,536 are fresh random values
    // and the rest repeat one fixed pattern.
    for (std::uint64_t i = 0; i < mib; ++i) {
        for (std::size_t k = 0; k < block.size(); k += 8) {
            std::uint64_t v = (k < block.size() / 2) ? rng() : 0x2065766e61726f43ULL;  // "Corvane "
            std::memcpy(&block[k], &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // strtoull yields 0 for a non-numeric argument, which gives an empty input file.
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "corvane-pipeline-bench";
    fs::create_directories(work);
    const fs::path input = work / "input.bin";
    const fs::path container = work / "input.enc";
    const fs::path out = work / "restored";
    // Clears any restored tree left by an earlier run in the same work folder.
    fs::remove_all(out);

    make_input(input, mib);
    // getrusage reports a high-water mark, so rss1 and rss2 can never be lower than rss0, and a
    // pipeline's own peak shows only where it rises above everything before it.
    const long rss0 = bench::peak_rss_kib();
    // One MiB is 1.048576 MB, so the default 512 MiB is reported as about 536.9 MB.
    const double mb = static_cast<double>(mib) * 1.048576;

    auto t0 = std::chrono::steady_clock::now();
    auto e = pipeline::encrypt_paths({input}, container, "banc d'essai du pipeline", crypto::DEFAULT_KDF_PARAMS);
    const double te = bench::seconds_since(t0);
    if (!e) {
        std::fprintf(stderr, "encrypt: %s\n", e.error().message().c_str());
        return 1;
    }
    const long rss1 = bench::peak_rss_kib();

    t0 = std::chrono::steady_clock::now();
    auto d = pipeline::decrypt_to_dir(container, out, "banc d'essai du pipeline");
    const double td = bench::seconds_since(t0);
    if (!d) {
        std::fprintf(stderr, "decrypt: %s\n", d.error().message().c_str());
        return 1;
    }
    const long rss2 = bench::peak_rss_kib();

    std::printf("file: %llu MiB\n", static_cast<unsigned long long>(mib));
    // Dividing KiB by 1024 prints MiB, and where the peak cannot be read, -1 / 1024 truncates to
    // 0.
    std::printf("encrypt (pack + seal + read-back): %.2f s, %.1f MB/s, peak RSS %ld MiB\n", te, mb / te, rss1 / 1024);
    std::printf("decrypt (open + extract):          %.2f s, %.1f MB/s, peak RSS %ld MiB\n", td, mb / td, rss2 / 1024);
    std::printf("peak RSS before the pipelines: %ld MiB\n", rss0 / 1024);
    fs::remove_all(work);
    return 0;
}
