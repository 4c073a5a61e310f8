// The restore road's costs that a large-file benchmark does not show.
//
//   restore_bench durable FOLDER [RUNS]  decrypts, through the pipeline, 20,000
//                                        files of 10 KiB and a 200 MiB tree of
//                                        4 MiB files, each on a quiet disk and
//                                        then with 1 GiB of unrelated dirty
//                                        data on the same volume; prints every
//                                        run's seconds and their median
//   restore_bench throttled FOLDER [MIB_PER_S]
//                                        600 files of 1000 KiB restored onto a
//                                        FUSE view of FOLDER whose writes are
//                                        held to MIB_PER_S (default 40), served
//                                        by a process of its own; prints the
//                                        seconds and the restoring process's
//                                        peak RSS
//   restore_bench make-large OUT.enc MIB a container of MIB MiB of archive in
//                                        64 MiB chunks (the format's largest)
//   restore_bench restore IN.enc OUTDIR  decrypts through the pipeline and
//                                        prints "<seconds> <peak RSS MiB>"
//
// FOLDER should be on the disk you care about (not a tmpfs). The first two
// use only the pipeline's public calls, so the same source can be built
// against an older engine for before-and-after figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive.h"
#include "bench_util.h"
#include "format.h"
#include "container/chunk_layer.h"
#include "pipeline.h"
#include "temporary_names.h"
#include "test_files.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef CORVANE_HAVE_FUSE3
#include "fuse/case_folding_fs.h"
#endif

namespace fs = std::filesystem;

