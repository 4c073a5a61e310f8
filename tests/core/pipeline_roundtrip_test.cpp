#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "archive_test_util.h"
#include "platform_skip.h"
#include "pipeline.h"

namespace fs = std::filesystem;
using archive_test::write_file;

namespace {

constexpr crypto::Argon2Params kFast{8192, 1, 1};
constexpr std::string_view kPassword = "correct horse battery staple";

struct Recorder {
    std::vector<format::ProgressUpdate> updates;
    format::ProgressSink sink() {
        return [this](format::ProgressUpdate u) {
            updates.push_back(u);
            return true;
        };
    }
};

std::uint64_t archive_size_of(const std::vector<fs::path>& inputs) {
    io::VectorSink sink;
    auto r = archive::build_archive(inputs, sink);
    EXPECT_TRUE(r.has_value());
    return sink.bytes.size();
}

std::vector<format::ProgressUpdate> expected_progress(std::uint64_t size) {
    const std::uint64_t chunk = 1 << 20;
    const std::uint64_t count = size == 0 ? 1 : (size + chunk - 1) / chunk;
    std::vector<format::ProgressUpdate> out;
    for (std::uint64_t i = 0; i < count; ++i) out.push_back({i, count, std::min((i + 1) * chunk, size), size});
    return out;
}

class PipelineRoundTrip : public ::testing::Test {
protected:
    archive_test::ScratchDir dir;
};

TEST_F(PipelineRoundTrip, TreeComesBackWhole) {
    const fs::path tree = dir / "Dossier été";
    fs::create_directories(tree / "vide");
    fs::create_directories(tree / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "8");
    write_file(tree / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "8" / "profond.txt", "tout au fond");
    write_file(tree / "vide.txt", "");
    for (const char* n : {"é", "z", "b", "a", "B"}) write_file(tree / n, std::string("contenu ") + n);
    write_file(tree / "日本語.md", "こんにちは");
    write_file(dir / "seul.bin", archive_test::pseudo_random_bytes(300'000));
    // Wine cannot make links: the tree then goes without one.
    const bool with_link = !platform_skip::under_wine();
    if (with_link) fs::create_symlink("/etc/passwd", tree / "lien");

    const fs::path enc = dir / "sortie.enc";
    Recorder enc_progress;
    auto e =
        pipeline::encrypt_paths_with_progress({tree, dir / "seul.bin"}, enc, kPassword, kFast, enc_progress.sink());
    ASSERT_TRUE(e.has_value()) << e.error().message();
    if (with_link) {
        ASSERT_EQ(e->size(), 1u);  // the link, left out
        EXPECT_EQ((*e)[0].path, tree / "lien");
        EXPECT_EQ((*e)[0].message, "lien symbolique ignoré (non suivi)");
    } else {
        EXPECT_TRUE(e->empty());
    }

    // Into a folder that does not exist yet, below missing parents.
    const fs::path out = dir / "a" / "b" / "restauré";
    Recorder dec_progress;
    auto d = pipeline::decrypt_to_dir_with_progress(enc, out, kPassword, dec_progress.sink());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_TRUE(d->empty());

    if (with_link) fs::remove(tree / "lien");
    EXPECT_EQ(archive_test::tree_listing(out / "Dossier été"), archive_test::tree_listing(tree));
    EXPECT_EQ(archive_test::read_file(out / "seul.bin"), archive_test::read_file(dir / "seul.bin"));
    EXPECT_EQ(enc_progress.updates, dec_progress.updates);
    for (const auto& folder : {dir.path(), out.parent_path()})
        EXPECT_TRUE(archive_test::temp_leftovers(folder).empty());
}

TEST_F(PipelineRoundTrip, ProgressOfAThreeMebibytePlusFiveFile) {
    const fs::path src = dir / "gros.bin";
    write_file(src, archive_test::pseudo_random_bytes((3 << 20) + 5, 42));
    const std::uint64_t size = archive_size_of({src});
    const auto expected = expected_progress(size);
    ASSERT_EQ(expected.size(), 4u);  // random data does not shrink: four chunks

    Recorder enc_progress, dec_progress;
    ASSERT_TRUE(pipeline::encrypt_paths_with_progress({src}, dir / "g.enc", kPassword, kFast, enc_progress.sink()));
    EXPECT_EQ(enc_progress.updates, expected);
    ASSERT_TRUE(pipeline::decrypt_to_dir_with_progress(dir / "g.enc", dir / "out", kPassword, dec_progress.sink()));
    EXPECT_EQ(dec_progress.updates, expected);
    EXPECT_EQ(archive_test::read_file(dir / "out" / "gros.bin"), archive_test::read_file(src));
}

TEST_F(PipelineRoundTrip, ExistingDestinationFolderReceivesTheEntries) {
    fs::create_directories(dir / "in" / "conflit");
    write_file(dir / "in" / "a.txt", "nouveau");
    write_file(dir / "in" / "conflit" / "x", "x");
    write_file(dir / "z.txt", "zzz");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "in" / "a.txt", dir / "z.txt"}, dir / "f.enc", kPassword, kFast));
    ASSERT_TRUE(
        pipeline::encrypt_paths({dir / "in" / "a.txt", dir / "in" / "conflit"}, dir / "c.enc", kPassword, kFast));

