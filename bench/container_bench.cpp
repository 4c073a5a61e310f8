// Container throughput: encrypts a large file (read-back check included) and
// decrypts it, next to `cp` + `sync` of the same file and to one core of
// `openssl speed -evp aes-256-gcm`.
//
//   container_bench [--dir FOLDER] [--size-mib N] [--runs N]
//
// FOLDER should be on the disk you care about (not a tmpfs); default ".".
// Each timing is the best of N runs (default 2), which tames a busy machine.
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
#endif

#include "bench_util.h"
#include "format.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string quote(const fs::path& p) {
    std::string s = "'";
    for (char c : p.string()) s += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

bool make_input(const fs::path& p, std::uint64_t size) {
    auto f = format::File::create_new(p);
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
    int runs = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) base = argv[++i];
        else if (a == "--size-mib" && i + 1 < argc) size_mib = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--dir FOLDER] [--size-mib N] [--runs N]\n", argv[0]);
            return 2;
        }
    }
    const std::uint64_t size = size_mib << 20;
    const fs::path dir = base / format::random_tmp_name("corvane-bench-");
    fs::create_directories(dir);
    const fs::path src = dir / "input", copy = dir / "copy", enc = dir / "input.enc",
                   dec = dir / "output";
    std::printf("file: %llu MiB in %s, %u hardware threads\n",
                static_cast<unsigned long long>(size_mib), dir.c_str(),
                std::thread::hardware_concurrency());
    if (!make_input(src, size)) {
        std::fprintf(stderr, "cannot write the input file\n");
        fs::remove_all(dir);
        return 1;
    }
    const double mb = static_cast<double>(size) / 1e6;

    double t_cp = 1e300, t_enc = 1e300, t_dec = 1e300;
    bool ok = true;
    const std::string cmd = "cp " + quote(src) + " " + quote(copy) + " && sync";
    for (int run = 0; run < runs; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
        t_cp = std::min(t_cp, seconds_since(t0));
        fs::remove(copy);

        t0 = std::chrono::steady_clock::now();
        auto e = format::encrypt_file(src, enc, "mot de passe de banc d'essai",
                                      crypto::DEFAULT_KDF_PARAMS);
        t_enc = std::min(t_enc, seconds_since(t0));
        if (!e) std::fprintf(stderr, "encryption failed: %s\n", e.error().message().c_str());

        t0 = std::chrono::steady_clock::now();
        auto d = format::decrypt_file(enc, dec, "mot de passe de banc d'essai");
        t_dec = std::min(t_dec, seconds_since(t0));
        if (!d) std::fprintf(stderr, "decryption failed: %s\n", d.error().message().c_str());
        ok = ok && e && d;
        fs::remove(enc);
        fs::remove(dec);
    }

    const double ossl = openssl_speed_mbs();
    std::printf("%-34s %8.1f MB/s  %6.2f s\n", "cp + sync", mb / t_cp, t_cp);
    std::printf("%-34s %8.1f MB/s  %6.2f s   %.2fx cp+sync time (target <= 2)\n",
                "encrypt (read-back, 2x Argon2id)", mb / t_enc, t_enc, t_enc / t_cp);
    std::printf("%-34s %8.1f MB/s  %6.2f s   %.2fx cp+sync time (target <= 1.5)\n", "decrypt",
                mb / t_dec, t_dec, t_dec / t_cp);
    if (ossl > 0) {
        std::printf("%-34s %8.1f MB/s\n", "openssl speed aes-256-gcm, 1 core", ossl);
        std::printf("encrypt / openssl one core: %.2fx   decrypt / openssl one core: %.2fx\n",
                    (mb / t_enc) / ossl, (mb / t_dec) / ossl);
    } else {
        std::printf("openssl speed: unavailable\n");
    }
    std::printf("peak RSS: %ld MiB\n", bench::peak_rss_mib());
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
