// The writer compresses files and blocks of large files on several threads,
// and the extractor inflates several files at once. Whatever the threads do,
// the stream must be one a sequential reader understands, and the outcome of
// an extraction (files, first error and its text) the one of a sequential
// extractor.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "archive.h"
#include "archive/archive_seams.h"
#include "extract.h"
#include "extract/extract_seams.h"
#include "archive_test_util.h"
#include "compress/compress.h"
#include "file_info.h"
#include "platform_skip.h"

namespace fs = std::filesystem;
using archive_test::StreamBuilder;
using test_support::write_file;
using Kind = archive::ArchiveError::Kind;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Text that refers back across block boundaries: lines repeat with a period
// longer than a few KiB, so a block whose dictionary were wrong would inflate
// to other bytes.
std::vector<std::uint8_t> text_like(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out;
    out.reserve(n);
    std::uint32_t x = seed;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        const std::string line =
            "ligne " + std::to_string((x >> 8) % 700) + " du fichier, mot " + std::to_string((x >> 4) % 31) + "\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(n);
    return out;
}

class ArchiveParallel : public ::testing::Test {
protected:
    test_support::ScratchDir dir;
};

// The check: what the parallel writer produces, inflated by a plain
// sequential decoder, is the inputs, for files cut into blocks (at and around
// block multiples, compressible and not) and for many small files.
TEST_F(ArchiveParallel, WriterOutputInflatesSequentiallyToTheInputs) {
    const fs::path in = dir / "in";
    fs::create_directories(in / "small");
    struct Big {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Big> bigs = {
        {"text_5M.txt", text_like(5 * MiB + 123, 1)},
        {"text_2M_exact.txt", text_like(2 * MiB, 2)},
        {"text_1M_exact.txt", text_like(MiB, 3)},
        {"text_1M_plus_1.txt", text_like(MiB + 1, 4)},
        {"noise_3M.bin", test_support::pseudo_random_bytes(3 * MiB + 7, 5)},
    };
    // A block of noise between text: the stream switches between kinds of block.
    auto mixed = text_like(4 * MiB, 6);
    const auto noise = test_support::pseudo_random_bytes(MiB + 5000, 7);
    std::copy(noise.begin(), noise.end(), mixed.begin() + static_cast<std::ptrdiff_t>(MiB - 2000));
    bigs.push_back({"mixed_4M.bin", mixed});
    for (const auto& b : bigs) write_file(in / b.name, b.bytes);
    for (int i = 0; i < 400; ++i) {
        const std::size_t size = (static_cast<std::size_t>(i) * 7919) % 20'000;
        // Appended, not "f" + text: GCC 12 at -O3 warns falsely (-Wrestrict) on a short literal + a string.
        write_file(in / "small" / std::string("f").append(std::to_string(1000 + i)),
                   text_like(size, static_cast<std::uint32_t>(i)));
    }

    io::VectorSink sink;
    auto summary = archive::build_archive({in}, sink);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    auto recs = archive_test::parse_stream(sink.bytes);
    ASSERT_TRUE(recs.has_value()) << "not a well-formed stream of sequential DEFLATE payloads";
    ASSERT_EQ(recs->size(), summary->entry_count);
    ASSERT_EQ(recs->size(), 2u + bigs.size() + 400u);

    std::size_t checked = 0;
    for (const auto& r : *recs) {
        if (r.is_dir) continue;
        EXPECT_TRUE(r.content == test_support::read_file(dir / r.path)) << r.path;
        ++checked;
    }
    EXPECT_EQ(checked, bigs.size() + 400u);
    // Compressible files stay compressed across their blocks.
    for (const auto& r : *recs) {
        if (r.path == "in/text_5M.txt") {
            EXPECT_LT(r.payload_len, r.content.size() / 3);
        }
    }

    // And the parallel extractor puts the same tree back.
    io::SpanSource src(sink.bytes);
    auto x = archive::extract_archive_with_limits(src, dir / "out", archive::DEFAULT_LIMITS);
    ASSERT_TRUE(x.has_value()) << x.error().message();
    EXPECT_EQ(test_support::tree_listing(dir / "out" / "in"), test_support::tree_listing(in));
}

// A file's blocks are planned from its size when opened, and it is read up to
// that size and no further, so that a file written to meanwhile cannot hold
// the writer. One that changes after its opening is packed as read (what is
// left of it, up to that size), the stream stays well-formed, and the file is
// reported as changed while packed.
TEST_F(ArchiveParallel, WriterReadsAFileUpToItsSizeAtOpeningAndReportsAChange) {
    struct Case {
        const char* name;
        std::size_t before;
        std::optional<std::size_t> after;  // none: left alone
    };
    const std::vector<Case> cases = {
        {"small file grows within its block", 10'000, 20'000},
        {"small file grows past several blocks", 10'000, 3 * MiB + 5},
        {"one exact block grows by a byte", MiB, MiB + 1},
        {"multi-block file grows past its last planned block", 2 * MiB + 10, 4 * MiB + 3},
        {"multi-block file shrinks into its first block", 2 * MiB + MiB / 2, 300'000},
        {"multi-block file shrinks to a block boundary", 3 * MiB, MiB},
        {"multi-block file becomes empty", 2 * MiB, 0},
        {"multi-block file rewritten to the same size", 2 * MiB + 10, 2 * MiB + 10},
        {"small file rewritten to the same size", 10'000, 10'000},
        {"multi-block file left alone", 2 * MiB + 10, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir / "in";
        fs::remove_all(in);
        fs::create_directories(in);
        const auto original = text_like(c.before, 1);
        write_file(in / "a_changes", original);
        // Long ago: a rewrite of the same size then shows in the times, however coarse their clock.
        fs::last_write_time(in / "a_changes", fs::file_time_type::clock::now() - std::chrono::hours(24));
        write_file(in / "b_after", text_like(70'000, 2));
        const auto changed_bytes = text_like(c.after.value_or(0), 3);
        archive::BuildOptions opts;
        bool done = false;
        archive::seams::Scoped hook(archive::seams::after_file_open, [&](const fs::path& file) {
            if (file != in / "a_changes" || done) return;
            done = true;
            if (c.after) write_file(file, changed_bytes);  // the same file, rewritten in place
        });
        io::VectorSink sink;
        auto summary = archive::build_archive({in}, sink, opts);
        ASSERT_TRUE(summary.has_value()) << summary.error().message();
        ASSERT_TRUE(done);
        std::string packed(original.begin(), original.end());
        std::vector<archive::ArchiveWarning> warnings;
        if (c.after) {
            packed.assign(changed_bytes.begin(), changed_bytes.begin() + std::min(c.before, *c.after));
            warnings.push_back({in / "a_changes", "modifié pendant l'archivage"});
        }
        EXPECT_EQ(summary->warnings, warnings);
        auto recs = archive_test::parse_stream(sink.bytes);
        ASSERT_TRUE(recs.has_value()) << "not a well-formed stream of sequential DEFLATE payloads";
        ASSERT_EQ(recs->size(), 3u);
        EXPECT_EQ((*recs)[1].path, "in/a_changes");
        EXPECT_TRUE((*recs)[1].content == packed) << (*recs)[1].content.size() << " bytes";
        EXPECT_EQ((*recs)[2].path, "in/b_after");
        const auto after = text_like(70'000, 2);
        EXPECT_TRUE((*recs)[2].content == std::string(after.begin(), after.end()));
        // And the extractor puts that content back.
        fs::remove_all(dir / "out");
        io::SpanSource src(sink.bytes);
        auto x = archive::extract_archive_with_limits(src, dir / "out", archive::DEFAULT_LIMITS);
        ASSERT_TRUE(x.has_value()) << x.error().message();
        EXPECT_TRUE(test_support::read_file(dir / "out" / "in" / "a_changes") == packed);
    }
}

// A rewrite in place that keeps the size and falls within the times'
// granularity leaves size, modification and change times as they were. A
// file changed shortly before its reading is thus read a second time and
// compared with what was packed. Here the rewrite goes through a shared
// mapping whose pages are written already, which the kernel does not date.
TEST_F(ArchiveParallel, FileRewrittenInPlaceWithItsSizeAndTimesIsReportedChanged) {
#ifdef _WIN32
    SKIP_ON_WINDOWS("no shared mappings here");
#else
    struct Case {
        const char* name;
        std::size_t size;
        int rewrite_after_block;  // -1: left alone
    };
    const std::vector<Case> cases = {
        {"multi-block file rewritten between its blocks", 3 * MiB + 7, 0},
        {"multi-block file rewritten after its last block", 2 * MiB, 1},
        {"one-block file rewritten after its read", 100'000, 0},
        {"multi-block file left alone", 3 * MiB + 7, -1},
        {"one-block file left alone", 100'000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir / "in";
        fs::remove_all(in);
        fs::create_directories(in);
        const fs::path file = in / "a_rewritten";
        const auto before = text_like(c.size, 4);
        const auto after = text_like(c.size, 5);
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
        void* map = ::mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED);
        std::memcpy(map, before.data(), c.size);  // every page written, and dated, now
        write_file(in / "b_after", text_like(70'000, 2));
        int blocks = 0;
        archive::seams::Scoped hook(archive::seams::after_block_read, [&](const fs::path& p) {
            if (p != file) return;
            if (blocks++ == c.rewrite_after_block) std::memcpy(map, after.data(), c.size);
        });
        io::VectorSink sink;
        auto summary = archive::build_archive({in}, sink);
        ::munmap(map, c.size);
        ::close(fd);
        ASSERT_TRUE(summary.has_value()) << summary.error().message();
        std::vector<archive::ArchiveWarning> warnings;
        if (c.rewrite_after_block >= 0) warnings.push_back({file, "modifié pendant l'archivage"});
        EXPECT_EQ(summary->warnings, warnings);
        auto recs = archive_test::parse_stream(sink.bytes);
        ASSERT_TRUE(recs.has_value());
        ASSERT_EQ(recs->size(), 3u);
        if (c.rewrite_after_block < 0)
            EXPECT_TRUE((*recs)[1].content == std::string(before.begin(), before.end()));
        else
            EXPECT_EQ((*recs)[1].content.size(), c.size);
    }
#endif
}

// Files just written are read twice, large ones through blocks of a second
// reading; the slots those blocks held serve the records after them (here
// folders, one slot each, enough to go round the slots of 8 cores).
TEST_F(ArchiveParallel, RecordsAfterASecondReadingAreWhole) {
    const fs::path in = dir / "in";
    fs::create_directories(in);
    const auto big = text_like(3 * MiB + 11, 6);
    write_file(in / "a_big", big);
    constexpr int folders = 140;
    for (int i = 0; i < folders; ++i) {
        // Appended, not "d" + text: GCC 12 at -O3 warns falsely (-Wrestrict) on a short literal + a string.
        const fs::path d = in / std::string("d").append(std::to_string(1000 + i));
        fs::create_directories(d);
        write_file(d / "f", std::to_string(i));
    }
    write_file(in / "z_big", big);
    io::VectorSink sink;
    auto summary = archive::build_archive({in}, sink);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_TRUE(summary->warnings.empty());
    auto recs = archive_test::parse_stream(sink.bytes);
    ASSERT_TRUE(recs.has_value());
    ASSERT_EQ(recs->size(), 3u + 2 * folders);
    EXPECT_TRUE((*recs)[1].content == std::string(big.begin(), big.end()));
    for (int i = 0; i < folders; ++i) {
        EXPECT_EQ((*recs)[2 + 2 * i].path, "in/d" + std::to_string(1000 + i));
        EXPECT_TRUE((*recs)[2 + 2 * i].is_dir);
        EXPECT_EQ((*recs)[3 + 2 * i].content, std::to_string(i));
    }
    EXPECT_TRUE(recs->back().content == std::string(big.begin(), big.end()));
}

// A file whose size reads 0 while it has content (/proc and sysfs files, and
// those of some FUSE volumes) is read to its end and packed whole, without a
// word; past the bound on such files the build ends naming it.
TEST_F(ArchiveParallel, FilesThatReportSizeZeroArePackedWhole) {
    const fs::path small = "/proc/version";
    const fs::path large = "/proc/kallsyms";  // several MiB
    auto status = fs_util::symlink_status(small);
    if (!status || status->size != 0 || !fs::exists(large)) GTEST_SKIP() << "no /proc here";
    const std::string small_text = test_support::read_file(small);
    const std::string large_text = test_support::read_file(large);
    ASSERT_FALSE(small_text.empty());
    if (large_text.size() <= 2 * MiB) GTEST_SKIP() << "/proc/kallsyms too short here";
    {
        io::VectorSink sink;
        auto summary = archive::build_archive({small, large}, sink);
        ASSERT_TRUE(summary.has_value()) << summary.error().message();
        EXPECT_TRUE(summary->warnings.empty()) << summary->warnings[0].path << ": " << summary->warnings[0].message;
        auto recs = archive_test::parse_stream(sink.bytes);
        ASSERT_TRUE(recs.has_value());
        ASSERT_EQ(recs->size(), 2u);
        EXPECT_EQ((*recs)[0].content, small_text);
        EXPECT_EQ((*recs)[1].content.size(), large_text.size());
        EXPECT_TRUE((*recs)[1].content == large_text);
    }
    for (const std::uint64_t limit : {std::uint64_t{MiB}, std::uint64_t{2 * MiB} + 5}) {
        SCOPED_TRACE(limit);
        archive::BuildOptions opts;
        opts.unsized_limit = limit;
        io::VectorSink sink;
        auto summary = archive::build_archive({small, large}, sink, opts);
        ASSERT_FALSE(summary.has_value());
        EXPECT_EQ(summary.error().kind(), Kind::Io);
        EXPECT_EQ(summary.error().detail(), "kallsyms");
        EXPECT_NE(summary.error().message().find("taille annoncée nulle"), std::string::npos)
            << summary.error().message();
    }
}

std::expected<std::vector<archive::ArchiveWarning>, archive::ArchiveError> extract(
    const std::vector<std::uint8_t>& stream, const fs::path& root, const archive::ExtractLimits& limits) {
    io::SpanSource src(stream);
    return archive::extract_archive_with_limits(src, root, limits);
}

std::string as_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Files inflated at once still fail as the sequential order would: the
// earliest faulty record wins over a later one found first, and every record
// before it is whole on disk.
TEST_F(ArchiveParallel, ExtractionReportsTheEarliestErrorWithEarlierRecordsWhole) {
    const std::string big = as_text(text_like(6 * MiB, 9));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
        archive::ExtractLimits limits;
        Kind kind;
        std::string detail;
    };
    auto many = [&](StreamBuilder& b, int from, int to) {
        for (int i = from; i < to; ++i)
            b.file(std::string("f").append(std::to_string(i)), std::string(1000, static_cast<char>('a' + i % 26)));
    };
    std::vector<Case> cases;
    {
        // The big file crosses the cap in order; the small ones after it,
        // done long before it, must not be taken for the crossing record.
        StreamBuilder b;
        b.count(203).file("head", std::string(1000, 'h')).file("big", big);
        many(b, 0, 201);
        cases.push_back({"cap crossed by a slow record",
                         b.build(),
                         {1000, 1 << 30, 1000 + big.size() - 1},
                         Kind::LimitExceeded,
                         "taille totale extraite dépasserait la limite autorisée (" +
                             std::to_string(1000 + big.size() - 1) + " octets) en traitant big"});
    }
    {
        StreamBuilder b;
        b.count(203).file("head", std::string(1000, 'h')).file("big", big);
        many(b, 0, 201);
        cases.push_back({"cap crossed by a later small record",
                         b.build(),
                         {1000, 1 << 30, 1000 + big.size() + 50 * 1000 + 999},
                         Kind::LimitExceeded,
                         "taille totale extraite dépasserait la limite autorisée (" +
                             std::to_string(1000 + big.size() + 50 * 1000 + 999) + " octets) en traitant f50"});
    }
    {
        // A damaged payload early, an unsafe path far later.
        StreamBuilder b;
        b.count(300).file("head", std::string(1000, 'h')).file("big", big);
        auto bad = archive_test::deflate(std::string(5000, 'z'));
        bad.resize(bad.size() / 2);
        b.raw_record("broken", 0, bad.size(), bad);
        many(b, 0, 200);
        b.file("../escape", "x");
        cases.push_back(
            {"damaged payload before an unsafe path", b.build(), archive::DEFAULT_LIMITS, Kind::Corrupt, ""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScratchDir d;
        auto r = extract(c.stream, d / "root", c.limits);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
        EXPECT_EQ(r.error().detail(), c.detail);
        EXPECT_EQ(test_support::read_file(d / "root" / "head"), std::string(1000, 'h'));
    }
    // The same stream within its limits comes back whole.
    test_support::ScratchDir d;
    ASSERT_TRUE(extract(cases[0].stream, d / "root", archive::DEFAULT_LIMITS).has_value());
    EXPECT_TRUE(test_support::read_file(d / "root" / "big") == big);
    EXPECT_EQ(test_support::read_file(d / "root" / "f200"), std::string(1000, 'a' + 200 % 26));
}

// A stream of `parts` compressed one after the other by zlib, each ended by
// a sync flush (the last one ends the stream); with `primed`, each part is
// primed with the 32 KiB before it, so it refers back across the cut.
std::vector<std::uint8_t> flushed_stream(const std::vector<std::vector<std::uint8_t>>& parts, int level, bool primed) {
    auto d = compress::Deflater::create(level);
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> before;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_TRUE(d->reset().has_value());
        if (primed && !before.empty()) {
            EXPECT_TRUE(d->set_dictionary(std::span(before).last(std::min<std::size_t>(before.size(), 32768))));
        }
        const bool last = i + 1 == parts.size();
        std::vector<std::uint8_t> out(parts[i].size() + parts[i].size() / 8 + 1024);
        auto st = d->run(parts[i], out, last ? compress::Deflater::Flush::Finish : compress::Deflater::Flush::Sync);
        EXPECT_TRUE(st && st->consumed == parts[i].size() && (!last || st->stream_end));
        stream.insert(stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(st->produced));
        before.insert(before.end(), parts[i].begin(), parts[i].end());
    }
    return stream;
}

// A long payload is cut where blocks may start and its pieces inflated on
// all the workers; what is written, and how the record fails, is what the
// sequential decoder gives, whatever the stream: the writer's own blocks,
// blocks that refer back across a cut, places to cut that are not block
// starts, no place to cut, and streams that end early, stop short or are
// damaged after a cut.
TEST_F(ArchiveParallel, LongPayloadsCutWhereBlocksMayStartInflateAsInOrder) {
    const archive::seams::CutSizes saved = archive::seams::cut_sizes;
    archive::seams::cut_sizes = {8 << 10, 2 << 10, 8 << 10, 64 << 10};
    struct Restore {
        archive::seams::CutSizes s;
        ~Restore() { archive::seams::cut_sizes = s; }
    } restore{saved};

    std::vector<std::vector<std::uint8_t>> parts;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < 24; ++i) {
        parts.push_back(text_like(7000 + 1000 * (i % 5), 100 + i % 3));
        total += parts.back().size();
    }
    // Stored data full of the lengths of an empty stored block.
    std::vector<std::uint8_t> fake;
    for (int i = 0; i < 20000; ++i) fake.insert(fake.end(), {0x00, 0x00, 0xFF, 0xFF, static_cast<std::uint8_t>(i)});

    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::uint64_t cap = archive::DEFAULT_LIMITS.max_total_output;
    };
    std::vector<Case> cases;
    {
        // The writer's blocks, compressed apart and joined.
        auto coder = compress::BlockDeflater::create();
        std::vector<std::uint8_t> stream;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            bulk_memory::WipedBytes out;
            ASSERT_TRUE(compress::deflate_block(*coder, {}, parts[i], i + 1 == parts.size(), out));
            stream.insert(stream.end(), out.begin(), out.end());
        }
        cases.push_back({"blocks compressed apart", stream});
        cases.push_back({"over the total allowance", stream, total - 1});
        auto cut = stream;
        cut.resize(cut.size() * 2 / 3);
        cases.push_back({"stopping short after a cut", cut});
        auto damaged = stream;
        for (std::size_t k = damaged.size() / 2; k < damaged.size() / 2 + 8; ++k) damaged[k] ^= 0x5A;
        cases.push_back({"damaged after a cut", damaged});
        auto tail = stream;
        tail.insert(tail.end(), stream.begin(), stream.end());
        cases.push_back({"bytes after the stream's end", tail});
    }
    cases.push_back({"blocks referring back across the cuts", flushed_stream(parts, 6, true)});
    cases.push_back({"false cuts in stored blocks", flushed_stream({fake, parts[0], fake}, 0, false)});
    {
        std::vector<std::uint8_t> whole;
        for (const auto& p : parts) whole.insert(whole.end(), p.begin(), p.end());
        cases.push_back({"one stream with no cut", flushed_stream({whole}, 6, false)});
        cases.push_back({"false cuts in one stored stream", flushed_stream({fake}, 0, false)});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.payload.size(), archive::seams::cut_sizes.from);
        const auto expected = compress::decompress_bytes_capped(c.payload, c.cap);
        const auto stream = StreamBuilder().count(1).raw_record("f", 0, c.payload.size(), c.payload).build();
        test_support::ScratchDir d;
        archive::ExtractLimits limits = archive::DEFAULT_LIMITS;
        limits.max_total_output = c.cap;
        auto r = archive_test::within_seconds(20, [&] { return extract(stream, d / "root", limits); });
        if (expected) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_TRUE(test_support::read_file(d / "root" / "f") == as_text(*expected));
        } else {
            ASSERT_FALSE(r.has_value());
            const bool cap = expected.error().kind() == compress::DecompressError::Kind::LimitExceeded;
            EXPECT_EQ(r.error().kind(), cap ? Kind::LimitExceeded : Kind::Corrupt) << r.error().message();
        }
    }
}

// A path given twice is written by one record after the other: the later
// content stays, never a mix, also when the earlier one is still inflating.
TEST_F(ArchiveParallel, RepeatedPathKeepsTheLaterContentWhole) {
    const std::string first = as_text(text_like(5 * MiB, 1));
    const std::string second = as_text(text_like(MiB + 17, 2));
    auto stream = StreamBuilder().count(4).dir("d").file("d/x", first).file("d/./x", second).file("d/y", "y").build();
    ASSERT_TRUE(extract(stream, dir / "root", archive::DEFAULT_LIMITS).has_value());
    EXPECT_TRUE(test_support::read_file(dir / "root" / "d" / "x") == second);
}

// Small files go to the workers in batches. A small file repeated inside one
// batch must wait for its first writer without stalling the extraction, and
// the later content stays.
TEST_F(ArchiveParallel, RepeatedSmallFileInsideABatchKeepsTheLaterContent) {
    StreamBuilder b;
    b.count(3 + 25).dir("s").file("s/x", std::string(3000, '1'));
    for (int i = 0; i < 5; ++i) b.file("s/a" + std::to_string(i), std::string(100 + i, 'a'));
    b.file("s/./x", "deux");
    for (int i = 0; i < 20; ++i) b.file("s/b" + std::to_string(i), std::string(100 + i, 'b'));
    const auto stream = b.build();
    auto r = archive_test::within_seconds(10, [&] { return extract(stream, dir / "root", archive::DEFAULT_LIMITS); });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(test_support::read_file(dir / "root" / "s" / "x"), "deux");
    EXPECT_EQ(test_support::read_file(dir / "root" / "s" / "b19"), std::string(119, 'b'));
}

// Limits are counted in stream order, also inside a file cut into blocks.
TEST_F(ArchiveParallel, WriterLimitsNameTheFileWhereAMultiBlockPayloadCrossesThem) {
    fs::create_directories(dir / "t");
    write_file(dir / "t" / "a", text_like(MiB / 2, 1));
    write_file(dir / "t" / "b", test_support::pseudo_random_bytes(4 * MiB, 2));
    write_file(dir / "t" / "c", text_like(MiB, 3));
    struct Case {
        const char* name;
        archive::ExtractLimits limits;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"total output inside b",
         {10, 1ULL << 40, 3 * MiB},
         "taille totale extraite dépasserait la limite autorisée (3145728 octets) en traitant t/b"},
        {"total output at c",
         {10, 1ULL << 40, MiB / 2 + 4 * MiB + 10},
         "taille totale extraite dépasserait la limite autorisée (4718602 octets) en traitant t/c"},
        {"payload of b", {10, 2 * MiB, 1ULL << 40}, "taille compressée déclarée pour t/b ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::VectorSink sink;
        archive::BuildOptions opts;
        opts.limits = c.limits;
        auto r = archive::build_archive({dir / "t"}, sink, opts);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), Kind::LimitExceeded);
        EXPECT_TRUE(r.error().detail().starts_with(c.detail)) << r.error().detail();
    }
    archive::BuildOptions exact;
    exact.limits = {10, 1ULL << 40, MiB / 2 + 5 * MiB};
    io::VectorSink sink;
    EXPECT_TRUE(archive::build_archive({dir / "t"}, sink, exact).has_value());
}

// A sink that holds every write after the first (the record count) until
// `open()`, and then fails the first write of at least `fail_from` bytes.
class GateSink final : public io::PatchableSink {
public:
    explicit GateSink(std::size_t fail_from = SIZE_MAX) : fail_from_(fail_from) {}
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool timed_out() const { return timed_out_; }
    std::expected<void, io::IoError> write(std::span<const std::uint8_t> d) override {
        if (inner_.position() > 0) {
            std::unique_lock lock(mu_);
            if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return open_; })) timed_out_ = true;
        }
        if (d.size() >= fail_from_) return std::unexpected(refused());
        return inner_.write(d);
    }
    std::expected<void, io::IoError> patch(std::uint64_t o, std::span<const std::uint8_t> d) override {
        return inner_.patch(o, d);
    }
    std::uint64_t position() const override { return inner_.position(); }
    const std::vector<std::uint8_t>& bytes() const { return inner_.bytes; }
    static io::IoError refused() { return io::IoError::custom(io::IoErrorKind::Other, "écriture refusée"); }

private:
    io::VectorSink inner_;
    std::size_t fail_from_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    bool timed_out_ = false;
};

