// File encryption and decryption: round trips, progress, cancellation, the
// destination left untouched on failure, sources that change size, temporary
// files that are swapped, interrupted reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <cstring>
#include <csignal>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "container/background_flusher.h"
#include "format.h"
#include "container/chunk_layer.h"
#include "container/container_streams.h"
#include "container/container_engine.h"
#include "fs/temporaries.h"
#include "format_test_util.h"

namespace {

using namespace format_test;
using format::ProgressUpdate;

// Tests of whole-file encryption and decryption, run in a scratch folder, where `dir` is the
// working folder and `leftovers()` lists the temporary files still present. Each test drives
// `format::encrypt_file*` or `format::decrypt_file*`, sometimes with a progress sink that records,
// cancels, throws or changes files in mid-run. It then checks three outcomes: the bytes produced,
// the destination left as it was on any failure, and no temporary left. The later tests reach into
// the lower layers: temporary file creation, the background flusher, and `read_exact_or` over
// interrupted and short reads.
class FileOps : public ScratchTest {};

TEST_F(FileOps, RoundTripReportsEveryChunk) {
    // 3 MiB plus 5 bytes gives four 1 MiB chunks, the last holding 5 bytes, so 3145733 bytes in
    // all.
    const Bytes pt = pseudo_random_bytes(3 * 1048576 + 5);
    write_file(dir / "in", pt);
    std::vector<ProgressUpdate> enc, dec;
    ASSERT_TRUE(format::encrypt_file_with_progress(dir / "in", dir / "c.enc", "pw", CHEAP, [&](ProgressUpdate u) {
        enc.push_back(u);
        return true;
    }));
    ASSERT_TRUE(format::decrypt_file_with_progress(dir / "c.enc", dir / "out", "pw", [&](ProgressUpdate u) {
        dec.push_back(u);
        return true;
    }));
    EXPECT_EQ(read_bytes(dir / "out"), pt);
    // Each update reads {chunk index, chunk count, bytes done so far, total bytes}; for example,
    // after chunk 2 the count is 3 × 1048576 = 3145728. Encryption and decryption must report the
    // same sequence.
    const std::vector<ProgressUpdate> expected = {
        {0, 4, 1048576, 3145733},
        {1, 4, 2097152, 3145733},
        {2, 4, 3145728, 3145733},
        {3, 4, 3145733, 3145733},
    };
    EXPECT_EQ(enc, expected);
    EXPECT_EQ(dec, expected);
    // The container is a fixed 78 bytes, plus the plaintext, plus 16 bytes for each of the four
    // chunks.
    EXPECT_EQ(fs::file_size(dir / "c.enc"), 78u + 3145733u + 4 * 16u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileOps, EmptyFile) {
    write_file(dir / "in", Bytes{});
    std::vector<ProgressUpdate> enc, dec;
    ASSERT_TRUE(format::encrypt_file_with_progress(dir / "in", dir / "c.enc", "pw", CHEAP, [&](ProgressUpdate u) {
        enc.push_back(u);
        return true;
    }));
    // 94 = 78 + 0 + 16: the 78 fixed bytes, an empty plaintext, and 16 bytes for its single chunk.
    EXPECT_EQ(fs::file_size(dir / "c.enc"), 94u);
    ASSERT_TRUE(format::decrypt_file_with_progress(dir / "c.enc", dir / "out", "pw", [&](ProgressUpdate u) {
        dec.push_back(u);
        return true;
    }));
    EXPECT_EQ(fs::file_size(dir / "out"), 0u);
    // An empty file still yields one update, for one chunk of zero bytes out of zero.
    EXPECT_EQ(enc, (std::vector<ProgressUpdate>{{0, 1, 0, 0}}));
    EXPECT_EQ(dec, enc);
}

// An old destination is written first so the test shows it is replaced, not refused, and that the
// new content is the full plaintext.
TEST_F(FileOps, ExistingDestinationIsReplacedOnlyOnSuccess) {
    const Bytes pt = pseudo_random_bytes(5000);
    write_file(dir / "in", pt);
    write_file(dir / "c.enc", Bytes{'o', 'l', 'd'});
    ASSERT_TRUE(format::encrypt_file(dir / "in", dir / "c.enc", "pw", CHEAP));
    write_file(dir / "out", Bytes{'o', 'l', 'd'});
    ASSERT_TRUE(format::decrypt_file(dir / "c.enc", dir / "out", "pw"));
    EXPECT_EQ(read_bytes(dir / "out"), pt);
    // The bytes also open in memory.
    EXPECT_EQ(*format::decrypt_bytes(read_bytes(dir / "c.enc"), "pw"), pt);
}

// A read-only destination is replaced as any other (Windows refuses that
// unless its read-only attribute is lifted first).
TEST_F(FileOps, AReadOnlyDestinationIsReplacedToo) {
    const Bytes pt = pseudo_random_bytes(5000);
    write_file(dir / "in", pt);
    // Only read bits for everyone, so neither destination is writable before the call.
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    write_file(dir / "c.enc", Bytes{'o', 'l', 'd'});
    fs::permissions(dir / "c.enc", read_only);
    auto e = format::encrypt_file(dir / "in", dir / "c.enc", "pw", CHEAP);
    ASSERT_TRUE(e) << e.error().message();
    write_file(dir / "out", Bytes{'o', 'l', 'd'});
    fs::permissions(dir / "out", read_only);
    auto d = format::decrypt_file(dir / "c.enc", dir / "out", "pw");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(read_bytes(dir / "out"), pt);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FileOps, CancelLeavesDestinationAndNoTemporaryFile) {
    write_file(dir / "in", pseudo_random_bytes(2 * 1048576 + 1));
    write_file(dir / "small", pseudo_random_bytes(10));
    ASSERT_TRUE(format::encrypt_file(dir / "in", dir / "good.enc", "pw", CHEAP));
    const Bytes old = {'o', 'l', 'd'};
    struct Case {
        const char* what;
        bool encrypt;
        fs::path input;
        // The zero-based index of the sink call that answers false; every earlier call answers
        // true.
        int stop_at;  // call index that answers false
    };
    const Case cases[] = {
        {"encrypt, first chunk", true, dir / "in", 0},
        {"encrypt, last chunk of one", true, dir / "small", 0},
        {"decrypt, first chunk", false, dir / "good.enc", 0},
        {"decrypt, last chunk", false, dir / "good.enc", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "dest", old);
        int calls = 0;
        // `calls` is incremented on every call. The sink answers false exactly once, at `stop_at`,
        // so after cancellation `calls` equals `stop_at + 1`: no call is made past the refusal.
        auto sink = [&](ProgressUpdate) { return calls++ != c.stop_at; };
        auto r = c.encrypt ? format::encrypt_file_with_progress(c.input, dir / "dest", "pw", CHEAP, sink)
                           : format::decrypt_file_with_progress(c.input, dir / "dest", "pw", sink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::Cancelled);
        EXPECT_EQ(calls, c.stop_at + 1);
        // The destination is rewritten with "old" on each pass, so each case starts from the same
        // state.
        EXPECT_EQ(read_bytes(dir / "dest"), old);
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(FileOps, UnwindingFromTheSinkCleansUp) {
    // A fatal error raised inside the sink unwinds through the operation:
    // workers are joined and the temporary file is removed.
    write_file(dir / "big", pseudo_random_bytes(3 * 1048576));
    write_file(dir / "small", pseudo_random_bytes(10));
    ASSERT_TRUE(format::encrypt_file(dir / "big", dir / "big.enc", "pw", CHEAP));
    // Two inputs to encrypt, one large and one single-chunk, and one container to decrypt, chosen
    // by its `.enc` suffix.
    for (const char* input : {"big", "small", "big.enc"}) {
        SCOPED_TRACE(input);
        write_file(dir / "dest", Bytes{'o'});
        const bool decrypt = std::string(input).ends_with(".enc");
        // The sink throws on its very first call, so the exception leaves the operation before any
        // chunk has been placed.
        auto sink = [](ProgressUpdate) -> bool { throw std::runtime_error("fatal"); };
        bool threw = false;
        try {
            if (decrypt) {
                (void)format::decrypt_file_with_progress(dir / input, dir / "dest", "pw", sink);
            } else {
                (void)format::encrypt_file_with_progress(dir / input, dir / "dest", "pw", CHEAP, sink);
            }
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_TRUE(threw);
        // The exception must reach the caller untouched, and the one-byte destination must survive
        // it.
        EXPECT_EQ(read_bytes(dir / "dest"), Bytes{'o'});
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(FileOps, FailuresLeaveNothingBehind) {
    write_file(dir / "in", pseudo_random_bytes(100));
    ASSERT_TRUE(format::encrypt_file(dir / "in", dir / "c.enc", "pw", CHEAP));

    // A missing source must be reported as an I/O error of kind `NotFound`, not as a format error.
    auto missing_src = format::encrypt_file(dir / "absent", dir / "x.enc", "pw", CHEAP);
    ASSERT_FALSE(missing_src);
    ASSERT_EQ(missing_src.error().kind(), Kind::Io);
    EXPECT_EQ(missing_src.error().io_error()->kind, io::IoErrorKind::NotFound);

    // The destination's parent folder does not exist, for both directions. The last check shows
    // that this folder is not created as a side effect.
    auto no_folder = format::encrypt_file(dir / "in", dir / "nope" / "x.enc", "pw", CHEAP);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().io_error()->kind, io::IoErrorKind::NotFound);
    auto no_folder_dec = format::decrypt_file(dir / "c.enc", dir / "nope" / "x", "pw");
    ASSERT_FALSE(no_folder_dec);
    EXPECT_EQ(no_folder_dec.error().io_error()->kind, io::IoErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(dir / "nope"));

    // A key-derivation cost triple outside the accepted policy is refused before any file is
    // written.
    auto bad_cost = format::encrypt_file(dir / "in", dir / "x.enc", "pw", {1024, 1, 1});
    ASSERT_FALSE(bad_cost);
    EXPECT_EQ(bad_cost.error().crypto_error(), crypto::CryptoError::Argon2ParamsOutOfPolicy);

    // Decrypting with another password must fail as `WrongPassword` and create no output file.
    auto wrong = format::decrypt_file(dir / "c.enc", dir / "out", "autre");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), Kind::WrongPassword);
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "x.enc"));
    EXPECT_TRUE(leftovers().empty());
}

#ifndef _WIN32
TEST_F(FileOps, BareDestinationNameUsesCurrentFolder) {
    write_file(dir / "in", pseudo_random_bytes(100));
    const auto cwd = fs::current_path();
    // The working folder is restored before any `ASSERT`. An `ASSERT` returns early, and would
    // otherwise leave later tests running in `dir`.
    fs::current_path(dir);
    auto enc = format::encrypt_file("in", "bare.enc", "pw", CHEAP);
    auto dec = format::decrypt_file("bare.enc", "bare.out", "pw");
    fs::current_path(cwd);
    ASSERT_TRUE(enc);
    ASSERT_TRUE(dec);
    // `pseudo_random_bytes` is deterministic for a given length, so calling it again reproduces
    // the input.
    EXPECT_EQ(read_bytes(dir / "bare.out"), pseudo_random_bytes(100));
    EXPECT_TRUE(leftovers().empty());
}
#endif

// A source whose real length differs from the one announced.
class LyingSource : public io::ByteSource {
public:
    // The source really holds `real` bytes, whatever length the caller announces to the encryptor.
    explicit LyingSource(std::size_t real) : data_(pseudo_random_bytes(real)) {}
    std::expected<std::size_t, io::IoError> read(std::span<std::uint8_t> buf) override {
        // Each read gives at most 4096 bytes and 0 at the end. `pos_` never passes `data_.size()`,
        // so the subtraction cannot wrap.
        const std::size_t n = std::min(buf.size(), std::min<std::size_t>(data_.size() - pos_, 4096));
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    Bytes data_;
    std::size_t pos_ = 0;
};

TEST_F(FileOps, SourceThatChangesSizeIsAnError) {
    struct Case {
        const char* what;
        std::size_t announced, real;
        io::IoErrorKind kind;
        const char* text;
    };
    // Fewer bytes than announced end as `UnexpectedEof`; more bytes end as `InvalidData`. Even an
    // announced size of zero must detect one extra byte.
    const Case cases[] = {
        {"shorter", 2 * 1048576 + 10, 2 * 1048576 + 9, io::IoErrorKind::UnexpectedEof,
         "le fichier source est plus court que sa taille initiale"},
        {"longer", 2 * 1048576 + 10, 2 * 1048576 + 11, io::IoErrorKind::InvalidData,
         "le fichier source est plus long que sa taille initiale (modifié pendant le chiffrement)"},
        {"longer than empty", 0, 1, io::IoErrorKind::InvalidData,
         "le fichier source est plus long que sa taille initiale (modifié pendant le chiffrement)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "dest", Bytes{'o'});
        LyingSource src(c.real);
        auto r = format::encrypt_source_with_progress(src, c.announced, dir / "dest", "pw", CHEAP,
                                                      [](ProgressUpdate) { return true; });
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().kind(), Kind::Io);
        EXPECT_EQ(r.error().io_error()->kind, c.kind);
        EXPECT_EQ(r.error().io_error()->message, c.text);
        // The displayed message is the system-error prefix followed by the I/O error's own text.
        EXPECT_EQ(r.error().message(), std::string("erreur système : ") + c.text);
        EXPECT_EQ(read_bytes(dir / "dest"), Bytes{'o'});
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(FileOps, RealFileGrowingOrShrinkingDuringEncryption) {
    // Enough chunks that the reader is still behind when the first chunk is
    // reported, whatever the core count.
    const std::size_t chunks = std::thread::hardware_concurrency() + 12;
    for (bool grow : {true, false}) {
        SCOPED_TRACE(grow ? "grows" : "shrinks");
        write_file(dir / "in", pseudo_random_bytes(chunks * 1048576));
        bool changed = false;
        // The file is changed only on the first sink call: "tail" is appended, or the file is cut
        // by two chunks. Later calls just answer true.
        auto r = format::encrypt_file_with_progress(dir / "in", dir / "c.enc", "pw", CHEAP, [&](ProgressUpdate) {
            if (!changed) {
                changed = true;
                if (grow) {
                    std::ofstream(dir / "in", std::ios::binary | std::ios::app) << "tail";
                } else {
                    fs::resize_file(dir / "in", (chunks - 2) * 1048576);
                }
            }
            return true;
        });
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().kind(), Kind::Io);
        EXPECT_EQ(r.error().io_error()->kind, grow ? io::IoErrorKind::InvalidData : io::IoErrorKind::UnexpectedEof);
        // The size check fails the run, and no container is left at the destination.
        EXPECT_FALSE(fs::exists(dir / "c.enc"));
        EXPECT_TRUE(leftovers().empty());
    }
}

#ifndef _WIN32
TEST_F(FileOps, TemporaryFilesAreExclusiveAndPrivate) {
    write_file(dir / "victim", Bytes{'v'});
    fs::create_symlink(dir / "victim", dir / "link");
    // `create_new` must refuse a name that already exists even as a symlink, and must not write
    // through it to its target.
    auto over_link = io::File::create_new(dir / "link");
    ASSERT_FALSE(over_link);
    EXPECT_EQ(over_link.error().kind, io::IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_bytes(dir / "victim"), Bytes{'v'});

    auto tmp = format::create_tmp_path(dir / "target");
    ASSERT_TRUE(tmp);
    const auto name = tmp->path().filename().string();
    // The name is the 13-character prefix `.corvane-tmp-` followed by 16 alphanumeric characters.
    ASSERT_EQ(name.size(), 13u + 16u);
    EXPECT_TRUE(name.starts_with(".corvane-tmp-"));
    for (char ch : name.substr(13)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
    struct stat st {};
    ASSERT_EQ(::stat(tmp->path().c_str(), &st), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto p = tmp->path();
    tmp->remove();
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(FileOps, SwappedTemporaryFileIsNeverPlaced) {
    write_file(dir / "in", pseudo_random_bytes(2 * 1048576));
    write_file(dir / "c.enc", pseudo_random_bytes(200));
    ASSERT_TRUE(format::encrypt_file(dir / "in", dir / "good.enc", "pw", CHEAP));
    // An attacker's valid container, the kind that would pass a check by path.
    ASSERT_TRUE(format::encrypt_file(dir / "in", dir / "evil.enc", "pw", CHEAP));
    const Bytes evil = read_bytes(dir / "evil.enc");
    for (bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
        const fs::path dest = dir / (encrypt ? "dest.enc" : "dest.out");
        write_file(dest, Bytes{'o', 'l', 'd'});
        bool swapped = false;
        auto sink = [&](ProgressUpdate) {
            if (!swapped) {
                // On the first report, each temporary file present is replaced, by rename, with a
                // copy of another valid container made with the same password. The operation must
                // then fail rather than place that copy at the destination.
                for (const auto& name : leftovers()) {
                    fs::copy_file(dir / "evil.enc", dir / "swap");
                    fs::rename(dir / "swap", dir / name);
                    swapped = true;
                }
            }
            return true;
        };
        auto r = encrypt ? format::encrypt_file_with_progress(dir / "in", dest, "pw", CHEAP, sink)
                         : format::decrypt_file_with_progress(dir / "good.enc", dest, "pw", sink);
        ASSERT_TRUE(swapped);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::Io);
        EXPECT_EQ(read_bytes(dest), (Bytes{'o', 'l', 'd'}));
        EXPECT_TRUE(leftovers().empty());
    }
    // Only the copy was renamed into place, so `evil.enc` itself is unchanged.
    EXPECT_EQ(read_bytes(dir / "evil.enc"), evil);
}

// Run under strace by PlacementIsDurable; does nothing on its own.
TEST(DurabilityPayload, EncryptThenDecrypt) {
    // The folder is passed in by `PlacementIsDurable` through the environment; without it this
    // test skips.
    const char* d = std::getenv("CORVANE_TRACE_DIR");
    if (!d) GTEST_SKIP() << "only meaningful under strace";
    const fs::path dir = d;
    write_file(dir / "in", pseudo_random_bytes(3000));
    ASSERT_TRUE(format::encrypt_file(dir / "in", dir / "c.enc", "pw", CHEAP));
    ASSERT_TRUE(format::decrypt_file(dir / "c.enc", dir / "out", "pw"));
}

TEST_F(FileOps, PlacementIsDurable) {
    // Power-cut safety is about the order of system calls: the temporary file
    // is created exclusively, fsync'ed before the rename, and its folder is
    // fsync'ed after it.
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace not installed";
    const fs::path trace = dir / "trace";
    // LeakSanitizer cannot run under ptrace: switch it off in the traced child.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The command runs this same test binary again, with only `DurabilityPayload` selected, under
    // strace. It follows child processes and records `openat`, `fsync` and `rename` with long
    // string arguments. The result goes to `trace`.
    const std::string cmd = "ASAN_OPTIONS='" + std::string(asan ? asan : "") + ":detect_leaks=0' CORVANE_TRACE_DIR='" +
                            dir.string() + "' strace -f -qq -s 4096 -e trace=openat,fsync,rename -o '" +
                            trace.string() + "' '" + fs::read_symlink("/proc/self/exe").string() +
                            "' --gtest_filter=DurabilityPayload.* > /dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    std::vector<std::string> lines;
    {
        std::ifstream in(trace);
        for (std::string l; std::getline(in, l);) {
            // Drop the pid column.
            const auto sp = l.find(' ');
            // strace lines start with a pid column, which is dropped here. A line with no space is
            // kept whole.
            const auto start = sp == std::string::npos ? 0 : l.find_first_not_of(' ', sp);
            lines.push_back(start == std::string::npos ? l : l.substr(start));
        }
    }
    // An empty trace means strace could not attach, so the test skips instead of failing. The exit
    // status is only checked once tracing is known to work.
    if (lines.empty()) GTEST_SKIP() << "tracing not permitted here";
    ASSERT_EQ(rc, 0);

    const std::string d = dir.string();
    for (const std::string target : {"c.enc", "out"}) {
        SCOPED_TRACE(target);
        // Matches a successful rename of a temporary name in `dir` onto the target, and captures
        // that temporary name. The loop keeps the last such rename.
        const std::regex rename_re("rename\\(\"(" + d + "/\\.corvane-tmp-[A-Za-z0-9]{16})\", \"" + d + "/" + target +
                                   "\"\\) = 0");
        std::size_t r = lines.size();
        std::string tmp;
        std::smatch m;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (std::regex_search(lines[i], m, rename_re)) {
                r = i;
                tmp = m[1];
            }
        ASSERT_LT(r, lines.size()) << "no rename onto " << target;
        // Creation of that temporary name, and its descriptor.
        std::size_t o = lines.size();
        std::string fd;
        for (std::size_t i = 0; i < r; ++i) {
            // The temporary file's opening before the rename must be exclusive, must not follow
            // symlinks, and must use mode 0600. Its descriptor is the return value, found after
            // the final "= ".
            if (lines[i].starts_with("openat(AT_FDCWD, \"" + tmp + "\"")) {
                o = i;
                EXPECT_NE(lines[i].find("O_EXCL"), std::string::npos) << lines[i];
                EXPECT_NE(lines[i].find("O_NOFOLLOW"), std::string::npos) << lines[i];
                EXPECT_NE(lines[i].find(", 0600)"), std::string::npos) << lines[i];
                fd = lines[i].substr(lines[i].rfind("= ") + 2);
            }
        }
        ASSERT_LT(o, r);
        bool synced = false;
        // Some `fsync` of that descriptor must fall between its opening and the rename.
        for (std::size_t i = o; i < r; ++i) synced |= lines[i].starts_with("fsync(" + fd + ")");
        EXPECT_TRUE(synced) << "temporary file not fsync'ed before the rename";
        // Then the folder.
        bool folder_synced = false;
        for (std::size_t i = r + 1; i + 1 < lines.size() && !folder_synced; ++i) {
            // After the rename, the folder must be opened as a directory and the descriptor of
            // that opening must be fsync'ed.
            if (lines[i].starts_with("openat(AT_FDCWD, \"" + d + "\"") &&
                lines[i].find("O_DIRECTORY") != std::string::npos) {
                const std::string dfd = lines[i].substr(lines[i].rfind("= ") + 2);
                for (std::size_t j = i + 1; j < lines.size(); ++j)
                    if (lines[j].starts_with("fsync(" + dfd + ")")) folder_synced = true;
            }
        }
        EXPECT_TRUE(folder_synced) << "folder not fsync'ed after the rename";
    }
}

// Any file, device or FIFO, read only: the engine itself opens regular files only.
io::File open_for_reading(const fs::path& path) {
    int fd;
    do {
        // `open` is retried while it fails with `EINTR`, which can happen when a FIFO is opened
        // while signals arrive. Any other failure is passed on as a closed `io::File`, which the
        // caller checks with `is_open()`.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return io::File(fd);
}

#ifndef _WIN32
TEST_F(FileOps, BackgroundFlushKeepsTheFirstError) {
    // The OS reports a failed flush once; the placement's own sync would then
    // succeed, so finish() must carry it. /dev/null cannot be synced.
    io::File null = open_for_reading("/dev/null");
    ASSERT_TRUE(null.is_open());
    format::BackgroundFlusher failing(&null);
    // Advancing by one `STEP` is enough to start a flush.
    failing.advance(format::BackgroundFlusher::STEP);
    auto r = failing.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EINVAL);

    auto file = io::File::create_new(dir / "f");
    ASSERT_TRUE(file);
    format::BackgroundFlusher flusher(&*file);
    // A real file flushed at 1, 2 and 3 steps finishes without error. A flusher given no file
    // accepts `advance` and finishes successfully.
    for (int i = 1; i <= 3; ++i) flusher.advance(i * format::BackgroundFlusher::STEP);
    EXPECT_TRUE(flusher.finish());
    format::BackgroundFlusher idle(nullptr);
    idle.advance(10 * format::BackgroundFlusher::STEP);
    EXPECT_TRUE(idle.finish());
}
#endif

// The handler does nothing. Installing it replaces `SIGUSR1`'s default action, which ends the
// process, so the signal only interrupts the blocked read.
extern "C" void on_sigusr1(int) {}

TEST_F(FileOps, InterruptedReadsAreRetried) {
    // A handler without SA_RESTART makes a blocked read() fail with EINTR.
    struct sigaction sa {};
    sa.sa_handler = on_sigusr1;
    sigemptyset(&sa.sa_mask);
    // No `SA_RESTART`, so `read()` returns `EINTR` instead of being restarted by the kernel.
    sa.sa_flags = 0;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    const Bytes data = pseudo_random_bytes(3000);
    std::atomic<bool> done{false};
    const pthread_t reader = pthread_self();
    // The writer sends three 1000-byte parts, 60 ms apart. Reads therefore block in between and
    // are hit by the signals.
    std::thread writer([&] {
        std::ofstream f(dir / "fifo", std::ios::binary);
        for (int part = 0; part < 3; ++part) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            f.write(reinterpret_cast<const char*>(data.data()) + part * 1000, 1000);
            f.flush();
        }
    });
    // `SIGUSR1` is sent to the reading thread every 5 ms until the read is over.
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    io::File file = open_for_reading(dir / "fifo");
    Bytes got(3000);
    // Starts as a failure, so a FIFO that failed to open still leaves `r` failing.
    format::Result<void> r = std::unexpected(format::FormatError(Kind::Corrupted));
    if (file.is_open()) {
        io::BufferedFileReader in(file);
        r = format::read_exact_or(in, got, Kind::Truncated);
    }
    // The threads are stopped and joined, and the old signal action is put back, before any
    // `ASSERT` can return early.
    done = true;
    interrupter.join();
    writer.join();
    sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(file.is_open());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(got, data);
}
#endif

TEST_F(FileOps, ReadExactOrReportsTheGivenErrorAtEnd) {
    const Bytes data = pseudo_random_bytes(10);
    io::SpanSource src(data);
    Bytes buf(11);
    // Ten bytes cannot fill eleven, and the short read is reported with the kind the caller passed
    // in, not a fixed one.
    auto r = format::read_exact_or(src, buf, Kind::Corrupted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Corrupted);
    io::SpanSource again(data);
    Bytes exact(10);
    // An exact fit succeeds, and the buffer holds the source's bytes.
    EXPECT_TRUE(format::read_exact_or(again, exact, Kind::Truncated));
    EXPECT_EQ(exact, data);
}

}  // namespace
