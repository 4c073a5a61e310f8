// Killed mid-operation: a child process encrypting over an existing
// destination is killed (SIGKILL, or TerminateProcess on Windows) at several
// points. Afterwards the old destination is intact (or, for a kill after the
// final rename, a complete new container), no leftover temporary file holds
// readable plaintext of the inputs, and a new encryption over the leftovers
// succeeds and removes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive.h"
#include "archive_test_util.h"
#include "child_process.h"
#include "pipeline.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using test_support::CHEAP_KDF;
const std::string PASSWORD = "processus tué en plein travail";
const std::string OLD_CONTENT = "ancien conteneur, à garder tel quel";
// Both markers sit in the clear in an unencrypted archive: the name in the
// record header, the content inside stored (incompressible) DEFLATE blocks.
const std::string NAME_MARKER = "MARQUEUR-NOM-a41e";
const std::string CONTENT_MARKER = "MARQUEUR-CONTENU-5d1c9b";
constexpr std::size_t INPUT_BYTES = 3 * 1024 * 1024 + 512 * 1024;  // four chunks

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::vector<std::uint8_t> marked_input() {
    auto bytes = test_support::pseudo_random_bytes(INPUT_BYTES, 3);
    for (std::size_t at : {std::size_t{100}, INPUT_BYTES / 3, INPUT_BYTES / 2 + 7, INPUT_BYTES - 200})
        std::copy(CONTENT_MARKER.begin(), CONTENT_MARKER.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

// A child's job: encrypt args[0] over args[1] and, with a stop chunk args[2]
// (empty: none), say so through `ready` when that chunk is reported, then
// wait there to be killed when args[3] is "1".
const child_process::Job ENCRYPT("encrypt", [](const std::vector<fs::path>& args, const std::function<void()>& ready) {
    std::optional<std::uint64_t> stop_chunk;
    if (!args.at(2).empty()) stop_chunk = std::stoull(args[2].string());
    const bool wait_there = args.at(3) == "1";
    auto sink = [&](format::ProgressUpdate u) {
        if (stop_chunk && u.chunk_index == *stop_chunk) {
            ready();
            while (wait_there) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return true;
    };
    auto r = pipeline::encrypt_paths_with_progress({args[0]}, args[1], PASSWORD, CHEAP_KDF, sink);
    std::fflush(nullptr);
    std::_Exit(r ? 0 : 1);
});

child_process::Child encrypting_child(const fs::path& input, const fs::path& dest,
                                      std::optional<std::uint64_t> stop_chunk, bool wait_there) {
    return child_process::Child(
        ENCRYPT, {input, dest, stop_chunk ? std::to_string(*stop_chunk) : std::string(), wait_there ? "1" : ""});
}

// How the child is stopped.
enum class When {
    ArchiveBeingBuilt,  // a temporary file beside the destination has grown past 1 MiB, no chunk yet
    AtChunk,            // inside the progress call of chunk `chunk`
    JustAfterChunk,     // as soon as chunk `chunk` has been reported: read-back and placement follow
    AfterDelay,         // `fraction` of an uninterrupted run's duration after the start
};

struct Point {
    const char* name;
    When when;
    std::uint64_t chunk = 0;
    double fraction = 0;
};

class KilledProcessFixture : public ::testing::Test {
protected:
    void SetUp() override {
        input = scratch / "entrees" / (NAME_MARKER + ".bin");
        fs::create_directories(input.parent_path());
        test_support::write_file(input, marked_input());
        out_dir = scratch / "sortie";
        fs::create_directories(out_dir);
        dest = out_dir / "archive.enc";
        test_support::write_file(dest, OLD_CONTENT);
    }

    // Some temporary file in the output folder has grown past `size`.
    bool temp_file_larger_than(std::uintmax_t size) const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(out_dir, ec)) {
            if (!e.path().filename().string().starts_with(".corvane-tmp-")) continue;
            std::error_code ec2;
            if (fs::file_size(e.path(), ec2) > size && !ec2) return true;
        }
        return false;
    }

    // Every file under the scratch folder but the input itself, with its content.
    std::vector<std::pair<fs::path, std::string>> other_files() const {
        std::vector<std::pair<fs::path, std::string>> files;
        for (const auto& e : fs::recursive_directory_iterator(scratch.path())) {
            if (!e.is_regular_file() || e.path() == input) continue;
            files.emplace_back(e.path(), test_support::read_file(e.path()));
        }
        return files;
    }

    bool destination_is_new_container() const {
        const fs::path check = scratch / "verification";
        auto r = pipeline::decrypt_to_dir(dest, check, PASSWORD);
        bool same = r && test_support::read_file(check / input.filename()) == test_support::read_file(input);
        std::error_code ec;
        fs::remove_all(check, ec);
        return same;
    }

    test_support::ScratchDir scratch;
    fs::path input, out_dir, dest;
};

class KilledProcess : public KilledProcessFixture, public ::testing::WithParamInterface<Point> {};
using MarkerScan = KilledProcessFixture;

// An uninterrupted run in a child, so that the delays below spread over the
// whole operation (archive, key derivation, chunks, read-back, placement).
std::chrono::milliseconds uninterrupted_duration() {
    static std::chrono::milliseconds measured{0};
    if (measured.count() == 0) {
        test_support::ScratchDir s;
        const fs::path in = s / "f.bin";
        test_support::write_file(in, test_support::pseudo_random_bytes(INPUT_BYTES, 3));
        const auto t0 = Clock::now();
        auto child = encrypting_child(in, s / "a.enc", std::nullopt, false);
        EXPECT_EQ(child.wait(), 0);
        measured = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        if (measured.count() == 0) measured = std::chrono::milliseconds(1);
    }
    return measured;
}

TEST_F(MarkerScan, MarkersAreReadableInAPlainArchiveSoTheScanMeansSomething) {
    io::VectorSink sink;
    ASSERT_TRUE(archive::build_archive({input}, sink).has_value());
    const std::string plain(sink.bytes.begin(), sink.bytes.end());
    EXPECT_TRUE(contains(plain, NAME_MARKER));
    EXPECT_TRUE(contains(plain, CONTENT_MARKER));
}

TEST_P(KilledProcess, OldDestinationSurvivesNoPlaintextLeftAndANewEncryptionSucceeds) {
    const Point p = GetParam();
    const auto delay = uninterrupted_duration();
    const auto t0 = Clock::now();
    const bool at_chunk = p.when == When::AtChunk || p.when == When::JustAfterChunk;
    auto child =
        encrypting_child(input, dest, at_chunk ? std::optional(p.chunk) : std::nullopt, p.when == When::AtChunk);
    ASSERT_TRUE(child.started());

    bool finished_first = false;
    switch (p.when) {
        case When::AtChunk:
        case When::JustAfterChunk:
            ASSERT_TRUE(child.wait_ready(120'000)) << "the child never reached chunk " << p.chunk;
            break;
        case When::ArchiveBeingBuilt: {
            const auto give_up = Clock::now() + std::chrono::seconds(120);
            while (!temp_file_larger_than(1 << 20) && Clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            break;
        }
        case When::AfterDelay:
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(delay * p.fraction));
            break;
    }
    if (const std::optional<int> status = child.kill_and_wait()) {
        finished_first = true;  // only a delay or a kill after the last chunk can come too late
        ASSERT_NE(p.when, When::AtChunk) << "the child ended on its own with status " << *status;
        ASSERT_NE(p.when, When::ArchiveBeingBuilt) << "the child ended on its own with status " << *status;
    }

    // The destination: untouched, unless the kill came after the final rename.
    const std::string now = test_support::read_file(dest);
    RecordProperty("destination", now == OLD_CONTENT ? "old" : "replaced");
    if (p.when == When::AfterDelay || p.when == When::JustAfterChunk) {
        EXPECT_TRUE(now == OLD_CONTENT || destination_is_new_container())
            << "the destination is neither the old file nor a complete container";
    } else {
        EXPECT_EQ(now, OLD_CONTENT);
    }
    if (finished_first) {
        EXPECT_TRUE(destination_is_new_container());
    }

    // Whatever the dead process left behind holds no readable plaintext.
    const auto left = other_files();
    RecordProperty("files_left", static_cast<int>(left.size()));
    for (const auto& [path, content] : left) {
        EXPECT_FALSE(contains(content, NAME_MARKER)) << path << " holds the input's name in the clear";
        EXPECT_FALSE(contains(content, CONTENT_MARKER)) << path << " holds the input's content in the clear";
    }

    // The leftovers do not get in the way of the next encryption, which removes them.
    auto again = pipeline::encrypt_paths({input}, dest, PASSWORD, CHEAP_KDF);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(destination_is_new_container());
    EXPECT_TRUE(test_support::temp_leftovers(out_dir).empty())
        << testing::PrintToString(test_support::temp_leftovers(out_dir));
}

INSTANTIATE_TEST_SUITE_P(Points, KilledProcess,
                         ::testing::Values(Point{"WhileTheArchiveIsBuilt", When::ArchiveBeingBuilt},
                                           Point{"AtTheFirstChunk", When::AtChunk, 0},
                                           Point{"AtAMiddleChunk", When::AtChunk, 2},
                                           Point{"AtTheLastChunk", When::AtChunk, 3},
                                           Point{"DuringTheReadBack", When::JustAfterChunk, 3},
                                           Point{"After10Percent", When::AfterDelay, 0, 0.10},
                                           Point{"After35Percent", When::AfterDelay, 0, 0.35},
                                           Point{"After60Percent", When::AfterDelay, 0, 0.60},
                                           Point{"After85Percent", When::AfterDelay, 0, 0.85},
                                           Point{"After98Percent", When::AfterDelay, 0, 0.98}),
                         [](const auto& point) { return std::string(point.param.name); });

}  // namespace