// Files are read ahead of the writing: a failure or an exception met by the
// reading while earlier records still wait to be written is reported only
// after them, and an earlier failure of the writing still wins.
TEST_F(ArchiveParallel, WriterReportsAReadFailureAheadOfTheWritingInStreamOrder) {
    const fs::path top = dir / "top";
    fs::create_directories(top / "b");
    write_file(top / "a.bin", test_support::pseudo_random_bytes(MiB + MiB / 2, 7));
    write_file(top / "b" / "c.txt", "c");
    io::VectorSink whole;
    ASSERT_TRUE(archive::build_archive({top}, whole).has_value());

    enum class AtB { Swap, Throw };
    struct Case {
        const char* name;
        AtB at_b;
        bool sink_fails_on_a;
        std::string message;
    };
    const std::string changed = "remplacé ou déplacé pendant l'archivage";
    const std::string oom = archive::ArchiveError::io(io::IoError::out_of_memory()).message();
    const std::string sink = archive::ArchiveError::io(GateSink::refused()).message();
    const std::vector<Case> cases = {
        {"folder swapped", AtB::Swap, false, changed},
        {"allocation failure", AtB::Throw, false, oom},
        {"write of a fails before the swap", AtB::Swap, true, sink},
        {"write of a fails before the allocation failure", AtB::Throw, true, sink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (fs::exists(dir / "moved")) {
            fs::remove_all(top / "b");
            fs::rename(dir / "moved", top / "b");
        }
        GateSink gate(c.sink_fails_on_a ? 64 * 1024 : SIZE_MAX);
        int calls = 0;  // on the walk's thread, then on the reading one
        archive::BuildOptions opts;
        archive::seams::Scoped hook(archive::seams::before_folder_open, [&](const fs::path& folder) {
            if (folder != top / "b" || ++calls != 2) return;
            gate.open();
            if (c.at_b == AtB::Throw) throw std::bad_alloc();
            fs::rename(top / "b", dir / "moved");
            fs::create_directory(top / "b");
        });
        auto r = archive_test::within_seconds(10, [&] { return archive::build_archive({top}, gate, opts); });
        EXPECT_FALSE(gate.timed_out()) << "the folder was not reached while a's blocks waited to be written";
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), Kind::Io);
        EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
        if (!c.sink_fails_on_a) {
            // Everything up to the failing folder's record is out, as a sequential writer leaves it.
            ASSERT_GT(gate.bytes().size(), MiB + MiB / 2);
            ASSERT_LE(gate.bytes().size(), whole.bytes.size());
            EXPECT_TRUE(std::equal(gate.bytes().begin(), gate.bytes().end(), whole.bytes.begin()));
        }
    }
}

