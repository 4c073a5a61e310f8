#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>

#include "archive.h"
#include "archive_test_util.h"
#include "platform_skip.h"

namespace fs = std::filesystem;
using archive_test::build;
using archive_test::ParsedRecord;
using test_support::write_file;

namespace {

std::vector<std::string> paths_of(const std::vector<ParsedRecord>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r.path + (r.is_dir ? "/" : ""));
    return out;
}

class ArchiveWriter : public ::testing::Test {
protected:
    test_support::ScratchDir dir;
};

TEST_F(ArchiveWriter, RecordsFollowInputOrderAndDepthFirstByteOrder) {
#ifdef _WIN32
    SKIP_ON_WINDOWS(
        "names that differ only in letter case, spelt in UTF-8 narrow strings that Windows reads in its ANSI code "
        "page");
#endif
    const fs::path docs = dir / "docs";
    fs::create_directories(docs / "a");
    write_file(docs / "b.txt", "bee");
    write_file(docs / "A.txt", "");
    write_file(docs / "a" / "x", "deep");
    // Sibling order is by UTF-8 bytes: B < a < b < z < é.
    const fs::path sib = dir / "sib";
    fs::create_directories(sib);
    for (const char* n : {"é", "z", "b", "a", "B"}) write_file(sib / n, n);
    write_file(dir / "single.bin", "one");

    auto b = build({docs, dir / "single.bin", sib});
    ASSERT_TRUE(b.result.has_value()) << b.result.error().message();
    auto recs = archive_test::parse_stream(b.stream);
    ASSERT_TRUE(recs.has_value());
    EXPECT_EQ(paths_of(*recs),
              (std::vector<std::string>{"docs/", "docs/A.txt", "docs/a/", "docs/a/x", "docs/b.txt", "single.bin",
                                        "sib/", "sib/B", "sib/a", "sib/b", "sib/z", "sib/é"}));
    EXPECT_EQ(b.result->entry_count, recs->size());
    EXPECT_TRUE(b.result->warnings.empty());
    for (const auto& r : *recs) {
        EXPECT_EQ(r.mode, 0x1A4u) << r.path;
        if (r.is_dir) {
            EXPECT_EQ(r.payload_len, 0u) << r.path;
        }
    }
    EXPECT_EQ((*recs)[3].content, "deep");
    // An empty file still carries the DEFLATE stream of empty input.
    EXPECT_EQ((*recs)[1].content, "");
    EXPECT_GT((*recs)[1].payload_len, 0u);
}

TEST_F(ArchiveWriter, EmptyFolderAndLargeFileStreamThrough) {
    fs::create_directories(dir / "empty");
    const auto big = test_support::pseudo_random_bytes((3 << 20) + 5, 7);
    write_file(dir / "big.bin", big);
    // Through a real file sink, so the payload length is patched on disk.
    auto tmp = fs_util::TempFile::create_in(dir.path(), ".out-");
    ASSERT_TRUE(tmp.has_value());
    archive_test::FileSink sink(tmp->file(), 8192);
    auto r = archive::build_archive({dir / "empty", dir / "big.bin"}, sink);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(sink.flush().has_value());
    // Read through the owner's handle: on Windows it shares nothing.
    std::vector<std::uint8_t> stream(tmp->file().size().value_or(0));
    ASSERT_EQ(tmp->file().read_full_at(0, stream), stream.size());
    auto recs = archive_test::parse_stream(stream);
    ASSERT_TRUE(recs.has_value());
    ASSERT_EQ(recs->size(), 2u);
    EXPECT_EQ((*recs)[0], (ParsedRecord{"empty", true, 0x1A4, 0, ""}));
    EXPECT_EQ((*recs)[1].content, std::string(big.begin(), big.end()));
}