namespace {

const char* const PASSWORD = "mot de passe de banc d'essai";
// Key derivation is not what is measured here.
using test_support::CHEAP_KDF;

void settle() {
#ifndef _WIN32
    ::sync();
#endif
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

std::vector<std::uint8_t> noise(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> out(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void write_new(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    auto f = io::File::create_new(p);
    if (!f || !f->write_all(bytes)) die("cannot write " + p.string());
}

// A container of `count` incompressible files of `size` bytes, `per_folder`
// to a folder, built in `work` and sealed at `out`.
void make_container(const fs::path& work, const fs::path& out, std::size_t count, std::size_t size,
                    std::size_t per_folder) {
    const fs::path src = work / ("src-" + fs_util::random_suffix());
    for (std::size_t i = 0; i < count; ++i) {
        std::string folder = "d", name = "f";  // appended: g++ 12 misreads "d" + to_string() at -O3
        folder += std::to_string(i / per_folder);
        name += std::to_string(i);
        const fs::path p = src / folder / name;
        if (i % per_folder == 0) fs::create_directories(p.parent_path());
        write_new(p, noise(size, i));
    }
    auto r = pipeline::encrypt_paths({src}, out, PASSWORD, CHEAP_KDF);
    fs::remove_all(src);
    if (!r) die("encrypt: " + r.error().message());
}

double restore_once(const fs::path& container, const fs::path& out) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = pipeline::decrypt_to_dir(container, out, PASSWORD);
    const double s = bench::seconds_since(t0);
    if (!r) die("restore: " + r.error().message());
    return s;
}

// Written and left dirty: the page cache holds it until the kernel's own
// write-back, or a flush of the whole volume, takes it to the disk.
void make_dirty(const fs::path& p, std::size_t mib) {
    auto f = io::File::create_new(p);
    if (!f) die("cannot create " + p.string());
    const auto block = noise(1 << 20, 7);
    for (std::size_t i = 0; i < mib; ++i)
        if (!f->write_all(block)) die("cannot write " + p.string());
}

int durable(const fs::path& base, int runs) {
    const fs::path work = base / ("corvane-bench-" + fs_util::random_suffix());
    fs::create_directories(work);
    struct Case {
        const char* name;
        std::size_t count, size, per_folder;
    };
    const Case cases[] = {{"20,000 files of 10 KiB", 20'000, 10 << 10, 1'000},
                          {"200 MiB tree of 4 MiB files", 50, 4 << 20, 10}};
    std::printf("restore, made durable before placement, in %s (%d runs)\n", work.c_str(), runs);
    for (const auto& c : cases) {
        const fs::path container = work / "c.enc";
        make_container(work, container, c.count, c.size, c.per_folder);
        for (const bool dirty : {false, true}) {
            std::vector<double> times;
            for (int run = 0; run < runs; ++run) {
                const fs::path out = work / "out";
                const fs::path other = work / "unrelated.bin";
                settle();
                if (dirty) make_dirty(other, 1024);
                times.push_back(restore_once(container, out));
                fs::remove_all(out);
                fs::remove(other);
            }
            std::vector<double> sorted = times;
            std::sort(sorted.begin(), sorted.end());
            std::printf("%-30s %-22s median %7.2f s  (", c.name, dirty ? "1 GiB dirty elsewhere" : "quiet disk",
                        sorted[sorted.size() / 2]);
            for (std::size_t i = 0; i < times.size(); ++i) std::printf(i ? " %.2f" : "%.2f", times[i]);
            std::printf(")\n");
        }
        fs::remove(container);
    }
    fs::remove_all(work);
    return 0;
}

#if defined(CORVANE_HAVE_FUSE3) && !defined(_WIN32)

int throttled(const fs::path& base, double mib_per_s) {
    const fs::path work = base / ("corvane-bench-" + fs_util::random_suffix());
    const fs::path backing = work / "backing", volume = work / "volume", container = work / "c.enc";
    fs::create_directories(backing);
    make_container(work, container, 600, 1000 << 10, 100);

    // The volume is served by a process of its own, so that its buffers do
    // not count in the restoring process's memory.
    int ready[2];
    if (::pipe(ready) != 0) die("pipe");
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(ready[0]);
        case_folding_fs::Mount mount(backing, volume, static_cast<std::uint64_t>(mib_per_s * (1 << 20)));
        const char ok = mount.mounted() ? 1 : 0;
        if (!mount.mounted()) std::fprintf(stderr, "%s\n", mount.error().c_str());
        (void)::write(ready[1], &ok, 1);
        ::close(ready[1]);
        if (ok) ::pause();  // until the parent's SIGTERM; the mount's destructor is skipped
        std::_Exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    if (::read(ready[0], &ok, 1) != 1 || !ok) die("no FUSE volume here");
    ::close(ready[0]);

    const pid_t restorer = ::fork();
    if (restorer == 0) {
        auto r = pipeline::decrypt_to_dir(container, volume / "out", PASSWORD);
        if (!r) std::fprintf(stderr, "restore: %s\n", r.error().message().c_str());
        std::_Exit(r ? 0 : 1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    rusage ru{};
    ::wait4(restorer, &status, 0, &ru);
    const double s = bench::seconds_since(t0);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // A server killed while mounted leaves the mount point to be detached.
    (void)std::system(("fusermount3 -uz '" + volume.string() + "' 2>/dev/null").c_str());
    fs::remove_all(work);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("restore failed");
    std::printf("600 files of 1000 KiB onto a volume written at %.0f MiB/s: %.2f s, peak RSS %ld MiB\n", mib_per_s, s,
                ru.ru_maxrss / 1024);
    return 0;
}

#endif

int make_large(const fs::path& out, std::uint64_t mib) {
    constexpr std::uint32_t CHUNK = format::MAX_CHUNK_SIZE;
    const fs::path src = out.parent_path() / ("corvane-bench-src-" + fs_util::random_suffix());
    {
        auto f = io::File::create_new(src);
        if (!f) return 1;
        for (std::uint64_t i = 0; i < mib; ++i)
            if (!f->write_all(noise(1 << 20, i))) return 1;
    }
    io::VectorSink sink;
    auto built = archive::build_archive({src}, sink);
    fs::remove(src);
    if (!built) return 1;
    const auto& plain = sink.bytes;

    format::Header h;
    h.salt = crypto::generate_salt();
    h.base_nonce = crypto::generate_base_nonce();
    h.params = crypto::DEFAULT_KDF_PARAMS;
    h.chunk_size = CHUNK;
    h.plaintext_size = plain.size();
    h.chunk_count = format::chunk_count_for(plain.size(), CHUNK);
    auto key = crypto::derive_key(PASSWORD, h.salt, h.params);
    if (!key) return 1;
    const auto header = h.to_bytes();
    std::array<std::uint8_t, format::HEADER_TAG_LEN> tag{};
    if (!crypto::seal_into(key->bytes(), format::header_tag_nonce(h.base_nonce), {}, header, tag)) return 1;
    const format::ChunkLayer layer(std::move(*key), h.base_nonce, format::header_digest(header, tag), CHUNK,
                                   h.chunk_count, h.plaintext_size);
    auto f = io::File::create_new(out);
    if (!f || !f->write_all(header) || !f->write_all(tag)) return 1;
    std::vector<std::uint8_t> record(std::size_t{CHUNK} + crypto::TAG_LEN);
    for (std::uint64_t i = 0; i < h.chunk_count; ++i) {
        const std::size_t len = layer.chunk_len(i);
        const auto piece = std::span(plain).subspan(static_cast<std::size_t>(i * CHUNK), len);
        const auto rec = std::span(record).first(len + crypto::TAG_LEN);
        if (!layer.seal(i, piece, rec) || !f->write_all(rec)) return 1;
    }
    std::printf("%s: %llu chunks of %u MiB\n", out.c_str(), static_cast<unsigned long long>(h.chunk_count),
                CHUNK >> 20);
    return 0;
}

int restore(const fs::path& in, const fs::path& out) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = pipeline::decrypt_to_dir(in, out, PASSWORD);
    const double s = bench::seconds_since(t0);
    if (!r) {
        std::fprintf(stderr, "restore: %s\n", r.error().message().c_str());
        return 1;
    }
    std::printf("%.3f %ld\n", s, bench::peak_rss_mib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "durable" && (argc == 3 || argc == 4))
        return durable(argv[2], argc == 4 ? std::max(1, std::atoi(argv[3])) : 3);
#if defined(CORVANE_HAVE_FUSE3) && !defined(_WIN32)
    if (mode == "throttled" && (argc == 3 || argc == 4))
        return throttled(argv[2], argc == 4 ? std::max(1.0, std::atof(argv[3])) : 40.0);
#endif
    if (mode == "make-large" && argc == 4) return make_large(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (mode == "restore" && argc == 4) return restore(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: %s durable FOLDER [RUNS] | throttled FOLDER [MIB_PER_S] | make-large OUT.enc MIB | restore "
                 "IN.enc OUTDIR\n",
                 argv[0]);
    return 2;
}