// The writing fails, or throws, while the reading is ahead and waits for a
// free slot: the build ends with the sink's outcome and does not hang.
TEST_F(ArchiveParallel, WriterStopsTheReadingWhenTheSinkFailsBehindIt) {
    fs::create_directories(dir / "t");
    {
        std::ofstream(dir / "t" / "big").close();
        fs::resize_file(dir / "t" / "big", 96 * MiB);  // more blocks than slots, read from a hole
    }
    for (int i = 0; i < 50; ++i) write_file(dir / "t" / std::string("z").append(std::to_string(i)), "petit");
    struct ThrowingSink final : io::PatchableSink {
        bool throws;
        io::VectorSink inner;
        explicit ThrowingSink(bool t) : throws(t) {}
        std::expected<void, io::IoError> write(std::span<const std::uint8_t> d) override {
            if (d.size() > 1024) {
                // Let the reading fill every slot first.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (throws) throw std::bad_alloc();
                return std::unexpected(GateSink::refused());
            }
            return inner.write(d);
        }
        std::expected<void, io::IoError> patch(std::uint64_t o, std::span<const std::uint8_t> d) override {
            return inner.patch(o, d);
        }
        std::uint64_t position() const override { return inner.position(); }
    };
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "fails");
        ThrowingSink sink(throws);
        auto r = archive_test::within_seconds(10, [&] { return archive::build_archive({dir / "t"}, sink); });
        ASSERT_FALSE(r.has_value());
        const io::IoError expected = throws ? io::IoError::out_of_memory() : GateSink::refused();
        EXPECT_EQ(r.error().message(), archive::ArchiveError::io(expected).message());
    }
}

}  // namespace