    // A file of the same name is replaced, other content stays.
    const fs::path dest = dir / "dest";
    fs::create_directories(dest);
    write_file(dest / "a.txt", "ancien");
    write_file(dest / "garde.txt", "g");
    ASSERT_TRUE(pipeline::decrypt_to_dir(dir / "f.enc", dest, kPassword));
    EXPECT_EQ(archive_test::tree_listing(dest),
              (std::vector<std::string>{"a.txt=nouveau", "garde.txt=g", "z.txt=zzz"}));

    // A folder of the same name stops the moves; entries moved before it stay.
    const fs::path dest2 = dir / "dest2";
    fs::create_directories(dest2 / "conflit");
    auto r = pipeline::decrypt_to_dir(dir / "c.enc", dest2, kPassword);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), pipeline::PipelineError::Kind::Archive);
    EXPECT_EQ(r.error().archive_error()->kind(), archive::ArchiveError::Kind::Io);
    EXPECT_EQ(archive_test::tree_listing(dest2), (std::vector<std::string>{"a.txt=nouveau", "conflit/"}));
    EXPECT_TRUE(archive_test::temp_leftovers(dir.path()).empty());

    // An existing file as destination: the first move fails, the file stays.
    write_file(dir / "fichier", "je suis un fichier");
    auto f = pipeline::decrypt_to_dir(dir / "f.enc", dir / "fichier", kPassword);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().archive_error()->kind(), archive::ArchiveError::Kind::Io);
    EXPECT_EQ(archive_test::read_file(dir / "fichier"), "je suis un fichier");
    EXPECT_TRUE(archive_test::temp_leftovers(dir.path()).empty());
}

TEST_F(PipelineRoundTrip, FolderEncryptedIntoItselfLeavesOutItsOwnOutput) {
    const fs::path src = dir / "projet";
    fs::create_directories(src);
    write_file(src / "notes.txt", "n");
    const fs::path enc = src / "projet.enc";
    ASSERT_TRUE(pipeline::encrypt_paths({src}, enc, kPassword, kFast));
    // The earlier output now sits in the folder: it is replaced, not packed.
    ASSERT_TRUE(pipeline::encrypt_paths({src}, enc, kPassword, kFast));
    ASSERT_TRUE(pipeline::decrypt_to_dir(enc, dir / "out", kPassword));
    EXPECT_EQ(archive_test::tree_listing(dir / "out"), (std::vector<std::string>{"projet/", "projet/notes.txt=n"}));
    EXPECT_TRUE(archive_test::temp_leftovers(src).empty());
}

TEST_F(PipelineRoundTrip, BareDestinationNameUsesTheCurrentFolder) {
    write_file(dir / "doc.txt", "d");
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    auto e = pipeline::encrypt_paths({"doc.txt"}, "doc.txt.enc", kPassword, kFast);
    auto d = pipeline::decrypt_to_dir("doc.txt.enc", "doc_dechiffre", kPassword);
    fs::current_path(old);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(archive_test::read_file(dir / "doc_dechiffre" / "doc.txt"), "d");
    EXPECT_TRUE(archive_test::temp_leftovers(dir.path()).empty());
}

