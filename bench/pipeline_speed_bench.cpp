// The engine side of bench/speed.sh: generates the fixed data sets and runs
// one pipeline per process, so each run's peak RSS is its own.
//
//   pipeline_speed_bench gen FOLDER [many|few] data set into FOLDER (created)
//       many (default): 200 text files of 1 MiB, two random files of 100 MiB,
//                       5,000 small text files of 1 to 16 KiB in 50 folders
//       few:            100 text files of 1 MiB, one random file of 100 MiB,
//                       8 small text files
//       large:          one file of 1 GiB, text and random bytes in
//                       alternate runs of 1 MiB (half compressible)
//       tiny:           200,000 text files of about 1 KiB in 2,000 folders
//       small:          20,000 text files of 1 to 16 KiB in 200 folders
//   pipeline_speed_bench enc INPUT... OUT.enc  encryption with DEFAULT_KDF_PARAMS
//   pipeline_speed_bench dec IN.enc OUTDIR     decryption
//   pipeline_speed_bench kdf                   two Argon2id derivations
//
// enc, dec and kdf print one line: "<seconds> <peak RSS KiB> <CPU seconds>".
// The password comes from CORVANE_BENCH_PASSWORD (a fixed text otherwise).

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "crypto.h"
#include "pipeline.h"

namespace fs = std::filesystem;

namespace {

std::string password() {
    const char* p = std::getenv("CORVANE_BENCH_PASSWORD");
    return p ? p : "banc d'essai : vitesse des pipelines";
}

// Text-like bytes: words drawn from a skewed vocabulary, with punctuation and
// line breaks, so DEFLATE at level 6 lands near what it does on prose or code.
class TextGen {
public:
    explicit TextGen(std::uint64_t seed) : rng_(seed) {
        static const char* syllables[] = {"ar", "be", "co", "de", "en", "fi",  "ga", "hu",  "in",   "jo", "ka",
                                          "le", "mo", "ne", "or", "pa", "qui", "ro", "si",  "te",   "un", "va",
                                          "wo", "xe", "ys", "zu", "ch", "st",  "tr", "ion", "ment", "eur"};
        std::mt19937_64 vr(seed ^ 0x5eed);
        for (int i = 0; i < 4000; ++i) {
            std::string w;
            const int n = 1 + static_cast<int>(vr() % 4);
            for (int k = 0; k < n; ++k) w += syllables[vr() % (sizeof syllables / sizeof *syllables)];
            words_.push_back(w);
        }
    }

    void fill(std::string& out, std::size_t n) {
        out.clear();
        out.reserve(n + 64);
        std::size_t line = 0;
        while (out.size() < n) {
            // Zipf-like: small indexes are much more frequent.
            const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
            const auto idx = static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(words_.size()));
            const std::string& w = words_[std::min(idx, words_.size() - 1)];
            out += w;
            line += w.size() + 1;
            const auto r = rng_() % 100;
            if (r < 6) {
                out += ", ";
            } else if (r < 9) {
                out += ". ";
            } else if (r < 10) {
                out += std::to_string(rng_() % 100000);
                out += ' ';
            } else {
                out += ' ';
            }
            if (line > 72) {
                out += '\n';
                line = 0;
            }
        }
        out.resize(n);
    }

    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
    std::vector<std::string> words_;
};

void write_bytes(const fs::path& p, const char* data, std::size_t n) {
    std::ofstream out(p, std::ios::binary);
    out.write(data, static_cast<std::streamsize>(n));
}