// Small files below a folder travel in batches, each opened and read by one
// worker: a batch ends at its count, at a block's worth of content, at its
// folder handles, before a file that needs a slot of its own (large, empty,
// top-level) and after an error. Whatever the batches, the stream holds every
// record in walk order with its whole content.
TEST_F(ArchiveParallel, BatchesOfSmallFilesKeepEveryRecordInWalkOrder) {
    const fs::path in = dir / "in";
    std::vector<fs::path> files;
    auto add = [&](const fs::path& p, std::size_t size, std::uint32_t seed) {
        fs::create_directories(p.parent_path());
        write_file(p, text_like(size, seed));
        files.push_back(p);
    };
    // More records than one batch holds, some of them empty.
    for (int i = 0; i < 600; ++i)
        add(in / "count" / std::string("f").append(std::to_string(1000 + i)), i % 9 == 0 ? 0 : 100 + i,
            static_cast<std::uint32_t>(i));
    // Files whose bytes fill a batch's block before the count does, around the largest a worker reads.
    for (int i = 0; i < 12; ++i)
        add(in / "room" / std::string("g").append(std::to_string(10 + i)), 200'000 + (i % 3) * 31'000,
            static_cast<std::uint32_t>(700 + i));
    add(in / "room" / "h_256K_minus_1", (256u << 10) - 1, 800);
    add(in / "room" / "h_256K", 256u << 10, 801);
    // Many folders of a few files: batches end at their folder handles.
    for (int d = 0; d < 30; ++d)
        for (int f = 0; f < 3; ++f)
            add(in / "folders" / std::string("d").append(std::to_string(10 + d)) /
                    std::string("x").append(std::to_string(f)),
                50 + static_cast<std::size_t>(d * f), static_cast<std::uint32_t>(900 + d * 3 + f));
    fs::create_directories(in / "folders" / "empty_a" / "empty_b");
    // A large file between small ones.
    add(in / "mid" / "a_small", 10, 1);
    add(in / "mid" / "b_large", 2 * MiB + 3, 2);
    add(in / "mid" / "c_small", 20, 3);

    const std::vector<fs::path> inputs = {in};
    auto plan = archive::plan_archive(inputs);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    std::vector<std::string> walked;
    for (std::size_t i = 0; i < plan->records.size(); ++i) walked.push_back(plan->records.archive_path(i));

    io::VectorSink sink;
    auto summary = archive::write_archive(std::move(*plan), sink);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_TRUE(summary->warnings.empty());
    auto recs = archive_test::parse_stream(sink.bytes);
    ASSERT_TRUE(recs.has_value()) << "not a well-formed stream of sequential DEFLATE payloads";
    ASSERT_EQ(recs->size(), walked.size());
    for (std::size_t i = 0; i < recs->size(); ++i) {
        const auto& r = (*recs)[i];
        ASSERT_EQ(r.path, walked[i]);
        if (!r.is_dir) {
            EXPECT_TRUE(r.content == test_support::read_file(dir / r.path)) << r.path;
        }
    }
}

