// Memory of packing a deep tree: a chain of DEPTH nested folders "d", each
// holding one small file "f", packed by archive::build_archive into a sink
// that only counts bytes. Prints the records, the stream size, the time and
// the peak resident memory before and after the build.
//   deep_tree_bench [DEPTH]     (default 2000)
// One-letter names keep the deepest path under PATH_MAX (about 4 KiB), so
// the same tree can be packed by a walk that opens folders by their full path.

#ifdef _WIN32
int main() { return 0; }
#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive.h"
#include "bench_util.h"

namespace fs = std::filesystem;

namespace {

class CountingSink final : public io::PatchableSink {
public:
    std::expected<void, io::IoError> write(std::span<const std::uint8_t> data) override {
        size_ += data.size();
        return {};
    }
    std::expected<void, io::IoError> patch(std::uint64_t, std::span<const std::uint8_t>) override { return {}; }
    std::uint64_t position() const override { return size_; }

private:
    std::uint64_t size_ = 0;
};

// Built through folder handles, so the depth is not bounded by PATH_MAX.
bool make_chain(const fs::path& root, long depth) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (long i = 0; fd >= 0 && i < depth; ++i) {
        if (::mkdirat(fd, "d", 0755) != 0) break;
        const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (f < 0) break;
        const std::string text = "niveau " + std::to_string(i) + "\n";
        const bool ok = ::write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(f);
        if (!ok) break;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        if (i + 1 == depth) {
            ::close(fd);
            return true;
        }
    }
    if (fd >= 0) ::close(fd);
    return false;
}

// Removes the chain from the bottom up, climbing through "..".
void remove_chain(const fs::path& root, long depth) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    long level = 0;
    while (fd >= 0 && level < depth) {
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) break;
        ::close(fd);
        fd = next;
        ++level;
    }
    for (; fd >= 0 && level > 0; --level) {
        ::unlinkat(fd, "f", 0);
        const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = up;
        if (fd >= 0) ::unlinkat(fd, "d", AT_REMOVEDIR);
    }
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
    const long depth = argc > 1 ? std::atol(argv[1]) : 2000;
    if (depth < 1) {
        std::fprintf(stderr, "usage: deep_tree_bench [DEPTH]\n");
        return 2;
    }
    char tmpl[] = "/tmp/cdeep-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    if (!make_chain(root, depth)) {
        std::fprintf(stderr, "could not build a tree of %ld levels\n", depth);
        remove_chain(root, depth);
        return 1;
    }
    const long before = bench::peak_rss_mib();
    CountingSink sink;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = archive::build_archive({root / "d"}, sink);
    const double s = bench::seconds_since(t0);
    remove_chain(root, depth);
    if (!r) {
        std::fprintf(stderr, "build failed after %.2f s: %s\n", s, r.error().message().c_str());
        return 1;
    }
    std::printf("depth %ld: %u records, %llu stream bytes, %.2f s, peak RSS %ld MiB before the build, %ld MiB after\n",
                depth, r->entry_count, static_cast<unsigned long long>(sink.position()), s, before,
                bench::peak_rss_mib());
    return 0;
}

#endif
