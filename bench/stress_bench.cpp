// Driver of bench/stress.sh: large round trips through the engine, timed.
//   stress_bench tree DIR COUNT          COUNT small files in nested folders
//   stress_bench flat DIR COUNT          COUNT small files in one folder
//   stress_bench encrypt OUT.enc PATH... pipeline encryption
//   stress_bench decrypt IN.enc DIR      pipeline decryption
//   stress_bench seal FILE OUT.enc       container layer only (no compression)
//   stress_bench open IN.enc FILE        container layer only
// Prints the elapsed time and peak memory of each step; exits 1 on an error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "crypto.h"
#include "format.h"
#include "pipeline.h"

namespace fs = std::filesystem;

namespace {

const char* const PASSWORD = "stress: un mot de passe assez long";

int report(const char* step, std::chrono::steady_clock::time_point t0, const std::string& error) {
    const double s = bench::seconds_since(t0);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: FAILED after %.1f s: %s\n", step, s, error.c_str());
        return 1;
    }
    std::printf("%-8s %8.1f s   peak RSS %ld MiB\n", step, s, bench::peak_rss_mib());
    return 0;
}

// 100 files per folder, folders 100 to a parent, each file's content naming it.
int make_tree(const fs::path& dir, long count) {
    char folder_name[32], sub_name[32], file_name[32];
    fs::path folder;
    for (long i = 0; i < count; ++i) {
        if (i % 100 == 0) {
            std::snprintf(folder_name, sizeof folder_name, "d%ld", i / 10000);
            std::snprintf(sub_name, sizeof sub_name, "e%ld", i / 100 % 100);
            folder = dir / folder_name / sub_name;
            fs::create_directories(folder);
        }
        std::snprintf(file_name, sizeof file_name, "f%ld.txt", i);
        std::ofstream(folder / file_name) << "fichier " << i << '\n';
    }
    return 0;
}

// Every file in one folder, each file's content naming it.
int make_flat(const fs::path& dir, long count) {
    fs::create_directories(dir);
    char file_name[32];
    for (long i = 0; i < count; ++i) {
        std::snprintf(file_name, sizeof file_name, "f%ld.txt", i);
        std::ofstream(dir / file_name) << "fichier " << i << '\n';
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: see the comment at the top of bench/stress_bench.cpp\n");
        return 2;
    }
    const std::string cmd = argv[1];
    const auto t0 = std::chrono::steady_clock::now();
    if (cmd == "tree") return make_tree(argv[2], std::atol(argv[3]));
    if (cmd == "flat") return make_flat(argv[2], std::atol(argv[3]));
    if (cmd == "encrypt") {
        std::vector<fs::path> paths(argv + 3, argv + argc);
        auto r = pipeline::encrypt_paths(paths, argv[2], PASSWORD, crypto::DEFAULT_KDF_PARAMS);
        if (r && !r->empty()) return report("encrypt", t0, std::to_string(r->size()) + " items left out");
        return report("encrypt", t0, r ? "" : r.error().message());
    }
    if (cmd == "decrypt") {
        auto r = pipeline::decrypt_to_dir(argv[2], argv[3], PASSWORD);
        return report("decrypt", t0, r ? "" : r.error().message());
    }
    if (cmd == "seal") {
        auto r = format::encrypt_file(argv[2], argv[3], PASSWORD, crypto::DEFAULT_KDF_PARAMS);
        return report("seal", t0, r ? "" : r.error().message());
    }
    if (cmd == "open") {
        auto r = format::decrypt_file(argv[2], argv[3], PASSWORD);
        return report("open", t0, r ? "" : r.error().message());
    }
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
}