TEST_F(ArchiveWriter, SkippedItemsBecomeWarningsAndTheRestIsPacked) {
#ifdef _WIN32
    SKIP_ON_WINDOWS("no FIFOs or Unix sockets, and links need a privilege");
#else
    write_file(dir / "kept.txt", "k");
    fs::create_directories(dir / "folder");
    write_file(dir / "folder" / "in.txt", "i");
    fs::create_symlink(dir / "kept.txt", dir / "top-link");
    fs::create_symlink(dir / "kept.txt", dir / "folder" / "inner-link");
    fs::create_directory_symlink(dir.path(), dir / "folder" / "dir-link");
    ASSERT_EQ(::mkfifo((dir / "folder" / "fifo").c_str(), 0600), 0);
    const std::string bad_name = std::string("bad\xff") + "name";
    write_file(dir / "folder" / bad_name, "x");
    // A socket, like a FIFO, is neither a file nor a folder.
    const fs::path sock = dir / "sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    auto b = build({dir / "missing", dir / "top-link", dir / "folder", fs::path("/"), dir / "folder" / "..", sock,
                    dir / "kept.txt"});
    ::close(fd);
    ASSERT_TRUE(b.result.has_value()) << b.result.error().message();
    auto recs = archive_test::parse_stream(b.stream);
    ASSERT_TRUE(recs.has_value());
    EXPECT_EQ(paths_of(*recs), (std::vector<std::string>{"folder/", "folder/in.txt", "kept.txt"}));

    const auto& w = b.result->warnings;
    ASSERT_EQ(w.size(), 9u);
    EXPECT_EQ(w[0].path, dir / "missing");
    EXPECT_TRUE(w[0].message.starts_with("inaccessible : ")) << w[0].message;
    EXPECT_GT(w[0].message.size(), std::string("inaccessible : ").size());
    EXPECT_EQ(w[1], (archive::ArchiveWarning{dir / "top-link", "lien symbolique ignoré (non suivi)"}));
    // Inside the folder, in name order: bad name, dir-link, fifo, inner-link.
    EXPECT_EQ(w[2], (archive::ArchiveWarning{dir / "folder" / bad_name, "nom de fichier non-UTF8, ignoré"}));
    EXPECT_EQ(w[3], (archive::ArchiveWarning{dir / "folder" / "dir-link", "lien symbolique ignoré (non suivi)"}));
    EXPECT_EQ(w[4],
              (archive::ArchiveWarning{dir / "folder" / "fifo", "élément spécial ignoré (ni fichier ni dossier)"}));
    EXPECT_EQ(w[5], (archive::ArchiveWarning{dir / "folder" / "inner-link", "lien symbolique ignoré (non suivi)"}));
    EXPECT_EQ(w[6], (archive::ArchiveWarning{"/", "nom de fichier non-UTF8, ignoré"}));
    EXPECT_EQ(w[7], (archive::ArchiveWarning{dir / "folder" / "..", "nom de fichier non-UTF8, ignoré"}));
    EXPECT_EQ(w[8], (archive::ArchiveWarning{sock, "élément spécial ignoré (ni fichier ni dossier)"}));
#endif
}

