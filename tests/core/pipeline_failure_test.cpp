/*
 * Drives the encryption and decryption pipeline into failures, and checks two things for each one:
 * that it is reported with the expected error kind, French message and source, and that nothing is
 * left on disk, neither temporary items nor partial destinations nor created parents. Hostile
 * archive streams are sealed in genuine containers so that only the extractor can refuse them.
 * Other tests cancel through the progress callback, corrupt single bytes of a container, limit
 * memory or threads, and inject I/O errors through the pipeline's seam hooks and the Fault helper.
 * The PipelineFailure fixture gives each test its own scratch folder and a check for leftovers.
 * Several tests are skipped or adjusted on Windows.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <utility>

#include "archive_test_util.h"
#include "format.h"
#include "folder.h"
#include "platform_skip.h"
#include "pipeline.h"
#include "pipeline/pipeline_seams.h"
#include "base/engine_threads.h"

namespace fs = std::filesystem;
using archive_test::Fault;
using archive_test::StreamBuilder;
using archive_test::within_seconds;
using test_support::write_file;
using AKind = archive::ArchiveError::Kind;
using FKind = format::FormatError::Kind;

namespace {

using test_support::CHEAP_KDF;
// The password for every container the tests make, so a decryption fails on the password only
// where a test passes a different one.
constexpr std::string_view kPassword = "mot de passe solide 42";

// Encrypts a raw archive stream with format::encrypt_bytes, skipping the archive builder, so a
// stream the builder would never produce still reaches the extractor inside an authenticated
// container; ASSERT_TRUE here returns from this helper only, and the caller then fails on the
// missing file.
void seal_stream(const std::vector<std::uint8_t>& stream, const fs::path& container) {
    auto bytes = format::encrypt_bytes(stream, kPassword, CHEAP_KDF);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    write_file(container, *bytes);
}

class PipelineFailure : public ::testing::Test {
protected:
    // A fresh scratch folder for each test object.
    test_support::ScratchDir dir;

    // No temporary item in any folder the pipelines touch.
    void expect_no_leftovers(const std::vector<fs::path>& folders) {
        // Each folder is checked on its own and named in the failure message.
        for (const auto& f : folders) {
            EXPECT_TRUE(test_support::temp_leftovers(f).empty()) << f;
        }
    }
};

// Each stream is sealed in an authentic container with a known password:
// the extractor is the only line of defence left.
TEST_F(PipelineFailure, HostileArchivesAreRefusedAndLeaveNothing) {
    // A valid DEFLATE payload and its first half; the half is a compressed stream cut short.
    const auto payload = archive_test::deflate("charge utile");
    const std::vector<std::uint8_t> cut(payload.begin(), payload.begin() + payload.size() / 2);
    // An absolute path inside the scratch folder, so the loop can check afterwards that no file
    // appeared there.
    const std::string absolute = (dir / "absolu.txt").string();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
        AKind kind;
    };
    // count() sets the declared number of entries and raw_record writes a record with an explicit
    // name, flag, declared size and data, so each case breaks a single rule; 1,000,001 entries is
    // one over a million, and 8,589,934,593 is 8 GiB plus one byte.
    const std::vector<Case> cases = {
        {"dot-dot", StreamBuilder().count(1).file("../evade.txt", "x").build(), AKind::UnsafePath},
        {"dot-dot inside", StreamBuilder().count(2).dir("a").file("a/../../evade.txt", "x").build(), AKind::UnsafePath},
        {"absolute", StreamBuilder().count(1).file(absolute, "x").build(), AKind::UnsafePath},
        {"leading dot", StreamBuilder().count(1).file("./x", "x").build(), AKind::UnsafePath},
        {"empty path", StreamBuilder().count(1).file("", "x").build(), AKind::UnsafePath},
        {"NUL in path", StreamBuilder().count(1).file(std::string_view("ok\0../evade.txt", 16), "x").build(),
         AKind::UnsafePath},
        {"is_dir 2", StreamBuilder().count(1).raw_record("d", 2, 0, {}).build(), AKind::Corrupt},
        {"non-UTF-8 path", StreamBuilder().count(1).raw_record("caf\xe9", 0, payload.size(), payload).build(),
         AKind::Corrupt},
        {"truncated DEFLATE", StreamBuilder().count(1).raw_record("t", 0, cut.size(), cut).build(), AKind::Corrupt},
        {"declared size over the data",
         StreamBuilder().count(1).raw_record("s", 0, payload.size() + 100, payload).build(), AKind::Corrupt},
        {"too many entries", StreamBuilder().count(1'000'001).build(), AKind::LimitExceeded},
        {"entry over the limit", StreamBuilder().count(1).raw_record("big", 0, 8'589'934'593ULL, {}).build(),
         AKind::LimitExceeded},
        {"folder with a payload",
         StreamBuilder().count(2).raw_record("d", 1, payload.size(), payload).file("after", "x").build(),
         AKind::Corrupt},
        {"fewer records than counted", StreamBuilder().count(3).file("one", "1").build(), AKind::Corrupt},
    };
    // Each case gets its own tree: the container in box and the destination two levels below in
    // box/parent/dest, so an escape into the parent or grandparent would be visible.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScratchDir d;
        fs::create_directories(d / "box" / "parent");
        const fs::path container = d / "box" / "hostile.enc";
        seal_stream(c.stream, container);
        const fs::path dest = d / "box" / "parent" / "dest";

        // A refusal must come as an Archive-kind pipeline error whose message is the archive
        // error's message unchanged.
        auto r = pipeline::decrypt_to_dir(container, dest, kPassword);
        ASSERT_FALSE(r.has_value());
        ASSERT_EQ(r.error().kind(), pipeline::PipelineError::Kind::Archive) << r.error().message();
        EXPECT_EQ(r.error().archive_error()->kind(), c.kind) << r.error().message();
        EXPECT_EQ(r.error().message(), r.error().archive_error()->message());

        // dest did not exist before and must not exist after a refusal, although its parent does.
        EXPECT_FALSE(fs::exists(dest));
        expect_no_leftovers({d / "box", d / "box" / "parent"});
        // Nothing escaped next to the extraction folder, its parent or the absolute target.
        EXPECT_FALSE(fs::exists(d / "box" / "parent" / "evade.txt"));
        EXPECT_FALSE(fs::exists(d / "box" / "evade.txt"));
        EXPECT_FALSE(fs::exists(absolute));
        // Any entry made by the extraction and not removed would raise this count above three.
        EXPECT_EQ(test_support::tree_listing(d.path()).size(), 3u);  // box/, box/parent/, the container
    }
}

TEST_F(PipelineFailure, CancelLeavesTheDestinationAsItWas) {
    // 3 MiB of random data spans several chunks, so cancelling can happen at the first chunk or
    // only at the last.
    write_file(dir / "data.bin", test_support::pseudo_random_bytes(3 << 20));
    const fs::path enc = dir / "out.enc";
    // An earlier file at the destination; a cancelled run must leave this content, not a partial
    // container.
    write_file(enc, "contenu précédent");
    // The last chunk is also where the temporary archive starts being removed.
    for (const bool at_last : {false, true}) {
        SCOPED_TRACE(at_last ? "last chunk" : "first chunk");
        int calls = 0;
        // Returning false cancels. With at_last false the first call cancels; with at_last true,
        // calls for chunks 0 to 2 of 4 return true and the call for chunk 3 returns false, hence 4
        // calls.
        auto stop = [&](format::ProgressUpdate u) {
            ++calls;
            return at_last && u.chunk_index + 1 < u.chunk_count;
        };
        auto e = pipeline::encrypt_paths_with_progress({dir / "data.bin"}, enc, kPassword, CHEAP_KDF, stop);
        ASSERT_FALSE(e.has_value());
        ASSERT_EQ(e.error().kind(), pipeline::PipelineError::Kind::Format);
        // Cancellation comes through the format layer, with its own message.
        EXPECT_EQ(e.error().format_error()->kind(), FKind::Cancelled);
        EXPECT_EQ(e.error().message(), "opération annulée");
        EXPECT_EQ(calls, at_last ? 4 : 1);
        EXPECT_EQ(test_support::read_file(enc), "contenu précédent");
        expect_no_leftovers({dir.path()});
    }

    // The same for decryption into an existing folder.
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "data.bin"}, dir / "ok.enc", kPassword, CHEAP_KDF));
    fs::create_directories(dir / "dest");
    write_file(dir / "dest" / "data.bin", "ancien");
    int calls = 0;
    // Cancels at the first progress report of the decryption.
    auto stop = [&](format::ProgressUpdate) {
        ++calls;
        return false;
    };
    auto d = pipeline::decrypt_to_dir_with_progress(dir / "ok.enc", dir / "dest", kPassword, stop);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().format_error()->kind(), FKind::Cancelled);
    EXPECT_EQ(calls, 1);
    // The existing folder holds only its old file with its old content; the restored data.bin
    // never replaced it.
    EXPECT_EQ(test_support::tree_listing(dir / "dest"), (std::vector<std::string>{"data.bin=ancien"}));
    expect_no_leftovers({dir.path(), dir / "dest"});
}

TEST_F(PipelineFailure, WrongPasswordCreatesNothing) {
    write_file(dir / "a.txt", "a");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "a.txt"}, dir / "a.enc", kPassword, CHEAP_KDF));
    // The destination lies below two folders that do not exist; a wrong password must create
    // neither of them.
    auto r = pipeline::decrypt_to_dir(dir / "a.enc", dir / "new" / "parent" / "dest", "pas le bon");
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), pipeline::PipelineError::Kind::Format);
    EXPECT_EQ(r.error().format_error()->kind(), FKind::WrongPassword);
    EXPECT_EQ(r.error().message(), "mot de passe incorrect");
    EXPECT_FALSE(fs::exists(dir / "new"));
    expect_no_leftovers({dir.path()});
}

// A key derivation that cannot reserve its matrix fails as a derivation on
// both roads, never as a refusal of the cost: run in a child whose address
// space leaves far less room than the cost asks for.
TEST_F(PipelineFailure, AKeyDerivationShortOfMemoryIsNamedAsSuchOnBothRoads) {
    SKIP_ON_WINDOWS("the address space is limited with setrlimit");
#if !defined(_WIN32)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized process reserves far more address space than the limit leaves";
#endif
    write_file(dir / "in.txt", "texte");
    // Both derivations of this container fit without a limit.
    const crypto::Argon2Params mib256{256 << 10, 1, 4};
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "in.txt"}, dir / "a.enc", kPassword, mib256));
    // The largest memory cost the parameters allow, used only for the encryption inside the child.
    const crypto::Argon2Params gib1{crypto::Argon2Params::MAX_MEMORY_KIB, 1, 4};

    const fs::path report = dir / "report.txt";
    // The limit is set in a forked child so that the test process keeps its own address space; the
    // child reports through a file and leaves with _Exit, which skips destructors and exit
    // handlers.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Whatever the process holds now, and 128 MiB more.
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        // statm's first field is the total virtual size in pages, and multiplying by the page size
        // gives bytes; if it reads as 0 or setrlimit fails, the child exits with 2 and the
        // parent's status check fails.
        statm >> pages;
        const rlim_t limit = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (std::size_t{128} << 20);
        const rlimit as{limit, limit};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(2);
        // Reduces a result to one word: "succès", the crypto error's debug name when one is
        // attached, or else the whole message, so the parent can see what went wrong instead.
        auto name = [](const auto& r) -> std::string {
            if (r) return "succès";
            const format::FormatError* f = r.error().format_error();
            if (f && f->crypto_error()) return std::string(crypto::debug_name(*f->crypto_error()));
            return r.error().message();
        };
        const auto enc = pipeline::encrypt_paths({dir / "in.txt"}, dir / "b.enc", kPassword, gib1);
        // Decrypting a.enc must derive its 256 MiB key with only 128 MiB of room, so this
        // direction is expected to fail in derivation too.
        const auto dec = pipeline::decrypt_to_dir(dir / "a.enc", dir / "sortie", kPassword);
        std::ofstream(report) << name(enc) << "\n" << name(dec) << "\n";
        std::_Exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // Both lines must name KeyDerivationFailed; a refusal of the cost, or any other error, would
    // show its message instead.
    EXPECT_EQ(test_support::read_file(report), "KeyDerivationFailed\nKeyDerivationFailed\n");
    EXPECT_FALSE(fs::exists(dir / "b.enc"));
    EXPECT_FALSE(fs::exists(dir / "sortie"));
    expect_no_leftovers({dir.path()});
#endif
}

TEST_F(PipelineFailure, DamagedLastRecordIsCaughtAfterTheEarlierChunks) {
    // 2 MiB plus 1000 bytes gives two chunks, 0 and 1, as the progress record below expects.
    write_file(dir / "big.bin", test_support::pseudo_random_bytes((2 << 20) + 1000));
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "big.bin"}, dir / "c.enc", kPassword, CHEAP_KDF));
    {
        std::fstream f(dir / "c.enc", std::ios::in | std::ios::out | std::ios::binary);
        // Flips the lowest bit of the fifth byte from the end, inside the last chunk, so the first
        // chunk still authenticates.
        f.seekp(-5, std::ios::end);
        char byte = 0;
        f.read(&byte, 1);
        f.seekp(-5, std::ios::end);
        byte = static_cast<char>(byte ^ 0x01);
        f.write(&byte, 1);
    }
    fs::create_directories(dir / "dest");
    // An existing file under the same name; the damaged restore must not replace it.
    write_file(dir / "dest" / "big.bin", "intact");
    std::vector<std::uint64_t> seen;
    auto r =
        pipeline::decrypt_to_dir_with_progress(dir / "c.enc", dir / "dest", kPassword, [&](format::ProgressUpdate u) {
            seen.push_back(u.chunk_index);
            return true;
        });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().format_error()->kind(), FKind::Corrupted);
    // Both chunks are reported before the damage is found, so the damage is detected while reading
    // the last chunk, not up front.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(test_support::read_file(dir / "dest" / "big.bin"), "intact");
    expect_no_leftovers({dir.path(), dir / "dest"});
}

TEST_F(PipelineFailure, EncryptionRefusalsPlaceNoContainer) {
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");
    write_file(dir / "one" / "rapport", "1");
    // Names that differ only by case are refused as DuplicatePath, since a volume that ignores
    // case could not hold both.
    write_file(dir / "two" / "Rapport", "2");
    // Wine cannot make links: the missing "lien" is then left out all the same.
    const bool with_link = !platform_skip::under_wine();
    // A link to a system file; the warning text below shows that links are left out, not followed.
    if (with_link) fs::create_symlink("/etc/hostname", dir / "lien");

    struct Case {
        const char* name;
        std::vector<fs::path> inputs;
        fs::path destination;
        AKind kind;
    };
    // Every refusal is an Archive-kind error and leaves no container at the destination.
    const std::vector<Case> cases = {
        {"same name but for case",
         {dir / "one" / "rapport", dir / "two" / "Rapport"},
         dir / "r.enc",
         AKind::DuplicatePath},
        {"every input left out", {dir / "lien", dir / "absent"}, dir / "r.enc", AKind::NothingToArchive},
        {"nothing chosen", {}, dir / "r.enc", AKind::NothingToArchive},
        {"destination folder missing", {dir / "one" / "rapport"}, dir / "nulle-part" / "r.enc", AKind::Io},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = pipeline::encrypt_paths(c.inputs, c.destination, kPassword, CHEAP_KDF);
        ASSERT_FALSE(r.has_value());
        ASSERT_EQ(r.error().kind(), pipeline::PipelineError::Kind::Archive);
        EXPECT_EQ(r.error().archive_error()->kind(), c.kind) << r.error().message();
        EXPECT_FALSE(fs::exists(c.destination));
        expect_no_leftovers({dir.path()});
    }
    // Repeated outside the table to look into the error; the clashing name must appear in its
    // message.
    auto dup = pipeline::encrypt_paths({dir / "one" / "rapport", dir / "two" / "Rapport"}, dir / "r.enc", kPassword,
                                       CHEAP_KDF);
    EXPECT_NE(dup.error().message().find("Rapport"), std::string::npos);
    // Every input left out: a failure that still carries the reasons.
    auto none = pipeline::encrypt_paths({dir / "lien", dir / "absent"}, dir / "r.enc", kPassword, CHEAP_KDF);
    // One warning for each input, in order: the link, then the missing path; without a link the
    // first is also a missing path, so only the count is checked then.
    ASSERT_EQ(none.error().warnings().size(), 2u);
    if (with_link) {
        EXPECT_EQ(none.error().warnings()[0].message, "lien symbolique ignoré (non suivi)");
    }
    EXPECT_TRUE(none.error().warnings()[1].message.starts_with("inaccessible : "));
    auto missing =
        pipeline::encrypt_paths({dir / "one" / "rapport"}, dir / "nulle-part" / "r.enc", kPassword, CHEAP_KDF);
    // The missing destination folder keeps its I/O source, of kind NotFound.
    ASSERT_NE(missing.error().io_source(), nullptr);
    EXPECT_EQ(missing.error().io_source()->kind, io::IoErrorKind::NotFound);
}

// Encrypting doc.txt to doc.txt would replace the plaintext by its own
// container; so would encrypting docs to a file below it.
TEST_F(PipelineFailure, DestinationThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / "docs" / "sous");
    write_file(dir / "doc.txt", "texte en clair");
    write_file(dir / "docs" / "x", "x");
    write_file(dir / "docs" / "sous" / "g", "fichier de l'utilisateur");
    struct Case {
        const char* name;
        std::vector<fs::path> inputs;
        fs::path destination;
        fs::path refused;
    };
    // The second case reaches doc.txt through sub/..; the refused detail is the input as it was
    // given, not a normalized path.
    const std::vector<Case> cases = {
        {"the file itself", {dir / "doc.txt"}, dir / "doc.txt", dir / "doc.txt"},
        {"another spelling of it",
         {dir / "docs" / "x", dir / "sub" / ".." / "doc.txt"},
         dir / "doc.txt",
         dir / "sub" / ".." / "doc.txt"},
        {"a user file below an input", {dir / "docs"}, dir / "docs" / "sous" / "g", dir / "docs" / "sous" / "g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int progress_calls = 0;
        auto r = pipeline::encrypt_paths_with_progress(c.inputs, c.destination, kPassword, CHEAP_KDF,
                                                       [&](format::ProgressUpdate) {
                                                           ++progress_calls;
                                                           return true;
                                                       });
        ASSERT_FALSE(r.has_value());
        ASSERT_NE(r.error().archive_error(), nullptr);
        EXPECT_EQ(r.error().archive_error()->kind(), AKind::DestinationIsInput);
        // detail() names the offending input path as spelled in the call.
        EXPECT_EQ(r.error().archive_error()->detail(), c.refused.string());
        // No progress report at all: the refusal came before any packing or sealing.
        EXPECT_EQ(progress_calls, 0);
        EXPECT_EQ(test_support::read_file(dir / "doc.txt"), "texte en clair");
        EXPECT_EQ(test_support::read_file(dir / "docs" / "x"), "x");
        EXPECT_EQ(test_support::read_file(dir / "docs" / "sous" / "g"), "fichier de l'utilisateur");
        expect_no_leftovers({dir.path(), dir / "docs", dir / "docs" / "sous"});
    }
    // The same input to another name is packed.
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "doc.txt"}, dir / "doc.txt.enc", kPassword, CHEAP_KDF).has_value());
}

// An existing destination met in the walk is left out (and replaced) only
// when its whole header is a container's, as far as it can be told without
// the password; anything else there is refused before any work. Only that
// entry is left out: another name of the same file keeps its content when
// the destination is replaced, and is packed.
TEST_F(PipelineFailure, DestinationInsideTheInputsIsLeftOutOnlyWhenAContainer) {
    const fs::path in = dir / "in";
    const fs::path dest = in / "notes.enc";
    // Makes a real container at the given path from a file outside in, so that a genuine container
    // can sit inside the folder being encrypted.
    auto make_container = [&](const fs::path& at) {
        write_file(dir / "ancien.txt", "ancien contenu");
        ASSERT_TRUE(pipeline::encrypt_paths({dir / "ancien.txt"}, at, kPassword, CHEAP_KDF).has_value());
    };
    // Reads a file, lets the callback edit the bytes, and writes them back.
    auto rewrite = [](const fs::path& p, auto&& change) {
        auto bytes = test_support::read_file(p);
        change(bytes);
        write_file(p, bytes);
    };
    struct Case {
        const char* name;
        std::function<void()> make;  // the destination inside `in`
        bool left_out;
    };
    // Every case but the first leaves at the destination something only partly like a container:
    // the signature text, a bare header, a length one byte off, or one header byte changed.
    const std::vector<Case> cases = {
        {"an earlier container", [&] { make_container(dest); }, true},
        {"a user file that starts with the signature", [&] { write_file(dest, "ENC1 - mes notes, à garder"); }, false},
        {"a whole header with nothing after it",
         [&] {
             make_container(dest);
             rewrite(dest, [](std::string& b) { b.resize(78); });
         },
         false},
        {"a container one byte short",
         [&] {
             make_container(dest);
             rewrite(dest, [](std::string& b) { b.pop_back(); });
         },
         false},
        {"a container with a byte after it",
         [&] {
             make_container(dest);
             rewrite(dest, [](std::string& b) { b += 'x'; });
         },
         false},
        {"a chunk size out of range",
         [&] {
             make_container(dest);
             // The offsets 42, 21 and 4 are header bytes whose roles the case names give; each
             // change alone must stop the file counting as a container.
             rewrite(dest, [](std::string& b) { b[42] = 0x7F; });
         },
         false},
        {"a key cost out of the policy",
         [&] {
             make_container(dest);
             rewrite(dest, [](std::string& b) { b[21] = '\xFF'; });
         },
         false},
        {"another version",
         [&] {
             make_container(dest);
             rewrite(dest, [](std::string& b) { b[4] = 3; });
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // in is rebuilt for each case, so no earlier destination carries over.
        fs::remove_all(in);
        fs::create_directories(in);
        write_file(in / "a.txt", "à chiffrer");
        c.make();
        // Saved so that a refusal can be shown to leave the destination's bytes untouched.
        const std::string before = test_support::read_file(dest);
        auto r = pipeline::encrypt_paths({in}, dest, kPassword, CHEAP_KDF);
        if (!c.left_out) {
            ASSERT_FALSE(r.has_value());
            ASSERT_NE(r.error().archive_error(), nullptr);
            EXPECT_EQ(r.error().archive_error()->kind(), AKind::DestinationIsInput);
            // The refused detail is the destination path as given.
            EXPECT_EQ(r.error().archive_error()->detail(), dest.string());
            EXPECT_EQ(test_support::read_file(dest), before);
            expect_no_leftovers({dir.path(), in});
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // The success value is empty: leaving out the earlier container raises no warning.
        EXPECT_TRUE(r->empty());
        fs::remove_all(dir / "out");
        ASSERT_TRUE(pipeline::decrypt_to_dir(dest, dir / "out", kPassword).has_value());
        // Only in/ and a.txt come back: the old container inside in was left out and then
        // replaced.
        EXPECT_EQ(test_support::tree_listing(dir / "out"), (std::vector<std::string>{"in/", "in/a.txt=à chiffrer"}));
    }

    // The destination outside the inputs, another name of an old container inside them.
    fs::remove_all(in);
    fs::create_directories(in / "old");
    make_container(in / "old" / "archive-2023.enc");
    const std::string old_container = test_support::read_file(in / "old" / "archive-2023.enc");
    // out.enc and the old container become two names of one file. After out.enc is replaced, the
    // name inside in still holds the old bytes, and those bytes are what gets packed.
    fs::create_hard_link(in / "old" / "archive-2023.enc", dir / "out.enc");
    auto r = pipeline::encrypt_paths({in}, dir / "out.enc", kPassword, CHEAP_KDF);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(test_support::read_file(in / "old" / "archive-2023.enc"), old_container);
    fs::remove_all(dir / "out");
    ASSERT_TRUE(pipeline::decrypt_to_dir(dir / "out.enc", dir / "out", kPassword).has_value());
    // The restored copy is byte for byte the old container, so it was packed as an ordinary file.
    EXPECT_EQ(test_support::read_file(dir / "out" / "in" / "old" / "archive-2023.enc"), old_container);
    // And an input that is another name of the destination file.
    write_file(dir / "doc.txt", "texte en clair");
    // Here the input is the second name: doc.txt is replaced by the container, while lien-dur
    // keeps the plaintext that was packed.
    fs::create_hard_link(dir / "doc.txt", dir / "lien-dur");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "lien-dur"}, dir / "doc.txt", kPassword, CHEAP_KDF).has_value());
    EXPECT_EQ(test_support::read_file(dir / "lien-dur"), "texte en clair");
    fs::remove_all(dir / "out");
    ASSERT_TRUE(pipeline::decrypt_to_dir(dir / "doc.txt", dir / "out", kPassword).has_value());
    EXPECT_EQ(test_support::read_file(dir / "out" / "lien-dur"), "texte en clair");
    expect_no_leftovers({dir.path(), in, in / "old"});
}

// The container cannot replace a folder: refused at once, not after the whole build.
TEST_F(PipelineFailure, DestinationThatIsAFolderIsRefusedBeforeAnythingIsWritten) {
    fs::create_directories(dir / "docs" / "sous");
    write_file(dir / "docs" / "x", "x");
    // Every spelling of an existing folder, with "." and "..", is refused, and so is a path with a
    // trailing separator whose folder does not exist yet.
    for (const fs::path& destination : {dir / "docs" / "sous", dir / "docs", dir / "docs" / ".",
                                        dir / "docs" / "sous" / "..", dir / "nouveau" / ""}) {
        SCOPED_TRACE(destination.string());
        int progress_calls = 0;
        auto r = pipeline::encrypt_paths_with_progress({dir / "docs"}, destination, kPassword, CHEAP_KDF,
                                                       [&](format::ProgressUpdate) {
                                                           ++progress_calls;
                                                           return true;
                                                       });
        ASSERT_FALSE(r.has_value());
        ASSERT_NE(r.error().archive_error(), nullptr);
        EXPECT_EQ(r.error().archive_error()->kind(), AKind::DestinationIsFolder);
        // The message echoes the destination exactly as it was given.
        EXPECT_EQ(r.error().message(), "la destination est un dossier, pas un fichier : " + destination.string());
        EXPECT_EQ(progress_calls, 0);
        EXPECT_EQ(test_support::tree_listing(dir / "docs"), (std::vector<std::string>{"sous/", "x=x"}));
        EXPECT_FALSE(fs::exists(dir / "nouveau"));
        expect_no_leftovers({dir.path(), dir / "docs", dir / "docs" / "sous"});
    }
}

TEST_F(PipelineFailure, ReadOnlyContainerFolderStillDecrypts) {
    fs::create_directories(dir / "media");
    write_file(dir / "doc.txt", "lecture seule");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "doc.txt"}, dir / "media" / "doc.enc", kPassword, CHEAP_KDF));
    // Skipped where the folder cannot be made read-only.
    if (!test_support::make_read_only(dir / "media")) GTEST_SKIP() << "cannot make a folder read-only here";
    // Confirm the folder really refuses new files.
    auto probe = fs_util::TempFile::create_in(dir / "media", ".probe-");
    if (probe.has_value()) {
        test_support::undo_read_only(dir / "media");
        GTEST_SKIP() << "read-only folder still accepts files";
    }
    // Decryption must not need to write next to the container; its output goes under sortie, which
    // does not exist yet.
    auto r = pipeline::decrypt_to_dir(dir / "media" / "doc.enc", dir / "sortie" / "doc_dechiffre", kPassword);
    // Write access comes back before any assertion, since a failed ASSERT returns at once and
    // would leave the folder locked for the scratch cleanup.
    test_support::undo_read_only(dir / "media");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(test_support::read_file(dir / "sortie" / "doc_dechiffre" / "doc.txt"), "lecture seule");
    expect_no_leftovers({dir / "media", dir / "sortie"});
}

TEST_F(PipelineFailure, ContainersThatAreNotFilesAreRefusedAtOnce) {
    // Reading a FIFO that has no writer would wait for ever, and a device
    // would be read as if it were a container: each is refused before any
    // read, and nothing is created.
    fs::create_directories(dir / "dossier.enc");
#ifdef _WIN32
    // No FIFOs here; \\.\NUL is the device (a plain "NUL" names a file).
    const std::vector<fs::path> not_files{fs::path(L"\\\\.\\NUL"), dir / "dossier.enc"};
#else
    // A FIFO with no writer; opening it to read would wait for one.
    ASSERT_EQ(::mkfifo((dir / "tube.enc").c_str(), 0600), 0);
    const std::vector<fs::path> not_files{dir / "tube.enc", fs::path("/dev/zero"), dir / "dossier.enc"};
#endif
    for (const fs::path& container : not_files) {
        SCOPED_TRACE(container.string());
        auto r = within_seconds(10, [&] { return pipeline::decrypt_to_dir(container, dir / "sortie", kPassword); });
        ASSERT_FALSE(r.has_value());
        ASSERT_NE(r.error().format_error(), nullptr) << r.error().message();
        // An I/O error from the format layer, not a complaint about the bytes, which agrees with
        // nothing having been read.
        EXPECT_EQ(r.error().format_error()->kind(), FKind::Io);
        EXPECT_NE(r.error().message().find(io::NOT_REGULAR_FILE), std::string::npos) << r.error().message();
        EXPECT_FALSE(fs::exists(dir / "sortie"));
    }
    expect_no_leftovers({dir.path()});
}

TEST_F(PipelineFailure, AFileThatFailsToCloseOrFlushIsNeverPlaced) {
    write_file(dir / "a.txt", "a");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "a.txt"}, dir / "a.enc", kPassword, CHEAP_KDF));
    fs::create_directories(dir / "existant");
    // Both calls and both kinds of destination, four runs in all.
    for (const auto call : {io::FaultyCall::Close, io::FaultyCall::SyncData}) {
        for (const fs::path& dest : {dir / "nouveau", dir / "existant"}) {
            SCOPED_TRACE(dest.string() + (call == io::FaultyCall::Close ? " close" : " flush"));
            // Once the extraction folder and its mark are made: the files' calls fail.
            std::optional<Fault> fault;
            // The seam arms the fault only once the extraction folder exists, so the folder's own
            // creation succeeds and the files' close or data flush fails; seam and fault are
            // cleared before any assertion so that a failing run cannot leak them into the next.
            pipeline::seams::extraction_folder_made = [&](const fs::path&) { fault.emplace(call, EIO); };
            auto r = pipeline::decrypt_to_dir(dir / "a.enc", dest, kPassword);
            pipeline::seams::extraction_folder_made = nullptr;
            fault.reset();
            ASSERT_FALSE(r.has_value());
            ASSERT_NE(r.error().io_source(), nullptr) << r.error().message();
            // The OS code injected by the fault reaches the error unchanged.
            EXPECT_EQ(r.error().io_source()->os_code, EIO);
            // The file's own flush failed, and the error says which file.
            if (call == io::FaultyCall::SyncData) {
                EXPECT_NE(r.error().message().find("« a.txt » : "), std::string::npos) << r.error().message();
            }
            // No a.txt in either destination; the new folder is also gone, as checked after the
            // loops.
            EXPECT_FALSE(fs::exists(dest / "a.txt"));
            expect_no_leftovers({dir.path(), dir / "existant"});
        }
    }
    EXPECT_FALSE(fs::exists(dir / "nouveau"));
}

// The flushes after the result is in place fail: the result stays, but the
// operation is not reported a success, since a power loss could still undo it.
TEST_F(PipelineFailure, AFolderFlushFailingAfterPlacementIsAnErrorAndTheResultStays) {
    SKIP_ON_WINDOWS("folders are not flushed there");
    write_file(dir / "a.txt", "a");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "a.txt"}, dir / "a.enc", kPassword, CHEAP_KDF));
    fs::create_directories(dir / "existant");
    std::optional<Fault> fault;
    // This seam arms a folder-flush fault once the result is placed, so the placement itself
    // succeeds and only the later flushes fail.
    pipeline::seams::placed = [&](const fs::path&) { fault.emplace(io::FaultyCall::SyncFolder, EIO); };
    for (const fs::path& dest : {dir / "nouveau", dir / "existant"}) {
        SCOPED_TRACE(dest.string());
        auto r = pipeline::decrypt_to_dir(dir / "a.enc", dest, kPassword);
        fault.reset();
        ASSERT_FALSE(r.has_value());
        ASSERT_EQ(r.error().archive_error() ? r.error().archive_error()->kind() : AKind{}, AKind::Io)
            << r.error().message();
        ASSERT_NE(r.error().io_source(), nullptr) << r.error().message();
        EXPECT_EQ(r.error().io_source()->os_code, EIO);
        // The placed result stays although the call reports an error.
        EXPECT_EQ(test_support::tree_listing(dest), std::vector<std::string>{"a.txt=a"});
        expect_no_leftovers({dir.path(), dir / "existant"});
    }
    pipeline::seams::placed = nullptr;

    // A container placed over an old one: the new one stays.
    write_file(dir / "b.enc", "ancien");
    // Armed directly before the call, with no seam, so the encryption's folder flushes fail.
    fault.emplace(io::FaultyCall::SyncFolder, EIO);
    auto e = pipeline::encrypt_paths({dir / "a.txt"}, dir / "b.enc", kPassword, CHEAP_KDF);
    fault.reset();
    ASSERT_FALSE(e.has_value());
    ASSERT_NE(e.error().io_source(), nullptr) << e.error().message();
    EXPECT_EQ(e.error().io_source()->os_code, EIO);
    // The failed call still left a complete container, which decrypts to the input.
    ASSERT_TRUE(pipeline::decrypt_to_dir(dir / "b.enc", dir / "b", kPassword)) << "the new container is in place";
    EXPECT_EQ(test_support::tree_listing(dir / "b"), std::vector<std::string>{"a.txt=a"});
    expect_no_leftovers({dir.path()});
}

TEST_F(PipelineFailure, ThreadsThatCannotStartLeaveTheWorkToThoseThatDid) {
    // Under a limit on threads or memory the system refuses threads. The
    // places that start them go on with those they got, or with none: the
    // key derivation's lanes, the packing and sealing workers and their
    // readers, the sealed stream's sealers, the key derived early, the
    // extraction's workers and flushers. Only a restore needs threads of its
    // own (the extractor, a worker, a flusher): without them it ends with an
    // error value and a French text, nothing left behind.
    const auto big = test_support::pseudo_random_bytes((3 << 20) + 5);  // several chunks and blocks
    fs::create_directories(dir / "in");
    write_file(dir / "in" / "gros.bin", big);
    write_file(dir / "in" / "petit.txt", "p");
    fs::create_directories(dir / "existant");
    write_file(dir / "existant" / "garde.txt", "g");
    // The smallest memory cost keeps each of the many encryptions here quick.
    const crypto::Argon2Params lanes{crypto::Argon2Params::MIN_MEMORY_KIB, 1, 4};
    struct Restore {
        // Lifts the thread limit when the test ends, even after an ASSERT returns early, so no
        // later test inherits it; -1 is the value this test uses to lift it.
        ~Restore() { threads::fail_after(-1); }
    } restore;
    const std::vector<std::string> restored = {"in/", "in/gros.bin=" + std::string(big.begin(), big.end()),
                                               "in/petit.txt=p"};
    // Every grant from 0 to 20 must still encrypt, since failed thread starts only move the work
    // to the threads that did start.
    for (const int granted : {0, 1, 2, 3, 5, 9, 20}) {
        SCOPED_TRACE("encryption after " + std::to_string(granted) + " threads");
        threads::fail_after(granted);
        auto r = pipeline::encrypt_paths({dir / "in"}, dir / "a.enc", kPassword, lanes);
        // Lifted at once so that the checking decryption runs with all its threads.
        threads::fail_after(-1);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        fs::remove_all(dir / "sortie");
        ASSERT_TRUE(pipeline::decrypt_to_dir(dir / "a.enc", dir / "sortie", kPassword).has_value());
        EXPECT_EQ(test_support::tree_listing(dir / "sortie"), restored);
        expect_no_leftovers({dir.path()});
    }
    fs::remove_all(dir / "sortie");
    // Threads are granted in a fixed order; once a restore succeeds, every
    // larger grant does too.
    bool succeeded = false, failed = false;
    // Grants rise; a failure after any success would mean a restore's needs depend on more than
    // the count granted.
    for (const int granted : {0, 1, 2, 3, 6, 12, 18, 24, 30, 40, 60, 100, 1000}) {
        for (const fs::path& dest : {dir / "nouveau", dir / "existant"}) {
            SCOPED_TRACE(dest.filename().string() + " after " + std::to_string(granted) + " threads");
            threads::fail_after(granted);
            auto r = pipeline::decrypt_to_dir(dir / "a.enc", dest, kPassword);
            threads::fail_after(-1);
            // On success, only the new folder's content is compared; the existing one loses its
            // restored in/ so that garde.txt remains for the next grant.
            if (r) {
                succeeded = true;
                if (dest == dir / "nouveau") {
                    EXPECT_EQ(test_support::tree_listing(dest), restored);
                    fs::remove_all(dest);
                } else {
                    fs::remove_all(dest / "in");
                }
                continue;
            }
            EXPECT_FALSE(succeeded) << "a restore failed after one with fewer threads succeeded";
            failed = true;
            ASSERT_NE(r.error().io_source(), nullptr) << r.error().message();
            // A refused thread is reported as an out-of-memory I/O error with the system text.
            EXPECT_EQ(r.error().io_source()->kind, io::IoErrorKind::OutOfMemory);
            EXPECT_EQ(r.error().message(),
                      "erreur système : impossible de démarrer un fil d'exécution : ressources du système épuisées");
            EXPECT_FALSE(fs::exists(dir / "nouveau"));
            // The existing destination keeps exactly its own file after a failed restore.
            EXPECT_EQ(test_support::tree_listing(dir / "existant"), (std::vector<std::string>{"garde.txt=g"}));
            expect_no_leftovers({dir.path(), dir / "existant"});
        }
    }
    // The grants must cover both outcomes, or the ordering check above would test nothing.
    EXPECT_TRUE(failed && succeeded);
}

TEST_F(PipelineFailure, ANameTooLongForTheVolumeIsRefusedBeforeAnyInputIsRead) {
    // 256 bytes, one more than the volumes here hold (255 UTF-16 units on
    // Windows): refused at once, before the inputs or the container are
    // looked at (they do not exist), and nothing is created.
#ifdef _WIN32
    constexpr int too_long = 206;  // ERROR_FILENAME_EXCED_RANGE
#else
    constexpr int too_long = ENAMETOOLONG;
#endif
    // 256 bytes; substr(1) is 255, the longest name that fits.
    const std::string name(256, 'a');
    write_file(dir / "a.txt", "a");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "a.txt"}, dir / "a.enc", kPassword, CHEAP_KDF));
    const std::vector<std::pair<std::string, std::function<pipeline::PipelineError()>>> roads = {
        {"encryption",
         [&] { return pipeline::encrypt_paths({dir / "absent"}, dir / name, kPassword, CHEAP_KDF).error(); }},
        {"decryption", [&] { return pipeline::decrypt_to_dir(dir / "absent.enc", dir / name, kPassword).error(); }},
        {"decryption into missing folders",
         [&] { return pipeline::decrypt_to_dir(dir / "absent.enc", dir / "x" / "y" / name, kPassword).error(); }},
    };
    for (const auto& [road, run] : roads) {
        SCOPED_TRACE(road);
        const auto e = run();
        ASSERT_NE(e.io_source(), nullptr) << e.message();
        EXPECT_EQ(e.io_source()->os_code, too_long) << e.message();
        // rfind at position 0 tests that the message starts with this prefix.
        EXPECT_EQ(e.message().rfind("erreur système : « ", 0), 0u) << e.message();
        // Only the two files from the start remain, so no road created anything.
        EXPECT_EQ(test_support::tree_listing(dir.path()),
                  (std::vector<std::string>{"a.enc=" + test_support::read_file(dir / "a.enc"), "a.txt=a"}));
    }
    // One byte less fits: the name is the volume's limit, not ours.
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "a.txt"}, dir / name.substr(1), kPassword, CHEAP_KDF).has_value());
    // substr(1, 254) is a 254-byte name, still within the limit, used as the restore folder.
    ASSERT_TRUE(pipeline::decrypt_to_dir(dir / name.substr(1), dir / name.substr(1, 254), kPassword).has_value());
    EXPECT_EQ(test_support::read_file(dir / name.substr(1, 254) / "a.txt"), "a");
}

TEST_F(PipelineFailure, EveryChunkIsAuthenticatedWhateverTheExtractorStillNeeds) {
    // The archive ends in the first chunk and bytes follow it: the extractor
    // is done early, yet nothing is placed before the last chunk has opened.
    auto stream = StreamBuilder().count(1).file("doc.txt", "contenu").build();
    // More than 2 MiB of bytes after the archive's end push the stream into further chunks.
    const auto tail = test_support::pseudo_random_bytes((2 << 20) + 100);
    stream.insert(stream.end(), tail.begin(), tail.end());
    seal_stream(stream, dir / "c.enc");
    // The intact container restores doc.txt; the trailing bytes do not make it fail.
    ASSERT_TRUE(pipeline::decrypt_to_dir(dir / "c.enc", dir / "intact", kPassword).has_value());
    EXPECT_EQ(test_support::read_file(dir / "intact" / "doc.txt"), "contenu");
    {
        // Flipped, not overwritten: a byte that already held the value would
        // leave the container intact once in 256 runs.
        std::fstream f(dir / "c.enc", std::ios::in | std::ios::out | std::ios::binary);
        // Three bytes from the end lies in the last chunk, long after the archive itself ended.
        f.seekp(-3, std::ios::end);
        char byte = 0;
        f.read(&byte, 1);
        f.seekp(-3, std::ios::end);
        byte = static_cast<char>(byte ^ 0x5a);
        f.write(&byte, 1);
    }
    // Parents made once the first chunk opened go again with the failure.
    auto r = pipeline::decrypt_to_dir(dir / "c.enc", dir / "nouveau" / "parent" / "sortie", kPassword);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().format_error(), nullptr) << r.error().message();
    EXPECT_EQ(r.error().format_error()->kind(), FKind::Corrupted);
    EXPECT_FALSE(fs::exists(dir / "nouveau"));

    // The other way round: a refused archive stops the decryption at once
    // instead of reading the rest of the container for nothing.
    auto hostile = StreamBuilder().count(1).file("../evasion", "x").build();
    hostile.insert(hostile.end(), tail.begin(), tail.end());
    seal_stream(hostile, dir / "h.enc");
    int calls = 0;
    auto h = pipeline::decrypt_to_dir_with_progress(dir / "h.enc", dir / "sortie", kPassword,
                                                    [&](format::ProgressUpdate) { return ++calls, true; });
    ASSERT_FALSE(h.has_value());
    ASSERT_NE(h.error().archive_error(), nullptr) << h.error().message();
    EXPECT_EQ(h.error().archive_error()->kind(), AKind::UnsafePath);
    // Fewer than 3 progress reports: decryption stopped after the refusal instead of reading every
    // chunk.
    EXPECT_LT(calls, 3);
    EXPECT_FALSE(fs::exists(dir / "sortie"));
    expect_no_leftovers({dir.path()});
}

TEST_F(PipelineFailure, ExistingDestinationWhoseParentRefusesNewEntries) {
    // The extraction folder goes inside an existing destination, so a home
    // folder below an unwritable parent can be restored into.
    write_file(dir / "doc.txt", "dans le dossier");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "doc.txt"}, dir / "doc.enc", kPassword, CHEAP_KDF));
    fs::create_directories(dir / "parent" / "maison");
    // With the parent read-only, nothing new can be made beside maison, only inside it.
    if (!test_support::make_read_only(dir / "parent")) GTEST_SKIP() << "cannot make a folder read-only here";
    auto r = pipeline::decrypt_to_dir(dir / "doc.enc", dir / "parent" / "maison", kPassword);
    // Write access comes back before the assertions, for the scratch cleanup.
    test_support::undo_read_only(dir / "parent");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(test_support::tree_listing(dir / "parent"),
              (std::vector<std::string>{"maison/", "maison/doc.txt=dans le dossier"}));
}

TEST_F(PipelineFailure, RestoredModesFollowTheUmask) {
#ifdef _WIN32
    SKIP_ON_WINDOWS("POSIX modes and umask (the inherited ACL applies)");
#else
    // The container carries no permissions: what is restored gets the modes
    // of any new file or folder (0666 and 0777 minus the umask), the new
    // destination folder included; an existing destination keeps its own.
    fs::create_directories(dir / "haut" / "sous" / "vide");
    write_file(dir / "haut" / "a.txt", "a");
    write_file(dir / "haut" / "sous" / "b.txt", "b");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "haut"}, dir / "h.enc", kPassword, CHEAP_KDF));
    // The permission bits of fs::status as an unsigned, for comparison with octal literals.
    auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
    for (const mode_t mask : {022, 027, 077}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const fs::path fresh_dest = dir / ("nouveau" + std::to_string(mask));
        const fs::path existing = dir / ("existant" + std::to_string(mask));
        fs::create_directories(existing);
        // Set explicitly; the existing destination must keep 0750 whatever the umask.
        fs::permissions(existing, fs::perms(0750));
        // umask is process-wide, so it is set just around the two decryptions and put back before
        // any assertion can return early.
        const mode_t old = ::umask(mask);
        // fresh_dest does not exist, so decrypting into fresh_dest/plus makes two new folders, and
        // both are checked against the umask.
        auto fresh = pipeline::decrypt_to_dir(dir / "h.enc", fresh_dest / "plus", kPassword);
        auto into = pipeline::decrypt_to_dir(dir / "h.enc", existing, kPassword);
        ::umask(old);
        ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
        ASSERT_TRUE(into.has_value()) << into.error().message();
        // For umask 027: folders get 0777 & ~027 = 0750 and files get 0666 & ~027 = 0640.
        const unsigned folder_mode = 0777u & ~mask, file_mode = 0666u & ~mask;
        EXPECT_EQ(mode(fresh_dest), folder_mode) << "a new parent";
        EXPECT_EQ(mode(fresh_dest / "plus"), folder_mode);
        EXPECT_EQ(mode(existing), 0750u);
        for (const fs::path& root : {fresh_dest / "plus", existing}) {
            SCOPED_TRACE(root.string());
            for (const char* folder : {"haut", "haut/sous", "haut/sous/vide"})
                EXPECT_EQ(mode(root / folder), folder_mode) << folder;
            for (const char* file : {"haut/a.txt", "haut/sous/b.txt"}) EXPECT_EQ(mode(root / file), file_mode) << file;
        }
    }
#endif
}

}  // namespace
