// Container throughput: encrypts a large file (read-back check included),
// decrypts it, and restores it through the decrypt pipeline (chunks streamed
// into the extractor, flushed before placement), next to `cp` + `sync` of
// the same file and to one core of `openssl speed -evp aes-256-gcm`.
//
//   container_bench [--dir FOLDER] [--size-mib N] [--runs N]
//
// FOLDER should be on the disk you care about (not a tmpfs); default ".".
// Each timing is the median of N runs (default 3); see main for the order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#else
#include <unistd.h>
#endif

#include "bench_util.h"
#include "format.h"
#include "pipeline.h"
#include "temporary_names.h"

namespace fs = std::filesystem;

namespace {

// Each timed step starts on a quiet disk: earlier steps leave write-back,
// journal commits and discards of removed files running for a while.
void settle() {
#ifndef _WIN32
    ::sync();
#endif
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "0.91 1.20 0.88": every run's time, in run order.
std::string all(const std::vector<double>& v) {
    std::string s;
    char buf[32];
    for (double x : v) {
        std::snprintf(buf, sizeof buf, s.empty() ? "%.2f" : " %.2f", x);
        s += buf;
    }
    return s;
}

std::string quote(const fs::path& p) {
    std::string s = "'";
    for (char c : p.string()) s += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

bool make_input(const fs::path& p, std::uint64_t size) {
    auto f = io::File::create_new(p);
    if (!f) return false;
    std::vector<std::uint8_t> buf(format::CHUNK_SIZE);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size;) {
        for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(buf.data() + i, &x, 8);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
        if (!f->write_all(std::span(buf).first(n))) return false;
        done += n;
    }
    return static_cast<bool>(f->sync());
}

// One core of AES-256-GCM on 1 MiB blocks, in MB/s, or 0 when unavailable.
double openssl_speed_mbs() {
    FILE* p = popen("openssl speed -evp aes-256-gcm -seconds 2 -bytes 1048576 2>/dev/null", "r");
    if (!p) return 0;
    char line[512];
    double kbs = 0;
    while (std::fgets(line, sizeof line, p)) {
        if (std::strncmp(line, "AES-256-GCM", 11) == 0 || std::strncmp(line, "aes-256-gcm", 11) == 0) {
            const char* num = line + 11;
            kbs = std::strtod(num, nullptr);  // in thousands of bytes per second
        }
    }
    pclose(p);
    return kbs / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base = ".";
    std::uint64_t size_mib = 1024;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            base = argv[++i];
        else if (a == "--size-mib" && i + 1 < argc)
            size_mib = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--dir FOLDER] [--size-mib N] [--runs N]\n", argv[0]);
            return 2;
        }
    }
    const std::uint64_t size = size_mib << 20;
    const fs::path dir = base / ("corvane-bench-" + fs_util::random_suffix());
    fs::create_directories(dir);
    const fs::path src = dir / "input", copy = dir / "copy", enc = dir / "input.enc", kept = dir / "kept.enc",
                   dec = dir / "output", packed = dir / "packed.enc", restored = dir / "restored";
    std::printf("file: %llu MiB in %s, %u hardware threads\n", static_cast<unsigned long long>(size_mib), dir.c_str(),
                std::thread::hardware_concurrency());
    if (!make_input(src, size)) {
        std::fprintf(stderr, "cannot write the input file\n");
        fs::remove_all(dir);
        return 1;
    }
    const double mb = static_cast<double>(size) / 1e6;

    // The four steps run in a rotating order, each preceded by a settled
    // disk, and each result is the median over the runs: on some machines
    // (virtual ones above all) a step right after another large write is much
    // slower, whichever step it is. The decryption reads a container made
    // before the runs, so it does not depend on the order.
    const std::string cmd = "cp " + quote(src) + " " + quote(copy) + " && sync";
    if (auto e = format::encrypt_file(src, kept, "mot de passe de banc d'essai", crypto::DEFAULT_KDF_PARAMS); !e) {
        std::fprintf(stderr, "encryption failed: %s\n", e.error().message().c_str());
        fs::remove_all(dir);
        return 1;
    }
    if (auto e = pipeline::encrypt_paths({src}, packed, "mot de passe de banc d'essai", crypto::DEFAULT_KDF_PARAMS);
        !e) {
        std::fprintf(stderr, "encryption failed: %s\n", e.error().message().c_str());
        fs::remove_all(dir);
        return 1;
    }
    std::vector<double> t_cp, t_enc, t_dec, t_restore;
    bool ok = true;
    for (int run = 0; run < runs; ++run) {
        for (int step = 0; step < 4; ++step) {
            settle();
            const auto t0 = std::chrono::steady_clock::now();
            switch ((run + step) % 4) {
                case 0:
                    if (std::system(cmd.c_str()) != 0) {
                        std::fprintf(stderr, "cp failed\n");
                        ok = false;
                    }
                    t_cp.push_back(bench::seconds_since(t0));
                    fs::remove(copy);
                    break;
                case 1: {
                    auto e = format::encrypt_file(src, enc, "mot de passe de banc d'essai", crypto::DEFAULT_KDF_PARAMS);
                    t_enc.push_back(bench::seconds_since(t0));
                    if (!e) {
                        std::fprintf(stderr, "encryption failed: %s\n", e.error().message().c_str());
                        ok = false;
                    }
                    fs::remove(enc);
                    break;
                }
                case 3: {
                    auto d = pipeline::decrypt_to_dir(packed, restored, "mot de passe de banc d'essai");
                    t_restore.push_back(bench::seconds_since(t0));
                    if (!d) {
                        std::fprintf(stderr, "restore failed: %s\n", d.error().message().c_str());
                        ok = false;
                    }
                    fs::remove_all(restored);
                    break;
                }
                default: {
                    auto d = format::decrypt_file(kept, dec, "mot de passe de banc d'essai");
                    t_dec.push_back(bench::seconds_since(t0));
                    if (!d) {
                        std::fprintf(stderr, "decryption failed: %s\n", d.error().message().c_str());
                        ok = false;
                    }
                    fs::remove(dec);
                    break;
                }
            }
        }
    }
    const double cp_s = median(t_cp), enc_s = median(t_enc), dec_s = median(t_dec), restore_s = median(t_restore);

    const double ossl = openssl_speed_mbs();
    std::printf("median of %d runs\n", runs);
    std::printf("%-34s %8.1f MB/s  %6.2f s   (%s)\n", "cp + sync", mb / cp_s, cp_s, all(t_cp).c_str());
    std::printf("%-34s %8.1f MB/s  %6.2f s   %.2fx cp+sync time (target <= 2)   (%s)\n",
                "encrypt (read-back, 2x Argon2id)", mb / enc_s, enc_s, enc_s / cp_s, all(t_enc).c_str());
    std::printf("%-34s %8.1f MB/s  %6.2f s   %.2fx cp+sync time (target <= 1.5) (%s)\n", "decrypt", mb / dec_s, dec_s,
                dec_s / cp_s, all(t_dec).c_str());
    std::printf("%-34s %8.1f MB/s  %6.2f s   %.2fx cp+sync time (target <= 1.5) (%s)\n", "restore (decrypt pipeline)",
                mb / restore_s, restore_s, restore_s / cp_s, all(t_restore).c_str());
    if (ossl > 0) {
        std::printf("%-34s %8.1f MB/s\n", "openssl speed aes-256-gcm, 1 core", ossl);
        std::printf("encrypt / openssl one core: %.2fx   decrypt / openssl one core: %.2fx\n", (mb / enc_s) / ossl,
                    (mb / dec_s) / ossl);
    } else {
        std::printf("openssl speed: unavailable\n");
    }
    std::printf("peak RSS: %ld MiB\n", bench::peak_rss_mib());
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
