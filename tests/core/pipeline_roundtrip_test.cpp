#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "archive_test_util.h"
#include "folder.h"
#include "platform_skip.h"
#include "pipeline.h"

namespace fs = std::filesystem;
using test_support::write_file;

namespace {

using test_support::CHEAP_KDF;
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
    test_support::ScratchDir dir;
};

TEST_F(PipelineRoundTrip, TreeComesBackWhole) {
    const fs::path tree = dir / "Dossier été";
    fs::create_directories(tree / "vide");
    fs::create_directories(tree / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "8");
    write_file(tree / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "8" / "profond.txt", "tout au fond");
    write_file(tree / "vide.txt", "");
    for (const char* n : {"é", "z", "b", "a", "B"}) write_file(tree / n, std::string("contenu ") + n);
    write_file(tree / "日本語.md", "こんにちは");
    write_file(dir / "seul.bin", test_support::pseudo_random_bytes(300'000));
    // Wine cannot make links: the tree then goes without one.
    const bool with_link = !platform_skip::under_wine();
    if (with_link) fs::create_symlink("/etc/passwd", tree / "lien");

    const fs::path enc = dir / "sortie.enc";
    Recorder enc_progress;
    auto e =
        pipeline::encrypt_paths_with_progress({tree, dir / "seul.bin"}, enc, kPassword, CHEAP_KDF, enc_progress.sink());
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
    EXPECT_EQ(test_support::tree_listing(out / "Dossier été"), test_support::tree_listing(tree));
    EXPECT_EQ(test_support::read_file(out / "seul.bin"), test_support::read_file(dir / "seul.bin"));
    EXPECT_EQ(enc_progress.updates, dec_progress.updates);
    for (const auto& folder : {dir.path(), out.parent_path()})
        EXPECT_TRUE(test_support::temp_leftovers(folder).empty());
}

TEST_F(PipelineRoundTrip, ProgressOfAThreeMebibytePlusFiveFile) {
    const fs::path src = dir / "gros.bin";
    write_file(src, test_support::pseudo_random_bytes((3 << 20) + 5, 42));
    const std::uint64_t size = archive_size_of({src});
    const auto expected = expected_progress(size);
    ASSERT_EQ(expected.size(), 4u);  // random data does not shrink: four chunks

    Recorder enc_progress, dec_progress;
    ASSERT_TRUE(pipeline::encrypt_paths_with_progress({src}, dir / "g.enc", kPassword, CHEAP_KDF, enc_progress.sink()));
    EXPECT_EQ(enc_progress.updates, expected);
    ASSERT_TRUE(pipeline::decrypt_to_dir_with_progress(dir / "g.enc", dir / "out", kPassword, dec_progress.sink()));
    EXPECT_EQ(dec_progress.updates, expected);
    EXPECT_EQ(test_support::read_file(dir / "out" / "gros.bin"), test_support::read_file(src));
}

TEST_F(PipelineRoundTrip, ExistingDestinationIsCheckedBeforeAnythingMoves) {
    // The archive holds a.txt and conflit/x, entries in that order. A name
    // the move would fail on refuses the decryption before any entry moves.
    fs::create_directories(dir / "in" / "conflit");
    write_file(dir / "in" / "a.txt", "nouveau");
    write_file(dir / "in" / "conflit" / "x", "x");
    ASSERT_TRUE(
        pipeline::encrypt_paths({dir / "in" / "a.txt", dir / "in" / "conflit"}, dir / "c.enc", kPassword, CHEAP_KDF));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        const char* refused;  // the entry named, or nullptr: restored
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {"a file of the same name is replaced, other content stays",
         [](const fs::path& d) {
             write_file(d / "a.txt", "ancien");
             write_file(d / "garde.txt", "g");
         },
         nullptr,
         {"a.txt=nouveau", "conflit/", "conflit/x=x", "garde.txt=g"}},
        {"a folder where the archive has a folder",
         [](const fs::path& d) { fs::create_directories(d / "conflit"); },
         "conflit",
         {"conflit/"}},
        {"a file where the archive has a folder",
         [](const fs::path& d) { write_file(d / "conflit", "à moi"); },
         "conflit",
         {"conflit=à moi"}},
        {"a folder where the archive has a file",
         [](const fs::path& d) { fs::create_directories(d / "a.txt" / "sous"); },
         "a.txt",
         {"a.txt/", "a.txt/sous/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScratchDir d;
        const fs::path dest = d / "dest";
        fs::create_directories(dest);
        c.prepare(dest);
        auto r = pipeline::decrypt_to_dir(dir / "c.enc", dest, kPassword);
        if (c.refused) {
            ASSERT_FALSE(r.has_value());
            ASSERT_NE(r.error().archive_error(), nullptr) << r.error().message();
            EXPECT_EQ(r.error().archive_error()->kind(), archive::ArchiveError::Kind::DestinationConflict);
            EXPECT_EQ(r.error().archive_error()->detail(), c.refused);
            EXPECT_EQ(r.error().message(), "la destination contient déjà « " + std::string(c.refused) +
                                               " », que l'élément de même nom de l'archive ne peut pas remplacer "
                                               "(seul un fichier remplace un fichier) : rien n'a été déplacé");
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message();
        }
        EXPECT_EQ(test_support::tree_listing(dest), c.after);
        EXPECT_TRUE(test_support::temp_leftovers(dest).empty());
    }

    // An existing file as destination: refused, naming it; the file stays.
    write_file(dir / "fichier", "je suis un fichier");
    auto f = pipeline::decrypt_to_dir(dir / "c.enc", dir / "fichier", kPassword);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().archive_error()->kind(), archive::ArchiveError::Kind::Io);
    EXPECT_NE(f.error().message().find("« " + (dir / "fichier").string() + " »"), std::string::npos)
        << f.error().message();
    EXPECT_EQ(test_support::read_file(dir / "fichier"), "je suis un fichier");
    EXPECT_TRUE(test_support::temp_leftovers(dir.path()).empty());
}

TEST_F(PipelineRoundTrip, FolderEncryptedIntoItselfLeavesOutItsOwnOutput) {
    const fs::path src = dir / "projet";
    fs::create_directories(src);
    write_file(src / "notes.txt", "n");
    const fs::path enc = src / "projet.enc";
    ASSERT_TRUE(pipeline::encrypt_paths({src}, enc, kPassword, CHEAP_KDF));
    // The earlier output now sits in the folder: it is replaced, not packed.
    ASSERT_TRUE(pipeline::encrypt_paths({src}, enc, kPassword, CHEAP_KDF));
    ASSERT_TRUE(pipeline::decrypt_to_dir(enc, dir / "out", kPassword));
    EXPECT_EQ(test_support::tree_listing(dir / "out"), (std::vector<std::string>{"projet/", "projet/notes.txt=n"}));
    EXPECT_TRUE(test_support::temp_leftovers(src).empty());
}

TEST_F(PipelineRoundTrip, BareDestinationNameUsesTheCurrentFolder) {
    write_file(dir / "doc.txt", "d");
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    auto e = pipeline::encrypt_paths({"doc.txt"}, "doc.txt.enc", kPassword, CHEAP_KDF);
    auto d = pipeline::decrypt_to_dir("doc.txt.enc", "doc_dechiffre", kPassword);
    fs::current_path(old);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(test_support::read_file(dir / "doc_dechiffre" / "doc.txt"), "d");
    EXPECT_TRUE(test_support::temp_leftovers(dir.path()).empty());
}

#ifdef _WIN32
// Paths typed in their \\?\ form, as users of long paths do, on both roads:
// the input, the container, a new destination with a missing parent and an
// existing one.
TEST_F(PipelineRoundTrip, LongFormPathsWorkOnBothRoads) {
    const std::wstring at = L"\\\\?\\" + fs::absolute(dir.path()).wstring();
    fs::create_directories(dir / "src");
    write_file(dir / "src" / "a.txt", "long");
    fs::create_directories(dir / "existant");
    const fs::path enc = at + L"\\c.enc";
    auto e = pipeline::encrypt_paths({fs::path(at + L"\\src")}, enc, kPassword, CHEAP_KDF);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    const std::vector<std::string> restored = {"src/", "src/a.txt=long"};
    for (const char* dest : {"neuf\\sous", "existant"}) {
        SCOPED_TRACE(dest);
        const std::string d(dest);
        auto r = pipeline::decrypt_to_dir(enc, at + L"\\" + std::wstring(d.begin(), d.end()), kPassword);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(test_support::tree_listing(dir / d), restored);
    }
    // A name Win32 would rewrite is packed, but refused on restore, which
    // leaves no parent it made.
    const std::wstring odd = at + L"\\bizarre";
    ASSERT_TRUE(CreateDirectoryW(odd.c_str(), nullptr));
    HANDLE f = CreateFileW((odd + L"\\fin.").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    ASSERT_TRUE(pipeline::encrypt_paths({fs::path(odd)}, at + L"\\b.enc", kPassword, CHEAP_KDF));
    auto refused = pipeline::decrypt_to_dir(at + L"\\b.enc", at + L"\\manque\\x", kPassword);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "chemin non sûr dans l'archive (absolu, vide, ou tentative d'évasion) : bizarre/fin.");
    EXPECT_FALSE(fs::exists(dir / "manque"));
    EXPECT_TRUE(test_support::temp_leftovers(dir.path()).empty());
}
#endif

// While either pipeline runs, its temporary archive is on disk: it must never
// show the packed names or contents in the clear.
TEST_F(PipelineRoundTrip, TemporaryArchivesAreNeverPlaintextAtRest) {
#ifdef _WIN32
    SKIP_ON_WINDOWS("a temporary is held by a handle that shares nothing: no scan can read it");
#endif
    const std::string marker = "NOM-SECRET-7f3a9c";
    fs::create_directories(dir / "in");
    write_file(dir / "in" / marker, std::string(10'000, 'S'));
    write_file(dir / "in" / "zz-bruit.bin", test_support::pseudo_random_bytes(3 << 20));

    int temp_seen = 0;
    auto scan = [&](const fs::path& folder) {
        for (const auto& name : test_support::temp_leftovers(folder)) {
            if (!fs::is_regular_file(folder / name)) continue;
            const std::string bytes = test_support::read_file(folder / name);
            if (!bytes.empty()) ++temp_seen;
            EXPECT_EQ(bytes.find(marker), std::string::npos) << name;
        }
    };
    const fs::path outdir = dir / "sorties";
    fs::create_directories(outdir);
    auto e = pipeline::encrypt_paths_with_progress({dir / "in"}, outdir / "s.enc", kPassword, CHEAP_KDF,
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

// A chain of folders named `names` below `root`, each holding a file "f"
// that says its level; built through handles, as its paths are longer than
// PATH_MAX.
void make_chain(const fs::path& root, const std::vector<std::string>& names) {
    auto at = fs_util::Folder::open(root);
    ASSERT_TRUE(at.has_value());
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto sub = at->make_folder(names[i]);
        ASSERT_TRUE(sub.has_value()) << i;
        auto f = sub->create_file("f");
        ASSERT_TRUE(f.has_value());
        const std::string text = "niveau " + std::to_string(i);
        ASSERT_TRUE(f->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
        at = std::move(*sub);
    }
}

// The same chain is found below `root`, and nothing else.
void expect_chain(const fs::path& root, const std::vector<std::string>& names) {
    auto at = fs_util::Folder::open(root);
    ASSERT_TRUE(at.has_value());
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto listed = at->list();
        ASSERT_TRUE(listed.has_value());
        ASSERT_EQ(listed->size(), i == 0 ? 1u : 2u) << "level " << i;
        auto sub = at->open_folder(names[i]);
        ASSERT_TRUE(sub.has_value()) << "level " << i;
        auto f = sub->open_file("f");
        ASSERT_TRUE(f.has_value()) << "level " << i;
        std::string text(32, '\0');
        auto n = f->read_full_at(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        ASSERT_TRUE(n.has_value());
        text.resize(*n);
        ASSERT_EQ(text, "niveau " + std::to_string(i));
        at = std::move(*sub);
    }
    auto last = at->list();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->size(), 1u);
}

// The two trees of DeepAndLongPathsComeBackAsPacked.
const std::vector<std::string>& deep_names() {
    static const std::vector<std::string> names(2500, "d");
    return names;
}
const std::vector<std::string>& long_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 21; ++i) out.push_back(std::string(199, 'n') + static_cast<char>('a' + i));
        return out;
    }();
    return names;
}

// Run by DeepAndLongPathsComeBackAsPacked under a small handle limit; does
// nothing on its own.
TEST(DeepTreesPayload, Decrypt) {
    const char* d = std::getenv("CORVANE_DEEP_DIR");
    if (!d) GTEST_SKIP() << "run by DeepAndLongPathsComeBackAsPacked";
    const fs::path dir(d);
    for (const char* tree : {"profond", "long"}) {
        SCOPED_TRACE(tree);
        const fs::path out = dir / (std::string(tree) + "_dechiffre");
        auto r = pipeline::decrypt_to_dir(dir / (std::string(tree) + ".enc"), out, kPassword);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        expect_chain(out / tree, tree == std::string("profond") ? deep_names() : long_names());
    }
}

TEST_F(PipelineRoundTrip, DeepAndLongPathsComeBackAsPacked) {
    // 2,500 nested folders, and 21 nested folders of 200-byte names (4.2 KB
    // of path): the writer packs them, so the restore must give them back,
    // whatever PATH_MAX and the handle limit (here 128) are.
    if (std::system("prlimit --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit not installed";
    for (const char* tree : {"profond", "long"}) {
        fs::create_directories(dir / "src" / tree);
        make_chain(dir / "src" / tree, tree == std::string("profond") ? deep_names() : long_names());
        ASSERT_TRUE(
            pipeline::encrypt_paths({dir / "src" / tree}, dir / (std::string(tree) + ".enc"), kPassword, CHEAP_KDF));
    }
    const fs::path log = dir / "log";
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string cmd = "ASAN_OPTIONS='" + std::string(asan ? asan : "") + "' CORVANE_DEEP_DIR='" +
                            dir.path().string() + "' prlimit --nofile=128:128 '" +
                            fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=DeepTreesPayload.* > '" +
                            log.string() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << test_support::read_file(log);
    EXPECT_NE(test_support::read_file(log).find("[  PASSED  ] 1 test"), std::string::npos)
        << test_support::read_file(log);
    // Through handles: the fixture's clean-up would visit every folder.
    for (const fs::path& top : {dir / "src", dir / "profond_dechiffre", dir / "long_dechiffre"}) {
        auto f = fs_util::Folder::open(top);
        ASSERT_TRUE(f.has_value());
        EXPECT_TRUE(fs_util::remove_contents(*f));
    }
}

// Run under strace by RestoreIsFlushedBeforeItIsPlaced; does nothing on its own.
TEST(RestoreDurabilityPayload, Decrypt) {
    const char* d = std::getenv("CORVANE_TRACE_DIR");
    if (!d) GTEST_SKIP() << "only meaningful under strace";
    ASSERT_TRUE(pipeline::decrypt_to_dir(fs::path(d) / "c.enc", fs::path(d) / "sortie", kPassword));
}

TEST(NewParentsPayload, Decrypt) {
    const char* d = std::getenv("CORVANE_TRACE_DIR");
    if (!d) GTEST_SKIP() << "only meaningful under strace";
    ASSERT_TRUE(
        pipeline::decrypt_to_dir(fs::path(d) / "c.enc", fs::path(d) / "n1" / "n2" / "n3" / "sortie", kPassword));
}

// The parents a restore makes for a new destination, and the folder that
// holds the first of them, are flushed: a power cut after success keeps the
// path to the destination.
TEST_F(PipelineRoundTrip, NewParentsAreFlushed) {
    SKIP_ON_WINDOWS("strace");
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace not installed";
    write_file(dir / "a.txt", "a");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "a.txt"}, dir / "c.enc", kPassword, CHEAP_KDF));
    const fs::path trace = dir / "trace";
    const fs::path real = fs::canonical(dir.path());
    const std::string cmd = test_support::traced_child_env() + " CORVANE_TRACE_DIR='" + real.string() +
                            "' strace -f -qq -y -e trace=fsync -o '" + trace.string() + "' '" +
                            fs::read_symlink("/proc/self/exe").string() +
                            "' --gtest_filter=NewParentsPayload.* > /dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    std::set<std::string> synced;
    std::ifstream in(trace);
    const std::regex folder_synced(R"re(fsync\(\d+<([^>]+)>\)\s+= 0)re");
    std::smatch m;
    for (std::string l; std::getline(in, l);)
        if (std::regex_search(l, m, folder_synced)) synced.insert(m[1]);
    if (synced.empty()) GTEST_SKIP() << "tracing not permitted here";
    ASSERT_EQ(rc, 0);
    for (const fs::path& f : {real, real / "n1", real / "n1" / "n2", real / "n1" / "n2" / "n3"})
        EXPECT_TRUE(synced.count(f.string())) << f << " not flushed";
    EXPECT_TRUE(synced.count((real / "n1" / "n2" / "n3" / "sortie").string()));
}

TEST_F(PipelineRoundTrip, RestoreIsFlushedBeforeItIsPlaced) {
    // A power cut after success must not lose restored files. Each entry is
    // made relative to its folder's handle, exclusively and without following
    // a link; each file starts its write-back once written and is flushed by
    // itself, then each folder, all before the extraction folder is renamed
    // into place, then the placed folder and its parent are flushed. Nothing
    // flushes the whole volume. Under a handle limit of 100, most of the 120
    // files of "lot" are written out and closed before the others are
    // written, then opened again for their flush.
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace not installed";
    if (std::system("prlimit --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit not installed";
    fs::create_directories(dir / "in" / "sous");
    fs::create_directories(dir / "in" / "lot");
    write_file(dir / "in" / "sous" / "a.txt", "a");
    std::set<std::string> files{"a.txt"};
    for (int i = 0; i < 120; ++i) {
        // Appended rather than "f" + ...: GCC 12 at -O3 flags that join as a -Wrestrict overlap.
        std::string name = "f";
        name += std::to_string(i);
        write_file(dir / "in" / "lot" / name, std::to_string(i));
        files.insert(name);
    }
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "in"}, dir / "c.enc", kPassword, CHEAP_KDF));
    const fs::path trace = dir / "trace";
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string cmd = "ASAN_OPTIONS='" + std::string(asan ? asan : "") + ":detect_leaks=0' CORVANE_TRACE_DIR='" +
                            dir.path().string() +
                            "' prlimit --nofile=100:100 strace -f -qq -e "
                            "trace=openat,mkdirat,syncfs,fsync,fdatasync,sync_file_range,renameat2 -o '" +
                            trace.string() + "' '" + fs::read_symlink("/proc/self/exe").string() +
                            "' --gtest_filter=RestoreDurabilityPayload.* > /dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    // A call that another thread's interrupts is cut in two lines by strace:
    // joined, where it returned.
    std::vector<std::string> lines;
    std::map<std::string, std::string> cut;  // thread id -> the call's first part
    std::ifstream in(trace);
    const std::regex unfinished(R"re(^(\d+) +(.*) <unfinished \.\.\.>$)re");
    const std::regex resumed(R"re(^(\d+) +<\.\.\. \w+ resumed>(.*)$)re");
    for (std::string l; std::getline(in, l);) {
        std::smatch part;
        if (std::regex_match(l, part, unfinished)) {
            cut[part[1]] = part[2];
        } else if (std::regex_match(l, part, resumed)) {
            lines.push_back(part[1].str() + " " + cut[part[1]] + part[2].str());
        } else {
            lines.push_back(l);
        }
    }
    if (lines.empty()) GTEST_SKIP() << "tracing not permitted here";
    ASSERT_EQ(rc, 0);
    auto dump = [&] {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    };

    const std::regex place(
        R"re(renameat2\((\d+), "\.corvane-extract-tmp-[A-Za-z0-9]{16}", \1, "sortie", RENAME_NOREPLACE\)\s+= 0)re");
    std::size_t r = lines.size();
    std::string home;
    std::smatch m;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::regex_search(lines[i], m, place)) r = i, home = m[1];
    ASSERT_LT(r, lines.size()) << "no placement rename\n" << dump();
    for (const auto& l : lines) EXPECT_EQ(l.find("syncfs("), std::string::npos) << l;

    // Before the placement: what was made, and its flushes, by handle.
    const std::regex made_dir(R"re(mkdirat\((\d+), "(in|sous|lot)", 0777\)\s+= 0)re");
    const std::regex opened_dir(
        R"re(openat\((\d+), "([^"]+)", O_RDONLY\|O_NOFOLLOW\|O_CLOEXEC\|O_DIRECTORY\)\s+= (\d+))re");
    const std::regex made_file(
        R"re(openat\(\d+, "([^"]+)", O_WRONLY\|O_CREAT\|O_EXCL\|O_NOFOLLOW\|O_CLOEXEC, 0666\)\s+= (\d+))re");
    const std::regex reopened_file(
        R"re(openat\(\d+, "([^"]+)", O_WRONLY\|O_NONBLOCK\|O_NOFOLLOW\|O_CLOEXEC\)\s+= (\d+))re");
    const std::regex kick(R"re(sync_file_range\((\d+), \d+, \d+, SYNC_FILE_RANGE_WRITE\)\s+= 0)re");
    const std::regex written_out(
        R"re(sync_file_range\((\d+), 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE\|SYNC_FILE_RANGE_WRITE\|SYNC_FILE_RANGE_WAIT_AFTER\)\s+= 0)re");
    const std::regex data_synced(R"re(fdatasync\((\d+)\)\s+= 0)re");
    const std::regex folder_synced(R"re( fsync\((\d+)\)\s+= 0)re");
    std::map<std::string, std::string> fd_of;  // the folder or file each descriptor was last opened on
    std::set<std::string> mkdirs, synced, kicked, flushed;
    std::string root;
    std::size_t closed_early = 0;
    for (std::size_t i = 0; i < r; ++i) {
        const std::string& l = lines[i];
        if (std::regex_search(l, m, made_dir)) {
            mkdirs.insert(m[2]);
            if (m[2] == "in") root = m[1];
        } else if (std::regex_search(l, m, opened_dir)) {
            // "." opens the same folder again, through a handle of its own.
            fd_of[m[3]] = m[2] != "." ? m[2].str() : m[1] == root ? "." : fd_of[m[1]];
        } else if (std::regex_search(l, m, made_file) || std::regex_search(l, m, reopened_file)) {
            fd_of[m[2]] = m[1];
        } else if (std::regex_search(l, m, kick)) {
            kicked.insert(fd_of[m[1]]);
        } else if (std::regex_search(l, m, written_out)) {
            ++closed_early;
        } else if (std::regex_search(l, m, data_synced)) {
            if (kicked.count(fd_of[m[1]])) flushed.insert(fd_of[m[1]]);
        } else if (std::regex_search(l, m, folder_synced)) {
            if (m[1] == root) synced.insert(".");
            if (fd_of.count(m[1])) synced.insert(fd_of[m[1]]);
        }
    }
    EXPECT_EQ(mkdirs, (std::set<std::string>{"in", "lot", "sous"})) << dump();
    EXPECT_EQ(flushed, files) << "a file not written back and flushed by itself before the placement\n" << dump();
    EXPECT_GT(closed_early, 0u) << dump();
    // The destination's folder too: the placement's record is flushed there before the rename.
    EXPECT_EQ(synced, (std::set<std::string>{".", "in", "lot", "sous", fd_of[home]})) << dump();
    // After it: the placed folder, then the folder it was placed in.
    bool placed_synced = false, home_synced = false;
    for (std::size_t i = r + 1; i < lines.size(); ++i) {
        placed_synced |= lines[i].find("fsync(" + root + ")") != std::string::npos;
        home_synced |= lines[i].find("fsync(" + home + ")") != std::string::npos;
    }
    EXPECT_TRUE(placed_synced && home_synced) << dump();
}

}  // namespace