int generate(const fs::path& root, bool few) {
    fs::create_directories(root / "texts");
    fs::create_directories(root / "random");
    TextGen gen(42);
    std::string buf;
    const int texts = few ? 100 : 200;
    const int blobs = few ? 1 : 2;
    const int smalls = few ? 8 : 5000;
    for (int i = 0; i < texts; ++i) {
        gen.fill(buf, std::size_t{1} << 20);
        char name[32];
        std::snprintf(name, sizeof name, "doc%03d.txt", i);
        write_bytes(root / "texts" / name, buf.data(), buf.size());
    }
    std::vector<std::uint64_t> block((std::size_t{1} << 20) / 8);
    for (int f = 0; f < blobs; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "blob%d.bin", f);
        std::ofstream out(root / "random" / name, std::ios::binary);
        for (int m = 0; m < 100; ++m) {
            for (auto& v : block) v = gen.rng()();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    // Small files, 100 a folder, 1 to 16 KiB, text-like.
    for (int i = 0; i < smalls; ++i) {
        char dname[32];
        char fname[32];
        std::snprintf(dname, sizeof dname, "d%02d", i / 100);
        std::snprintf(fname, sizeof fname, "f%04d.txt", i);
        const fs::path dir = root / "small" / dname;
        if (i % 100 == 0) fs::create_directories(dir);
        const std::size_t size = 1024 + gen.rng()() % (15 * 1024 + 1);
        gen.fill(buf, size);
        write_bytes(dir / fname, buf.data(), buf.size());
    }
    return 0;
}

// One long payload: the shape that one core inflates unless its stream is
// cut among the workers.
int generate_large(const fs::path& root) {
    fs::create_directories(root);
    TextGen gen(43);
    std::string buf;
    std::vector<std::uint64_t> block((std::size_t{1} << 20) / 8);
    std::ofstream out(root / "large.bin", std::ios::binary);
    for (int m = 0; m < 1024; ++m) {
        if (m % 2 == 0) {
            gen.fill(buf, std::size_t{1} << 20);
            out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        } else {
            for (auto& v : block) v = gen.rng()();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    return out ? 0 : 1;
}

// Many small text files, 100 a folder, of `min` to `max` bytes.
int generate_files(const fs::path& root, int files, std::size_t min, std::size_t max) {
    TextGen gen(44);
    std::string buf;
    for (int i = 0; i < files; ++i) {
        char dname[32];
        char fname[32];
        std::snprintf(dname, sizeof dname, "d%04d", i / 100);
        std::snprintf(fname, sizeof fname, "f%06d.txt", i);
        const fs::path dir = root / dname;
        if (i % 100 == 0) fs::create_directories(dir);
        gen.fill(buf, min + gen.rng()() % (max - min + 1));
        write_bytes(dir / fname, buf.data(), buf.size());
    }
    return 0;
}

void report(double seconds) { std::printf("%.3f %ld %.2f\n", seconds, bench::peak_rss_kib(), bench::cpu_seconds()); }

// Times one pipeline and reports it; with CORVANE_BENCH_PHASES, also the time
// to its first progress call, from there to its last, and the rest.
template <typename Run>
int timed_run(const char* what, const std::array<const char*, 3>& phases, Run run) {
    const auto t0 = std::chrono::steady_clock::now();
    double first = -1, last = -1;
    auto r = run([&](pipeline::ProgressUpdate u) {
        last = bench::seconds_since(t0);
        if (u.chunk_index == 0) first = last;
        return true;
    });
    const double t = bench::seconds_since(t0);
    if (std::getenv("CORVANE_BENCH_PHASES"))
        std::fprintf(stderr, "%s %.3f s, %s %.3f s, %s %.3f s\n", phases[0], first, phases[1], last - first, phases[2],
                     t - last);
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
        return 1;
    }
    report(t);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: %s gen FOLDER [many|few|large|tiny|small] | enc INPUT... OUT.enc | dec IN.enc OUTDIR | kdf\n",
            argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "gen" && argc == 3) return generate(argv[2], false);
    if (mode == "gen" && argc == 4 && std::strcmp(argv[3], "large") == 0) return generate_large(argv[2]);
    if (mode == "gen" && argc == 4 && std::strcmp(argv[3], "tiny") == 0)
        return generate_files(argv[2], 200000, 900, 1100);
    if (mode == "gen" && argc == 4 && std::strcmp(argv[3], "small") == 0)
        return generate_files(argv[2], 20000, 1024, 16 * 1024);
    if (mode == "gen" && argc == 4 && (std::strcmp(argv[3], "many") == 0 || std::strcmp(argv[3], "few") == 0))
        return generate(argv[2], std::strcmp(argv[3], "few") == 0);
    if (mode == "enc" && argc >= 4) {
        std::vector<fs::path> inputs(argv + 2, argv + argc - 1);
        // Packing and the first derivation end at the first chunk, sealing at
        // the last; the read-back check and the placing follow.
        return timed_run("encrypt", {"pack+kdf", "seal", "check+place"}, [&](const pipeline::ProgressSink& sink) {
            return pipeline::encrypt_paths_with_progress(inputs, argv[argc - 1], password(), crypto::DEFAULT_KDF_PARAMS,
                                                         sink);
        });
    }
    if (mode == "dec" && argc == 4) {
        return timed_run("decrypt", {"kdf", "decrypt", "extract+place"}, [&](const pipeline::ProgressSink& sink) {
            return pipeline::decrypt_to_dir_with_progress(argv[2], argv[3], password(), sink);
        });
    }
    if (mode == "kdf") {
        const auto salt = crypto::generate_salt();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 2; ++i) {
            auto k = crypto::derive_key(password(), salt, crypto::DEFAULT_KDF_PARAMS);
            if (!k) {
                std::fprintf(stderr, "kdf: %s\n", crypto::message(k.error()).c_str());
                return 1;
            }
        }
        report(bench::seconds_since(t0));
        return 0;
    }
    std::fprintf(stderr, "bad arguments\n");
    return 2;
}