// While either pipeline runs, its temporary archive is on disk: it must never
// show the packed names or contents in the clear.
TEST_F(PipelineRoundTrip, TemporaryArchivesAreNeverPlaintextAtRest) {
#ifdef _WIN32
    SKIP_ON_WINDOWS("a temporary is held by a handle that shares nothing: no scan can read it");
#endif
    const std::string marker = "NOM-SECRET-7f3a9c";
    fs::create_directories(dir / "in");
    write_file(dir / "in" / marker, std::string(10'000, 'S'));
    write_file(dir / "in" / "zz-bruit.bin", archive_test::pseudo_random_bytes(3 << 20));

    int temp_seen = 0;
    auto scan = [&](const fs::path& folder) {
        for (const auto& name : archive_test::temp_leftovers(folder)) {
            if (!fs::is_regular_file(folder / name)) continue;
            const std::string bytes = archive_test::read_file(folder / name);
            if (!bytes.empty()) ++temp_seen;
            EXPECT_EQ(bytes.find(marker), std::string::npos) << name;
        }
    };
    const fs::path outdir = dir / "sorties";
    fs::create_directories(outdir);
    auto e = pipeline::encrypt_paths_with_progress({dir / "in"}, outdir / "s.enc", kPassword, kFast,
                                                   [&](format::ProgressUpdate) {
                                                       scan(outdir);
                                                       return true;
                                                   });
    ASSERT_TRUE(e.has_value()) << e.error().message();
    auto d = pipeline::decrypt_to_dir_with_progress(outdir / "s.enc", dir / "restaure", kPassword,
                                                    [&](format::ProgressUpdate) {
                                                        scan(outdir);
                                                        return true;
                                                    });
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_GT(temp_seen, 2);  // the scans did see temporary archives with data
    EXPECT_TRUE(fs::exists(dir / "restaure" / "in" / marker));
}

// Run under strace by RestoreIsFlushedBeforeItIsPlaced; does nothing on its own.
TEST(RestoreDurabilityPayload, Decrypt) {
    const char* d = std::getenv("CORVANE_TRACE_DIR");
    if (!d) GTEST_SKIP() << "only meaningful under strace";
    ASSERT_TRUE(pipeline::decrypt_to_dir(fs::path(d) / "c.enc", fs::path(d) / "sortie", kPassword));
}

TEST_F(PipelineRoundTrip, RestoreIsFlushedBeforeItIsPlaced) {
    // A power cut after success must not lose restored files: the volume is
    // flushed before the extraction folder is renamed into place, then the
    // placed folder and its parent are.
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace not installed";
    fs::create_directories(dir / "in" / "sous");
    write_file(dir / "in" / "sous" / "a.txt", "a");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "in"}, dir / "c.enc", kPassword, kFast));
    const fs::path trace = dir / "trace";
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string cmd = "ASAN_OPTIONS='" + std::string(asan ? asan : "") + ":detect_leaks=0' CORVANE_TRACE_DIR='" +
                            dir.path().string() + "' strace -f -qq -e trace=openat,syncfs,fsync,renameat2 -o '" +
                            trace.string() + "' '" + fs::read_symlink("/proc/self/exe").string() +
                            "' --gtest_filter=RestoreDurabilityPayload.* > /dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    std::vector<std::string> lines;
    std::ifstream in(trace);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.empty()) GTEST_SKIP() << "tracing not permitted here";
    ASSERT_EQ(rc, 0);

    const std::string d = dir.path().string();
    const std::regex place("renameat2\\(AT_FDCWD, \"" + d + "/\\.corvane-extract-tmp-[A-Za-z0-9]{16}\", AT_FDCWD, \"" +
                           d + "/sortie\", RENAME_NOREPLACE\\) = 0");
    std::size_t r = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::regex_search(lines[i], place)) r = i;
    ASSERT_LT(r, lines.size()) << "no placement rename";
    bool flushed = false;
    for (std::size_t i = 0; i < r; ++i)
        flushed |= lines[i].find("syncfs(") != std::string::npos && lines[i].ends_with("= 0");
    EXPECT_TRUE(flushed) << "volume not flushed before the placement";
    // Then both folders, each opened and fsync'ed.
    for (const std::string& folder : {d + "/sortie", d}) {
        bool synced = false;
        const std::regex open_re("openat\\(AT_FDCWD, \"" + folder + "\", [^)]*O_DIRECTORY[^)]*\\) = (\\d+)");
        std::smatch m;
        for (std::size_t i = r + 1; i < lines.size() && !synced; ++i)
            if (std::regex_search(lines[i], m, open_re))
                for (std::size_t j = i + 1; j < lines.size() && !synced; ++j)
                    synced = lines[j].find("fsync(" + m[1].str() + ")") != std::string::npos;
        EXPECT_TRUE(synced) << folder << " not flushed after the placement";
    }
}

}  // namespace
