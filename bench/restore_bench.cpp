// The restore road's costs that a large-file benchmark does not show.
//
//   restore_bench sync N FOLDER         N small files extracted and made durable
//                                       two ways: a flush per file on the
//                                       workers, or one flush of the volume
//   restore_bench make-large OUT.enc MIB a container of MIB MiB of archive in
//                                       64 MiB chunks (the format's largest)
//   restore_bench restore IN.enc OUTDIR decrypts through the pipeline and
//                                       prints "<seconds> <peak RSS MiB>"
//
// FOLDER should be on the disk you care about (not a tmpfs).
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
#include "pipeline.h"

namespace fs = std::filesystem;

namespace {

const char* const PASSWORD = "mot de passe de banc d'essai";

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

// An archive stream of `count` files of 1 to 4 KiB, 1,000 to a folder.
std::vector<std::uint8_t> small_files_stream(std::size_t count) {
    const fs::path src = fs::temp_directory_path() / ("corvane-bench-src-" + fs_util::random_suffix());
    for (std::size_t i = 0; i < count; ++i) {
        std::string folder = "d", name = "f";  // appended: g++ 12 misreads "d" + to_string() at -O3
        folder += std::to_string(i / 1000);
        name += std::to_string(i);
        const fs::path p = src / folder / name;
        if (i % 1000 == 0) fs::create_directories(p.parent_path());
        const auto bytes = noise(1024 + (i * 37) % 3072, i);
        auto f = io::File::create_new(p);
        if (!f || !f->write_all(bytes)) {
            std::fprintf(stderr, "cannot write %s\n", p.c_str());
            std::exit(1);
        }
    }
    io::VectorSink sink;
    auto r = archive::build_archive({src}, sink);
    fs::remove_all(src);
    if (!r) {
        std::fprintf(stderr, "archive: %s\n", r.error().message().c_str());
        std::exit(1);
    }
    return std::move(sink.bytes);
}

int sync_compare(std::size_t count, const fs::path& base) {
    const auto stream = small_files_stream(count);
    std::printf("%zu files, %.1f MiB of archive, in %s\n", count, static_cast<double>(stream.size()) / (1 << 20),
                base.c_str());
    for (int run = 0; run < 2; ++run) {
        for (const bool per_file : {true, false}) {
            const fs::path root = base / ("corvane-bench-x-" + fs_util::random_suffix());
            settle();
            const auto t0 = std::chrono::steady_clock::now();
            io::SpanSource src(stream);
            archive::ExtractOptions options;
            options.flush_files = per_file;
            auto r = archive::extract_archive_with_limits(src, root, archive::DEFAULT_LIMITS, options);
            const double extracted = bench::seconds_since(t0);
            bool synced = true;
            if (!per_file) {
                auto s = fs_util::sync_volume(root);
                synced = s && *s;
            } else {
                for (const auto& e : fs::recursive_directory_iterator(root))
                    if (e.is_directory()) synced &= fs_util::sync_folder(e.path()).has_value();
                synced &= fs_util::sync_folder(root).has_value();
            }
            const double total = bench::seconds_since(t0);
            if (!r || !synced) {
                std::fprintf(stderr, "extraction or flush failed\n");
                return 1;
            }
            std::printf("%-30s extract %6.2f s, durable %6.2f s\n",
                        per_file ? "fdatasync per file (workers)" : "one syncfs of the volume", extracted, total);
            fs::remove_all(root);
        }
    }
    return 0;
}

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
    if (mode == "sync" && argc == 4) return sync_compare(std::strtoull(argv[2], nullptr, 10), argv[3]);
    if (mode == "make-large" && argc == 4) return make_large(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (mode == "restore" && argc == 4) return restore(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s sync N FOLDER | make-large OUT.enc MIB | restore IN.enc OUTDIR\n", argv[0]);
    return 2;
}
