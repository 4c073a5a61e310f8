#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "folder.h"

#include "archive.h"
#include "extract.h"
#include "extract/archive_path_rules.h"
#include "archive_test_util.h"

namespace fs = std::filesystem;
using archive_test::Fault;
using archive_test::StreamBuilder;
using archive_test::within_seconds;
using test_support::write_file;
using Kind = archive::ArchiveError::Kind;

namespace {

constexpr archive::ExtractLimits kWide{1000, 1 << 30, 1ULL << 32};

std::expected<std::vector<archive::ArchiveWarning>, archive::ArchiveError> extract(
    const std::vector<std::uint8_t>& stream, const fs::path& root, const archive::ExtractLimits& limits = kWide) {
    io::SpanSource src(stream);
    return archive::extract_archive_with_limits(src, root, limits);
}

class ArchiveExtract : public ::testing::Test {
protected:
    test_support::ScratchDir dir;
    fs::path root() const { return dir / "root"; }
};

TEST_F(ArchiveExtract, WriterOutputComesBackIdentical) {
    const fs::path in = dir / "in";
    fs::create_directories(in / "vide");
    fs::create_directories(in / "a" / "b" / "c" / "d");
    write_file(in / "a" / "b" / "c" / "d" / "profond.txt", "au fond");
    write_file(in / "zéro", "");
    write_file(in / "Été ☀.txt", "soleil");
    write_file(in / "gros.bin", test_support::pseudo_random_bytes(700'000));
    io::VectorSink sink;
    ASSERT_TRUE(archive::build_archive({in}, sink).has_value());
    // Bytes after the last record are neither read nor checked.
    sink.bytes.insert(sink.bytes.end(), {1, 2, 3});

    auto r = extract(sink.bytes, root());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(test_support::tree_listing(root() / "in"), test_support::tree_listing(in));
}

// Both styles' verdicts, whatever the platform; validate_relative_path gives
// the native one.
TEST(ArchivePathRules, EscapesAreRefusedEverywhereAndWindowsRefusesNamesItCannotHold) {
    using archive_path_rules::PathStyle;
    struct Case {
        std::string_view path;
        bool posix, windows;
    };
    const Case cases[] = {
        // Escapes and empty paths.
        {"", false, false},
        {"/etc/passwd", false, false},
        {"//x", false, false},
        {"/", false, false},
        {"..", false, false},
        {"../x", false, false},
        {"a/../b", false, false},
        {"a/..", false, false},
        {".", false, false},
        {"./a", false, false},
        {std::string_view("a/\0b", 4), false, false},
        // Plain relative names.
        {"a", true, true},
        {"a/./b", true, true},
        {"a//b", true, true},
        {".hidden", true, true},
        {"a/.b", true, true},
        {"a/b/", true, true},
        {"..x", true, true},
        {"a.b.c", true, true},
        {"été/日本語.md", true, true},
        {"COM10", true, true},
        {"console.txt", true, true},
        {"nul_x", true, true},
        {"a/ b", true, true},
        // The backslash separates on Windows only; drives, shares and streams need it or a colon.
        {"a\\..\\b", true, false},
        {".\\a", true, false},
        {"\\x", true, false},
        {"\\\\server\\share\\x", true, false},
        {"C:x", true, false},
        {"C:\\x", true, false},
        {"a:flux", true, false},
        // Names Win32 would change: a trailing dot or space is dropped.
        {"trailing.", true, false},
        {"trailing ", true, false},
        {"d./x", true, false},
        {".. /x", true, false},
        {"... ", true, false},
        // Device names, in any case, with or without an extension.
        {"CON", true, false},
        {"nul.txt", true, false},
        {"aux", true, false},
        {"com1.log", true, false},
        {"Lpt9", true, false},
        {"a/PRN.tar.gz", true, false},
        {"NUL .txt", true, false},
        // Ports written with a superscript digit are ports too.
        {"COM\u00b9", true, false},
        {"com\u00b2.txt", true, false},
        {"Com\u00b3  .md", true, false},
        {"LPT\u00b9 .log", true, false},
        {"lpt\u00b2", true, false},
        {"a/lPt\u00b3.tar.gz", true, false},
        {"COM\u2074", true, true},
        {"COM\u00b9\u00b9", true, true},
        {"COM\u00b9x", true, true},
        {"LPT\u00b4", true, true},
        // The console: what an extraction wrote there would be shown, not stored.
        {"CONOUT$", true, false},
        {"conin$", true, false},
        {"a/CONOUT$.txt", true, false},
        {"Conin$ .log", true, false},
        {"CONOUT", true, true},
        {"CONOUT$x", true, true},
        // Characters Windows refuses in a name.
        {"a?b", true, false},
        {"a*b", true, false},
        {"a<b", true, false},
        {"a>b", true, false},
        {"a|b", true, false},
        {"a\"b", true, false},
        {"tab\tname", true, false},
        {"x\x1f", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(archive_path_rules::is_safe_relative_path(c.path, PathStyle::Posix), c.posix);
        EXPECT_EQ(archive_path_rules::is_safe_relative_path(c.path, PathStyle::Windows), c.windows);
        const bool native = archive_path_rules::NATIVE == PathStyle::Windows ? c.windows : c.posix;
        auto r = archive::validate_relative_path(c.path);
        ASSERT_EQ(r.has_value(), native);
        if (r) {
            EXPECT_EQ(*r, c.path);
        } else {
            EXPECT_EQ(r.error().kind(), Kind::UnsafePath);
        }
    }
    EXPECT_EQ(archive::validate_relative_path("../evil").error().message(),
              "chemin non sûr dans l'archive (absolu, vide, ou tentative d'évasion) : ../evil");
}

// A name Windows cannot hold ends the extraction there, before that entry
// exists; elsewhere it is an ordinary name.
TEST_F(ArchiveExtract, NamesWindowsCannotHoldAreRefusedThereBeforeTheyExist) {
    int n = 0;
    for (std::string_view name : {"aux.txt", "fin.", "fin ", "d?e", "COM\u00b9.txt"}) {
        SCOPED_TRACE(std::string(name));
        const fs::path out = root() / std::to_string(n++);
        auto stream =
            StreamBuilder().count(3).dir("ok").file(std::string("ok/") + std::string(name), "x").dir("z").build();
        auto r = extract(stream, out);
        if (archive_path_rules::NATIVE == archive_path_rules::PathStyle::Windows) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), Kind::UnsafePath);
            EXPECT_EQ(test_support::tree_listing(out), (std::vector<std::string>{"ok/"}));
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(test_support::tree_listing(out).size(), 3u);
        }
    }
}

TEST_F(ArchiveExtract, LimitsHoldAtTheirExactValueAndFailOneBeyond) {
    // Entry count: checked before the root exists.
    {
        auto stream = StreamBuilder().count(3).dir("a").dir("b").dir("c").build();
        EXPECT_TRUE(extract(stream, dir / "ok3", {3, 100, 100}).has_value());
        auto r = extract(stream, dir / "no3", {2, 100, 100});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), Kind::LimitExceeded);
        EXPECT_EQ(r.error().detail(), "nombre d'entrées (3) dépasse la limite autorisée (2)");
        EXPECT_FALSE(fs::exists(dir / "no3"));
    }
    // Declared payload of one record, folders included.
    {
        const auto payload = archive_test::deflate("hello");
        auto stream = StreamBuilder().count(1).file("f", "hello").build();
        EXPECT_TRUE(extract(stream, dir / "okp", {1, payload.size(), 100}).has_value());
        auto r = extract(stream, dir / "nop", {1, payload.size() - 1, 100});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().detail(), "taille compressée déclarée pour f (" + std::to_string(payload.size()) +
                                          " octets) dépasse la limite par entrée (" +
                                          std::to_string(payload.size() - 1) + " octets)");
        auto big_dir = StreamBuilder().count(1).raw_record("d", 1, 1ULL << 40, {}).build();
        EXPECT_EQ(extract(big_dir, dir / "nod", {1, 1 << 20, 100}).error().kind(), Kind::LimitExceeded);
    }
    // Total output across records: the record that crosses it is refused.
    {
        auto stream =
            StreamBuilder().count(2).file("one", std::string(600, 'x')).file("two", std::string(400, 'y')).build();
        EXPECT_TRUE(extract(stream, dir / "okt", {2, 1000, 1000}).has_value());
        auto r = extract(stream, dir / "not", {2, 1000, 999});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().detail(),
                  "taille totale extraite dépasserait la limite autorisée (999 octets) en traitant two");
    }
}