// A small file is opened by the worker that reads it, after the walk, and
// planned from the size the walk saw: one that shrank since is packed whole,
// one that grew is packed up to the walk's size and reported as changed, and
// one replaced since ends the build naming it, the records before it whole.
TEST_F(ArchiveParallel, ASmallFileChangedAfterTheWalkIsPackedAsAWriterInTurnWould) {
    const fs::path in = dir / "in";
    const auto before = text_like(5'000, 1);
    const auto shorter = text_like(1'200, 2);
    const auto longer = text_like(9'000, 3);
    enum class Change { Shrink, Grow, Replace, Link };
    struct Case {
        const char* name;
        Change change;
    };
    const std::vector<Case> cases = {
        {"shrank", Change::Shrink},
        {"grew", Change::Grow},
        {"replaced by another file", Change::Replace},
#ifndef _WIN32  // links need a privilege there
        {"replaced by a link", Change::Link},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(in);
        fs::create_directories(in);
        write_file(in / "a_before", text_like(3'000, 4));
        write_file(in / "b_changes", before);
        write_file(in / "c_after", text_like(4'000, 5));
        const std::vector<fs::path> inputs = {in};
        auto plan = archive::plan_archive(inputs);
        ASSERT_TRUE(plan.has_value()) << plan.error().message();
        switch (c.change) {
            case Change::Shrink: write_file(in / "b_changes", shorter); break;
            case Change::Grow: write_file(in / "b_changes", longer); break;
            case Change::Replace:
                write_file(in / "other", before);
                fs::rename(in / "other", in / "b_changes");
                break;
            case Change::Link:
                fs::remove(in / "b_changes");
                fs::create_symlink("a_before", in / "b_changes");
                break;
        }
        io::VectorSink sink;
        auto summary = archive::write_archive(std::move(*plan), sink);
        if (c.change == Change::Replace || c.change == Change::Link) {
            ASSERT_FALSE(summary.has_value());
            EXPECT_EQ(summary.error().kind(), Kind::Io);
            EXPECT_NE(summary.error().message().find("in/b_changes"), std::string::npos) << summary.error().message();
            EXPECT_NE(summary.error().message().find("remplacé ou déplacé"), std::string::npos);
            // The stream as a sequential writer leaves it: a_before whole, then b_changes's head.
            io::VectorSink head;
            fs::remove(in / "b_changes");
            fs::remove(in / "c_after");
            ASSERT_TRUE(archive::build_archive({in}, head).has_value());
            ASSERT_GT(sink.bytes.size(), head.bytes.size());
            EXPECT_TRUE(std::equal(head.bytes.begin() + 4, head.bytes.end(), sink.bytes.begin() + 4));
            continue;
        }
        ASSERT_TRUE(summary.has_value()) << summary.error().message();
        auto recs = archive_test::parse_stream(sink.bytes);
        ASSERT_TRUE(recs.has_value());
        ASSERT_EQ(recs->size(), 4u);
        EXPECT_EQ((*recs)[2].path, "in/b_changes");
        const auto& packed = (*recs)[2].content;
        if (c.change == Change::Shrink) {
            EXPECT_TRUE(summary->warnings.empty());
            EXPECT_TRUE(packed == std::string(shorter.begin(), shorter.end()));
        } else {
            const std::vector<archive::ArchiveWarning> changed = {{in / "b_changes", "modifié pendant l'archivage"}};
            EXPECT_EQ(summary->warnings, changed);
            EXPECT_TRUE(packed ==
                        std::string(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(before.size())));
        }
        EXPECT_TRUE((*recs)[3].content == test_support::read_file(in / "c_after"));
    }
}