TEST_F(ArchiveWriter, AllInputsSkippedGiveAnEmptyStreamWithWarnings) {
    SKIP_UNDER_WINE("symbolic links");
    fs::create_symlink("/etc", dir / "link");
    auto b = build({dir / "link", dir / "nope"});
    ASSERT_TRUE(b.result.has_value());
    EXPECT_EQ(b.result->entry_count, 0u);
    EXPECT_EQ(b.result->warnings.size(), 2u);
    EXPECT_EQ(b.stream, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(ArchiveWriter, DuplicateArchivePathsAreRefusedBeforeAnythingIsWritten) {
#ifdef _WIN32
    SKIP_ON_WINDOWS(
        "names that differ only in letter case, spelt in UTF-8 narrow strings that Windows reads in its ANSI code "
        "page");
#endif
    struct Case {
        const char* name;
        std::vector<std::string> files;  // created under dir
        std::vector<std::string> inputs;
        std::string clash;
    };
    const std::vector<Case> cases = {
        {"same name, two folders", {"one/rapport", "two/rapport"}, {"one/rapport", "two/rapport"}, "rapport"},
        {"letter case", {"one/Rapport", "two/rapport"}, {"one/Rapport", "two/rapport"}, "rapport"},
        {"accented letter case", {"one/ÉTÉ", "two/été"}, {"one/ÉTÉ", "two/été"}, "été"},
        {"Armenian letter case", {"one/ԱՐԱՄ", "two/արամ"}, {"one/ԱՐԱՄ", "two/արամ"}, "արամ"},
        {"a folder and a file", {"one/data/x", "two/data"}, {"one/data", "two/data"}, "data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScratchDir d;
        for (const auto& f : c.files) {
            fs::create_directories((d / f).parent_path());
            write_file(d / f, "x");
        }
        std::vector<fs::path> inputs;
        for (const auto& i : c.inputs) inputs.push_back(d / i);
        auto b = build(inputs);
        ASSERT_FALSE(b.result.has_value());
        EXPECT_EQ(b.result.error().kind(), archive::ArchiveError::Kind::DuplicatePath);
        EXPECT_EQ(b.result.error().detail(), c.clash);
        EXPECT_NE(b.result.error().message().find(c.clash), std::string::npos);
        EXPECT_TRUE(b.stream.empty());
    }
    // Inside one folder the names are the file system's own: kept side by side.
    write_file(dir / "Notes", "1");
    write_file(dir / "notes", "2");
    EXPECT_TRUE(build({dir.path()}).result.has_value());
}

TEST(CaseFoldKey, FoldsLetterCaseOfEveryScriptAndNothingElse) {
    struct Pair {
        const char* a;
        const char* b;
    };
    const std::vector<Pair> same = {
        {"Rapport", "rAPPORT"},  // Latin
        {"ÉTÉ", "été"},          // Latin-1
        {"ŁÓDŹ", "łódź"},        // Latin Extended-A
        {"Ƀ", "ƀ"},              // Latin Extended-B
        {"ΣΟΦΊΑ", "σοφία"},      // Greek, with an accented capital
        {"Ό", "ό"},
        {"ΟΔΟΣ", "οδος"},      // final sigma
        {"ОЛЁНКА", "олёнка"},  // Cyrillic
        {"ԱՐԱՄ", "արամ"},      // Armenian
        {"ＡＢＣ", "ａｂｃ"},  // full-width forms
        {"ᏣᎳᎩ", "ꮳꮃꭹ"},  // Cherokee, which folds to the capitals
        {"Ⴀ", "ⴀ"},            // Georgian
        {"𐐀𐐁", "𐐨𐐩"},          // Deseret, outside the first plane
        {"K", "k"},            // Kelvin sign
        {"ẞ", "ß"},            // capital sharp s
        {"", ""},
    };
    for (const auto& p : same) {
        EXPECT_EQ(archive::case_fold_key(p.a), archive::case_fold_key(p.b)) << p.a << " / " << p.b;
    }
    const std::vector<Pair> distinct = {
        {"a", "а"},          // Latin a and Cyrillic a only look alike
        {"ß", "ss"},         // full folding would join these; Windows does not
        {"İ", "i"},          // Turkish dotted capital: no simple folding
        {"é", "e\xCC\x81"},  // composed and decomposed: no normalisation
        {"1", "¹"},
        {"a\xC3", "a\xC4"},        // malformed bytes stay apart
        {"\xFF", "\xEF\xBF\xBD"},  // and never become U+FFFD
    };
    for (const auto& p : distinct) {
        EXPECT_NE(archive::case_fold_key(p.a), archive::case_fold_key(p.b)) << p.a << " / " << p.b;
    }
}

TEST_F(ArchiveWriter, RefusesWhatTheExtractorWouldRefuse) {
    fs::create_directories(dir / "many");
    for (int i = 0; i < 4; ++i) write_file(dir / "many" / std::to_string(i), std::string(1000, 'a' + i));
    write_file(dir / "noise.bin", test_support::pseudo_random_bytes(50'000));

    struct Case {
        const char* name;
        archive::ExtractLimits limits;
        std::vector<fs::path> inputs;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"entries", {4, 1 << 30, 1 << 30}, {dir / "many"}, "nombre d'entrées (5) dépasse la limite autorisée (4)"},
        {"compressed payload",
         {10, 40'000, 1 << 30},
         {dir / "noise.bin"},
         "taille compressée déclarée pour noise.bin ("},
        {"total output",
         {10, 1 << 30, 3999},
         {dir / "many"},
         "taille totale extraite dépasserait la limite autorisée (3999 octets) en traitant many/3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        archive::BuildOptions opts;
        opts.limits = c.limits;
        auto b = build(c.inputs, opts);
        ASSERT_FALSE(b.result.has_value());
        EXPECT_EQ(b.result.error().kind(), archive::ArchiveError::Kind::LimitExceeded);
        EXPECT_TRUE(b.result.error().detail().starts_with(c.detail)) << b.result.error().detail();
        EXPECT_TRUE(b.result.error().message().starts_with("limite de ressources d'extraction dépassée : "));
    }
    // Exactly at the limits passes.
    archive::BuildOptions exact;
    exact.limits = {5, 1 << 30, 4000};
    EXPECT_TRUE(build({dir / "many"}, exact).result.has_value());
}

// The container replaces the destination's own entry at the end: met in the
// walk, that entry is left out without a word when it is an earlier
// container, and refuses the build before a byte is written otherwise. Any
// other name of the same file (a hard link) keeps it, and is packed.
TEST_F(ArchiveWriter, OnlyTheDestinationsOwnEntryIsLeftOut) {
    const fs::path src = dir / "src";
    fs::create_directories(src / "sub");
    write_file(src / "keep", "k");
    write_file(src / "sub" / "out.enc", "x");
    fs::create_hard_link(src / "keep", dir / "lien");
    fs::create_hard_link(src / "sub" / "out.enc", src / "sub" / "autre.enc");
    // The destination as the pipeline describes it: the name given, in the folder that holds it.
    auto entry = [](const fs::path& p, const std::string& given, bool container) {
        auto id = fs_util::symlink_status(p);
        auto folder = fs_util::symlink_status(p.parent_path());
        EXPECT_TRUE(id && folder);
        return archive::DestinationEntry{id->id, folder->id, fs::path(given), container, {}};
    };
    auto id_of = [](const fs::path& p) { return fs_util::symlink_status(p).value().id; };
    // As a volume that gives each spelling of a path an identity of its own
    // shows it: the file and its folder, reached under another spelling, bear
    // identities the walk never meets; the folder above is told by its name.
    auto respelled = [&](const fs::path& p, const std::string& folder, const std::string& given, bool container) {
        return archive::DestinationEntry{id_of(dir / "lien"),
                                         id_of(dir.path()),
                                         fs::path(given),
                                         container,
                                         {{id_of(p.parent_path().parent_path()), fs::path(folder)}}};
    };
    const std::vector<std::string> all = {"src/", "src/keep", "src/sub/", "src/sub/autre.enc", "src/sub/out.enc"};
    struct Case {
        const char* name;
        std::vector<fs::path> inputs;
        archive::DestinationEntry destination;
        std::vector<std::string> packed;  // empty: refused
        fs::path refused;
    };
    std::vector<Case> cases = {
        {"earlier container below the input",
         {src},
         entry(src / "sub" / "out.enc", "out.enc", true),
         {"src/", "src/keep", "src/sub/", "src/sub/autre.enc"},
         {}},
        {"user file below the input",
         {src},
         entry(src / "sub" / "out.enc", "out.enc", false),
         {},
         src / "sub" / "out.enc"},
        {"another name of the destination below the input",
         {src},
         entry(src / "sub" / "autre.enc", "autre.enc", true),
         {"src/", "src/keep", "src/sub/", "src/sub/out.enc"},
         {}},
        {"hard link elsewhere to a file below the input", {src}, entry(dir / "lien", "lien", false), all, {}},
        {"an input itself, even a container", {dir / "lien"}, entry(dir / "lien", "lien", true), {}, dir / "lien"},
        {"an input that is another name of it", {src / "keep"}, entry(dir / "lien", "lien", true), {"keep"}, {}},
        // As a volume that folds letter case lists it: no entry bears the name given.
        {"its name given in another case",
         {src},
         entry(src / "sub" / "out.enc", "OUT.ENC", true),
         {"src/", "src/keep", "src/sub/", "src/sub/autre.enc"},
         {}},
        {"its name in another case, showing another identity",
         {src},
         [&] {
             auto d = entry(src / "sub" / "out.enc", "OUT.ENC", false);
             d.id = id_of(src / "keep");
             return d;
         }(),
         {},
         src / "sub" / "out.enc"},
        {"its folder in another case",
         {src},
         respelled(src / "sub" / "out.enc", "SUB", "OUT.ENC", false),
         {},
         src / "sub" / "out.enc"},
        {"an earlier container, its folder in another case",
         {src},
         respelled(src / "sub" / "out.enc", "Sub", "Out.enc", true),
         {"src/", "src/keep", "src/sub/", "src/sub/autre.enc"},
         {}},
    };
#ifndef _WIN32
    // A volume that keeps letter case: two names that differ only in case are two entries.
    fs::create_directories(dir / "cas");
    write_file(dir / "cas" / "out.enc", "x");
    fs::create_hard_link(dir / "cas" / "out.enc", dir / "cas" / "OUT.ENC");
    cases.push_back({"a name that differs only in case, where both are listed",
                     {dir / "cas"},
                     entry(dir / "cas" / "out.enc", "out.enc", true),
                     {"cas/", "cas/OUT.ENC"},
                     {}});
    fs::create_directories(dir / "dossiers" / "SUB");
    fs::create_directories(dir / "dossiers" / "sub");
    write_file(dir / "dossiers" / "SUB" / "out.enc", "x");
    write_file(dir / "dossiers" / "sub" / "out.enc", "y");
    cases.push_back({"a folder that differs only in case, where both are listed",
                     {dir / "dossiers"},
                     respelled(dir / "dossiers" / "SUB" / "out.enc", "SUB", "out.enc", true),
                     {"dossiers/", "dossiers/SUB/", "dossiers/sub/", "dossiers/sub/out.enc"},
                     {}});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        archive::BuildOptions opts;
        opts.destination = c.destination;
        auto b = build(c.inputs, opts);
        if (c.refused.empty()) {
            ASSERT_TRUE(b.result.has_value()) << b.result.error().message();
            auto recs = archive_test::parse_stream(b.stream);
            ASSERT_TRUE(recs.has_value());
            EXPECT_EQ(paths_of(*recs), c.packed);
            EXPECT_TRUE(b.result->warnings.empty());
        } else {
            ASSERT_FALSE(b.result.has_value());
            EXPECT_EQ(b.result.error().kind(), archive::ArchiveError::Kind::DestinationIsInput);
            EXPECT_EQ(b.result.error().detail(), c.refused.string());
            EXPECT_TRUE(b.stream.empty());
        }
    }
}

// The walk collects paths first and reads each file when its record is written.
TEST_F(ArchiveWriter, FileSwappedForAFifoAfterTheWalkFailsWithoutHanging) {
#ifdef _WIN32
    SKIP_ON_WINDOWS("no FIFOs");
#else
    fs::create_directories(dir / "gone");
    write_file(dir / "gone" / "file", "x");
    io::VectorSink sink;
    // A file replaced by a FIFO after the walk must not hang: it is refused.
    struct Swap : io::PatchableSink {
        io::VectorSink& inner;
        fs::path target;
        bool swapped = false;
        Swap(io::VectorSink& i, fs::path t) : inner(i), target(std::move(t)) {}
        std::expected<void, io::IoError> write(std::span<const std::uint8_t> d) override {
            if (!swapped) {
                fs::remove(target);
                ::mkfifo(target.c_str(), 0600);
                swapped = true;
            }
            return inner.write(d);
        }
        std::expected<void, io::IoError> patch(std::uint64_t o, std::span<const std::uint8_t> d) override {
            return inner.patch(o, d);
        }
        std::uint64_t position() const override { return inner.position(); }
    } swap(sink, dir / "gone" / "file");
    auto r = archive::build_archive({dir / "gone"}, swap);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), archive::ArchiveError::Kind::Io);
#endif
}

// Records, then "| path : reason" per warning (paths below `base`); or the
// error, and whether anything was written before it.
[[maybe_unused]] std::string outcome_of(const archive_test::Built& b, const fs::path& base) {
    if (!b.result)
        return std::string(b.result.error().debug_name()) + " " + b.result.error().message() +
               (b.stream.empty() ? "" : " (after a partial stream)");
    auto recs = archive_test::parse_stream(b.stream);
    if (!recs) return "malformed stream";
    std::string out;
    for (const auto& p : paths_of(*recs)) out += p + " ";
    for (const auto& w : b.result->warnings) out += "| " + w.path.lexically_relative(base).string() + " : " + w.message;
    return out;
}

// A folder that cannot be listed or a file that cannot be read ends the build
// naming it; a folder that can be listed but not entered is packed empty, each
// entry it holds left out with a warning. Root bypasses permission bits, so
// the builds run as nobody.
TEST_F(ArchiveWriter, PermissionsBelowAnInput) {
#ifdef _WIN32
    SKIP_ON_WINDOWS("no POSIX modes, and no second user to become");
#else
    const std::string denied = io::IoError::from_os_code(EACCES).display();
    struct Case {
        const char* name;
        const char* item;  // made below top/, with the mode below
        bool folder;
        ::mode_t mode;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"folder that cannot be listed", "locked", true, 0, "Io erreur système : « top/locked » : " + denied},
        {"file that cannot be read", "secret", false, 0,
         "Io erreur système : « top/secret » : " + denied + " (after a partial stream)"},
        {"folder listed but not entered", "noexec", true, 0644,
         "top/ top/f top/noexec/ top/z | top/noexec/a : inaccessible : " + denied +
             "| top/noexec/b : inaccessible : " + denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path top = dir / "top";
        fs::remove_all(top);
        fs::create_directories(top);
        write_file(top / "f", "x");
        write_file(top / "z", "z");
        if (c.folder) {
            fs::create_directories(top / c.item / "b");
            write_file(top / c.item / "a", "a");
        } else {
            write_file(top / c.item, "s");
        }
        ASSERT_EQ(::chmod((top / c.item).c_str(), c.mode), 0);
        auto got = archive_test::without_privileges([&] { return outcome_of(build({top}), dir.path()); });
        ::chmod((top / c.item).c_str(), 0755);
        if (!got) GTEST_SKIP() << "cannot run a build as the user nobody here";
        EXPECT_EQ(*got, c.outcome);
    }
#endif
}

}  // namespace