TEST_F(ArchiveExtract, DeflateBombStopsAtTheCapWithoutWritingMore) {
    // 64 MiB of zeros packed into a few dozen KiB.
    const std::string zeros(64 << 20, '\0');
    auto stream = StreamBuilder().count(1).file("bomb", zeros).build();
    ASSERT_LT(stream.size(), 200'000u);
    const std::uint64_t cap = 1 << 20;
    auto r = extract(stream, root(), {1, 1 << 20, cap});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::LimitExceeded);
    EXPECT_LE(fs::file_size(root() / "bomb"), cap);
}

TEST_F(ArchiveExtract, MalformedRecordsAreCorrupt) {
    const auto payload = archive_test::deflate("contenu du fichier");
    const std::vector<std::uint8_t> cut(payload.begin(), payload.begin() + payload.size() / 2);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
    };
    const std::vector<Case> cases = {
        {"count without records", StreamBuilder().count(2).dir("a").build()},
        {"cut inside a path",
         [] {
             auto s = StreamBuilder().count(1).dir("abcdef").build();
             s.resize(8);
             return s;
         }()},
        {"non-UTF-8 path", StreamBuilder().count(1).raw_record("bad\xff", 1, 0, {}).build()},
        {"is_dir 2", StreamBuilder().count(1).raw_record("a", 2, 0, {}).build()},
        {"folder with a payload", StreamBuilder().count(2).raw_record("d", 1, 3, {1, 2, 3}).dir("e").build()},
        {"stream ends before its final block", StreamBuilder().count(1).raw_record("f", 0, cut.size(), cut).build()},
        {"declared size over the data",
         StreamBuilder().count(1).raw_record("f", 0, payload.size() + 10, payload).build()},
        {"not DEFLATE", StreamBuilder().count(1).raw_record("f", 0, 4, {0xFF, 0xFF, 0xFF, 0xFF}).build()},
        {"empty payload", StreamBuilder().count(1).raw_record("f", 0, 0, {}).build()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScratchDir d;
        auto r = extract(c.stream, d / "root");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), Kind::Corrupt) << r.error().message();
        EXPECT_EQ(r.error().message(), "archive corrompue ou mal formée");
    }
}

TEST_F(ArchiveExtract, EmptyCountDuplicatesAndCollisions) {
    // Count 0 still creates the root.
    ASSERT_TRUE(extract(StreamBuilder().count(0).build(), root()).has_value());
    EXPECT_TRUE(fs::is_directory(root()));

    // Two records with one path: the later content stays.
    auto dup = StreamBuilder().count(2).file("x", "first").file("x", "second").build();
    ASSERT_TRUE(extract(dup, dir / "dup").has_value());
    EXPECT_EQ(test_support::read_file(dir / "dup" / "x"), "second");

    // Accepted odd spellings land where a plain path would.
    auto odd = StreamBuilder().count(3).file("a/./b", "1").file("a//c", "2").file(".cache", "3").build();
    ASSERT_TRUE(extract(odd, dir / "odd").has_value());
    EXPECT_EQ(test_support::tree_listing(dir / "odd"), (std::vector<std::string>{".cache=3", "a/", "a/b=1", "a/c=2"}));

    // A file over an existing folder, and a record below a file: I/O errors.
    for (auto stream : {StreamBuilder().count(2).dir("d").file("d", "x").build(),
                        StreamBuilder().count(2).file("f", "x").file("f/g", "y").build()}) {
        test_support::ScratchDir d;
        auto r = extract(stream, d / "root");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), Kind::Io);
        ASSERT_NE(r.error().source(), nullptr);
        EXPECT_TRUE(r.error().message().starts_with("erreur système : "));
    }
}

TEST_F(ArchiveExtract, FailuresOfTheFileLayerEndTheExtractionNamingTheFile) {
    // Emptying a file that is already open, closing it and flushing it do not
    // fail on demand; each failure must end the extraction, quickly, as an
    // I/O error about that file (a close is where network volumes report a
    // failed write).
    struct Case {
        const char* name;
        io::FaultyCall call;
        bool durable;
        const char* also;  // another file the failure may name: every flush fails, in parallel
    };
    // "a.txt" twice: only a file written before is emptied.
    const auto stream =
        StreamBuilder().count(4).file("a.txt", "un").file("a.txt", "une").dir("d").file("d/b.txt", "deux").build();
    for (const Case c : {Case{"emptying", io::FaultyCall::Truncate, false, "« a.txt »"},
                         Case{"closing", io::FaultyCall::Close, false, "« a.txt »"},
                         Case{"flushing", io::FaultyCall::SyncData, true, "« d/b.txt »"}}) {
        SCOPED_TRACE(c.name);
        test_support::ScratchDir d;
        Fault fault(c.call, EIO);
        auto r = within_seconds(10, [&] {
            io::SpanSource src(stream);
            archive::ExtractOptions options;
            options.durable = c.durable;
            return archive::extract_archive_with_limits(src, d / "root", kWide, options);
        });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), Kind::Io);
        ASSERT_NE(r.error().source(), nullptr);
        EXPECT_EQ(r.error().source()->os_code, EIO);
        const std::string& m = r.error().message();
        EXPECT_TRUE(m.find("« a.txt »") != std::string::npos || m.find(c.also) != std::string::npos) << m;
    }
    // Without faults the same stream extracts.
    ASSERT_TRUE(extract(stream, root()).has_value());
}

}  // namespace
