// The walk packs exactly what lies below the chosen inputs: folders are
// listed from their own handles and entries opened relative to them, so a
// folder or file swapped for a link (or for another item) at the worst moment
// is never followed; input paths are taken as users type them; trees deeper
// than the handle limit and than PATH_MAX are packed whole.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "archive/archive_seams.h"
#include "archive_test_util.h"
#include "base/engine_threads.h"
#include "path_text.h"
#include "platform_skip.h"
#ifdef _WIN32
#include "fs/win32/win32_files.h"
#endif

namespace fs = std::filesystem;
using test_support::write_file;
using Kind = archive::ArchiveError::Kind;
using archive_test::build;

namespace {

bool holds(const std::vector<std::uint8_t>& bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

std::vector<std::string> paths_of(const std::vector<std::uint8_t>& stream) {
    auto recs = archive_test::parse_stream(stream);
    if (!recs) return {"<malformed>"};
    std::vector<std::string> out;
    for (const auto& r : *recs) out.push_back(r.path + (r.is_dir ? "/" : "=" + r.content));
    return out;
}

// Stored (incompressible) bytes stay readable in the stream, so a leak of
// the outside file's content would show.
const std::string SECRET = "CONTENU-EXTERIEUR-7f3a";

// When a test's hook changes the tree: the first time a folder is about to
// be opened (the walk) or the second (reading the files below it).
enum class When { Walk, Read };

class ArchiveWalk : public ::testing::Test {
protected:
    test_support::ScratchDir dir;
};

// docs/{a.txt, sub/b.txt} is the input; outside/ holds files of the same
// names that must never reach the archive.
TEST_F(ArchiveWalk, SwappedItemsAreNeverFollowed) {
    SKIP_UNDER_WINE("symbolic links");
    enum class Swap { FolderForLink, FolderForOtherFolder, FileForLink, FileForOtherFile, InputForLink };
    struct Case {
        const char* name;
        When when;
        Swap swap;
        const char* named;  // the archive path the error names
    };
    const std::vector<Case> cases = {
        {"walk: subfolder becomes a link", When::Walk, Swap::FolderForLink, "docs/sub"},
        {"walk: subfolder replaced by another folder", When::Walk, Swap::FolderForOtherFolder, "docs/sub"},
        {"walk: the input folder becomes a link", When::Walk, Swap::InputForLink, "docs"},
        {"read: subfolder becomes a link", When::Read, Swap::FolderForLink, "docs/sub"},
        {"read: subfolder replaced by another folder", When::Read, Swap::FolderForOtherFolder, "docs/sub"},
        {"read: file becomes a link", When::Read, Swap::FileForLink, "docs/sub/b.txt"},
        {"read: file replaced by another file", When::Read, Swap::FileForOtherFile, "docs/sub/b.txt"},
        {"read: the input folder becomes a link", When::Read, Swap::InputForLink, "docs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScratchDir d;
        const fs::path docs = d / "docs";
        fs::create_directories(docs / "sub");
        write_file(docs / "a.txt", "dedans a");
        write_file(docs / "sub" / "b.txt", "dedans b");
        fs::create_directories(d / "outside" / "sub");
        for (const char* f : {"a.txt", "b.txt", "sub/b.txt"}) write_file(d / "outside" / f, SECRET);

        // The hook fires for each folder at the walk, then again at the read.
        const fs::path target = c.swap == Swap::InputForLink ? docs : docs / "sub";
        int calls = 0;
        archive::BuildOptions opts;
        archive::seams::Scoped hook(archive::seams::before_folder_open, [&](const fs::path& folder) {
            if (folder != target || ++calls != (c.when == When::Walk ? 1 : 2)) return;
            switch (c.swap) {
                case Swap::FolderForLink:
                case Swap::InputForLink:
                    fs::rename(target, d / "moved");
                    fs::create_directory_symlink(d / "outside", target);
                    break;
                case Swap::FolderForOtherFolder:
                    fs::rename(target, d / "moved");
                    fs::rename(d / "outside", target);
                    break;
                case Swap::FileForLink:
                    fs::remove(target / "b.txt");
                    fs::create_symlink(d / "outside" / "b.txt", target / "b.txt");
                    break;
                case Swap::FileForOtherFile: fs::rename(d / "outside" / "b.txt", target / "b.txt"); break;
            }
        });
        auto b = build({docs}, opts);
        EXPECT_EQ(calls, c.when == When::Walk ? 1 : 2);
        ASSERT_FALSE(b.result.has_value()) << "packed: " << testing::PrintToString(paths_of(b.stream));
        EXPECT_EQ(b.result.error().kind(), Kind::Io);
        EXPECT_EQ(b.result.error().detail(), c.named);
        EXPECT_EQ(b.result.error().message(), "erreur système : « " + std::string(c.named) +
                                                  " » : élément remplacé ou déplacé pendant l'archivage");
        EXPECT_FALSE(holds(b.stream, SECRET));
        if (c.when == When::Walk) {
            EXPECT_TRUE(b.stream.empty());
        }
    }
}

// Creates `levels` nested folders named `name` below `root` through handles,
// each holding a file "z" (listed after the subfolder) that names its level.
#ifdef _WIN32
// A new file at a \\?\ path, which Win32 takes as it is.
void write_raw(const std::wstring& at, std::string_view text) {
    HANDLE f = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    const bool written = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    CloseHandle(f);
    ASSERT_TRUE(written && done == text.size());
}

// Past 260 characters only a \\?\ path reaches the deeper levels.
void make_chain(const fs::path& root, int levels, const std::string& name) {
    std::wstring at = L"\\\\?\\" + fs::absolute(root).wstring();
    const std::wstring wname(name.begin(), name.end());
    for (int i = 0; i < levels; ++i) {
        at += L"\\" + wname;
        ASSERT_TRUE(CreateDirectoryW(at.c_str(), nullptr)) << i;
        SCOPED_TRACE(i);
        write_raw(at + L"\\z", "niveau " + std::to_string(i));
    }
}
#else
void make_chain(const fs::path& root, int levels, const std::string& name) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
        const int f = ::openat(fd, "z", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(f, 0);
        const std::string text = "niveau " + std::to_string(i);
        ASSERT_EQ(::write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(f);
    }
    ::close(fd);
}
#endif

// 120 levels of 40-byte names: more folders than the walk keeps open, and
// paths longer than PATH_MAX. Every level's file comes after its subtree, so
// the walk and the read climb back through folders they had closed.
TEST_F(ArchiveWalk, DeepTreesArePackedWhole) {
    const std::string name(40, 'n');
    // Wine hands whole paths to Linux, which stops at 4096 bytes; 60 levels
    // still go far past Windows' 260 characters.
    const int LEVELS = platform_skip::under_wine() ? 60 : 120;
    make_chain(dir.path(), LEVELS, name);
    auto b = build({dir / name});
    ASSERT_TRUE(b.result.has_value()) << b.result.error().message();
    EXPECT_TRUE(b.result->warnings.empty());
    auto recs = archive_test::parse_stream(b.stream);
    ASSERT_TRUE(recs.has_value());
    ASSERT_EQ(recs->size(), 2u * LEVELS);
    // Depth-first: the folders down to the bottom, then the files on the way back up.
    std::string path = name;
    for (int i = 0; i < LEVELS; ++i) {
        EXPECT_EQ((*recs)[i].path, path) << i;
        EXPECT_TRUE((*recs)[i].is_dir);
        const auto& file = (*recs)[2 * LEVELS - 1 - i];
        EXPECT_EQ(file.path, path + "/z");
        EXPECT_EQ(file.content, "niveau " + std::to_string(i));
        path += "/" + name;
    }
    EXPECT_GT((*recs)[LEVELS].path.size(), platform_skip::under_wine() ? 2400u : 4096u);
}

// A folder moved away while the walk is below it: climbing back through ".."
// would reach its new parent, whose entries must not be taken for the old one's.
TEST_F(ArchiveWalk, FolderMovedAwayWhileBelowItEndsTheBuild) {
    const std::string name = "n";
    constexpr int LEVELS = 60;
    make_chain(dir.path(), LEVELS, name);
    fs::create_directories(dir / "ailleurs");
    // The new parent has a "z" too, and a folder named like the pending entries.
    write_file(dir / "ailleurs" / "z", SECRET);
    fs::path level = dir.path();
    for (int i = 0; i < 10; ++i) level /= name;  // level 10, far above the open window at the bottom
    fs::path bottom = dir.path();
    for (int i = 0; i < LEVELS; ++i) bottom /= name;
    for (When when : {When::Walk, When::Read}) {
        SCOPED_TRACE(when == When::Walk ? "walk" : "read");
        int calls = 0;
        bool moved = false;
        archive::BuildOptions opts;
        archive::seams::Scoped hook(archive::seams::before_folder_open, [&](const fs::path& folder) {
            if (folder != bottom || ++calls != (when == When::Walk ? 1 : 2)) return;
            fs::rename(level, dir / "ailleurs" / name);
            moved = true;
        });
        auto b = build({dir / name}, opts);
        ASSERT_TRUE(moved);
        ASSERT_FALSE(b.result.has_value()) << testing::PrintToString(paths_of(b.stream));
        EXPECT_EQ(b.result.error().kind(), Kind::Io);
        EXPECT_FALSE(holds(b.stream, SECRET));
        fs::rename(dir / "ailleurs" / name, level);
    }
}

TEST_F(ArchiveWalk, InputPathFormsNameTheFolder) {
    SKIP_UNDER_WINE("symbolic links");
    fs::create_directories(dir / "docs");
    write_file(dir / "docs" / "a.txt", "a");
    fs::create_directory_symlink(dir / "docs", dir / "lien");
    const std::vector<std::string> packed = {"docs/", "docs/a.txt=a"};
    struct Case {
        std::string input;  // below dir
        std::vector<std::string> records;
        std::string warning;  // of the only warning, if any
    };
    const std::vector<Case> cases = {
        {"docs", packed, ""},
        {"docs/", packed, ""},
        {"docs//", packed, ""},
        {"docs/.", packed, ""},
        {"docs/./", packed, ""},
        {"docs/./.", packed, ""},
        {"docs/a.txt/", {"a.txt=a"}, ""},
        {"lien/", {}, "lien symbolique ignoré (non suivi)"},
        {"lien/.", {}, "lien symbolique ignoré (non suivi)"},
        {"docs/..", {}, "nom de fichier non-UTF8, ignoré"},
        {"docs/../", {}, "nom de fichier non-UTF8, ignoré"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const fs::path input = dir.path().string() + "/" + c.input;
        auto b = build({input});
        ASSERT_TRUE(b.result.has_value()) << b.result.error().message();
        EXPECT_EQ(paths_of(b.stream), c.records);
        if (c.warning.empty()) {
            EXPECT_TRUE(b.result->warnings.empty());
        } else {
            ASSERT_EQ(b.result->warnings.size(), 1u);
            EXPECT_EQ(b.result->warnings[0].path, input);
            EXPECT_TRUE(b.result->warnings[0].message.starts_with(c.warning)) << b.result->warnings[0].message;
        }
    }
    // "." and "./" name the current folder.
    const fs::path before = fs::current_path();
    fs::current_path(dir / "docs");
    for (const char* input : {".", "./"}) {
        SCOPED_TRACE(input);
        auto b = build({input});
        ASSERT_TRUE(b.result.has_value()) << b.result.error().message();
        EXPECT_EQ(paths_of(b.stream), packed);
    }
    fs::current_path(before);
}

#ifdef _WIN32
// The long form every Win32 call is given: absolute, \\?\-prefixed, every
// name kept as typed; only "." and ".." are resolved.
TEST(LongPath, NamesStayAsTheyAre) {
    const std::wstring here = L"\\\\?\\" + fs::current_path().wstring();
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"nul", here + L"\\nul"},
        {L"a\\con.txt", here + L"\\a\\con.txt"},
        {L"foo.", here + L"\\foo."},
        {L"foo ", here + L"\\foo "},
        {L"./a/./b/../c", here + L"\\a\\c"},
        {L"C:\\x\\..\\..\\y.\\", L"\\\\?\\C:\\y."},
        {L"C:/", L"\\\\?\\C:\\"},
        {L"\\\\serveur\\partage\\x ", L"\\\\?\\UNC\\serveur\\partage\\x "},
        {L"//serveur/partage", L"\\\\?\\UNC\\serveur\\partage\\"},
        {L"\\\\?\\C:\\a.\\nul", L"\\\\?\\C:\\a.\\nul"},
        {L"\\\\?\\C:", L"\\\\?\\C:\\"},
        {L"\\\\.\\NUL", L"\\\\.\\NUL"},
    };
    for (const auto& [typed, long_form] : cases) {
        SCOPED_TRACE(fs::path(typed).string());
        EXPECT_EQ(io::long_path(typed), long_form);
    }
}

// Names that Win32 would open as a device or strip a dot or a space from, as
// Linux tools and \\?\ programs leave them on NTFS: packed as they are, below
// a folder input (typed plainly or in its \\?\ form) and as inputs of their own.
TEST_F(ArchiveWalk, NamesWin32WouldRewriteArePackedAsTheyAre) {
    const std::wstring at = L"\\\\?\\" + fs::absolute(dir / "noms").wstring();
    ASSERT_TRUE(CreateDirectoryW(at.c_str(), nullptr));
    for (const auto& [name, text] : std::vector<std::pair<std::wstring, std::string>>{{L"nul", "n"},
                                                                                      {L"con.txt", "c"},
                                                                                      {L"foo.", "point"},
                                                                                      {L"foo ", "espace"},
                                                                                      {L"CONOUT$", "console"},
                                                                                      {L"CONIN$", "entree"}})
        write_raw(at + L"\\" + name, text);
    const std::vector<std::string> packed = {"noms/",          "noms/CONIN$=entree", "noms/CONOUT$=console",
                                             "noms/con.txt=c", "noms/foo =espace",   "noms/foo.=point",
                                             "noms/nul=n"};
    for (const fs::path& input : {dir / "noms", fs::path(at), fs::path(at + L"\\")}) {
        SCOPED_TRACE(input.string());
        auto b = build({input});
        ASSERT_TRUE(b.result.has_value()) << b.result.error().message();
        EXPECT_EQ(paths_of(b.stream), packed);
        EXPECT_TRUE(b.result->warnings.empty());
    }
    const fs::path noms = dir / "noms";
    auto b = build({noms / "foo.", noms / "foo ", noms / "nul", noms / "CONOUT$", fs::path(at + L"\\con.txt")});
    ASSERT_TRUE(b.result.has_value()) << b.result.error().message();
    EXPECT_EQ(paths_of(b.stream),
              (std::vector<std::string>{"foo.=point", "foo =espace", "nul=n", "CONOUT$=console", "con.txt=c"}));
}

// Under Wine, Linux's /bin/sh makes what no Win32 call can: names with a
// colon, a backslash or a wildcard, as Linux tools leave them on a volume.
// Wine starts a Linux program without waiting for it, so each script ends by
// making a file that says it is done.
class LinuxShell {
public:
    LinuxShell() {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        // Through void (*)(): FARPROC takes no arguments, these do.
        using Any = void (*)();
        unix_name_ =
            reinterpret_cast<UnixName>(reinterpret_cast<Any>(GetProcAddress(kernel, "wine_get_unix_file_name")));
        dos_name_ = reinterpret_cast<DosName>(reinterpret_cast<Any>(GetProcAddress(kernel, "wine_get_dos_file_name")));
    }
    bool usable() const { return unix_name_ && dos_name_; }

    // The Linux spelling of `p`.
    std::string unix_path(const fs::path& p) const {
        char* text = unix_name_(fs::absolute(p).c_str());
        if (!text) throw std::runtime_error("no Linux path for " + p.string());
        std::string out(text);
        HeapFree(GetProcessHeap(), 0, text);
        return out;
    }
    // The same, single-quoted for sh.
    std::string quoted(const fs::path& p) const { return "'" + unix_path(p) + "'"; }

    // Runs `script` (in `work`); false when sh cannot be started or does not finish.
    bool run(const fs::path& work, const std::string& script) {
        const fs::path file = work / ("script" + std::to_string(runs_) + ".sh");
        const fs::path done = work / ("fini" + std::to_string(runs_++));
        write_file(file, script + "\n: > " + quoted(done) + "\n");
        WCHAR* sh = dos_name_("/bin/sh");
        if (!sh) return false;
        // Wine splits the command line for Linux as Windows programs do.
        const std::string line = "sh \"" + unix_path(file) + "\"";
        std::wstring command(line.begin(), line.end());
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        const bool started = CreateProcessW(sh, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        HeapFree(GetProcessHeap(), 0, sh);
        if (!started) return false;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        for (int i = 0; i < 3000 && !fs::exists(done); ++i) Sleep(10);
        return fs::exists(done);
    }

private:
    using UnixName = char*(CDECL*)(LPCWSTR);
    using DosName = WCHAR*(CDECL*)(LPCSTR);
    UnixName unix_name_ = nullptr;
    DosName dos_name_ = nullptr;
    int runs_ = 0;
};

// Names a Linux volume holds and Win32 cannot: each is left out with the
// warning an input of that name gets, and none is taken for a path. Before,
// "C:secret.txt" was the current folder's secret.txt on that drive and a name
// spelling a whole path was that path, both outside the input.
TEST_F(ArchiveWalk, NamesWin32CannotHoldAreLeftOutAndNeverTakenForPaths) {
    if (!platform_skip::under_wine()) GTEST_SKIP() << "Windows: only Wine's Linux side can make such names";
    LinuxShell shell;
    if (!shell.usable()) GTEST_SKIP() << "Wine: no Linux path mapping";
    const fs::path docs = fs::absolute(dir / "docs"), outside = fs::absolute(dir / "outside");
    fs::create_directories(docs / "sub");
    fs::create_directories(outside);
    write_file(docs / "a.txt", "dedans a");
    write_file(docs / "sub" / "b.txt", "dedans b");
    write_file(outside / "secret.txt", SECRET);
    const std::string drive = docs.root_name().string();  // "C:"
    const std::string rooted = (outside / "secret.txt").string();
    const std::vector<std::string> names = {rooted, drive + "secret.txt", "a*b", "dossier:flux", "sub\\a|b"};
    std::string script = "cd " + shell.quoted(docs) + " || exit 1\n";
    for (const std::string& name : {rooted, drive + "secret.txt", std::string("a*b")})
        script += "printf dehors > '" + name + "'\n";
    script += "mkdir 'dossier:flux' && printf dehors > 'dossier:flux/f.txt'\nprintf dehors > 'sub/a|b'\n";
    if (!shell.run(dir.path(), script)) GTEST_SKIP() << "Wine: /bin/sh could not be run";
    struct Cleanup {
        LinuxShell& shell;
        fs::path docs, work;
        ~Cleanup() { shell.run(work, "rm -rf " + shell.quoted(docs)); }
    } cleanup{shell, docs, dir.path()};

    // The drive-relative name would be read from the current folder.
    const fs::path was = fs::current_path();
    fs::current_path(outside);
    auto b = build({docs});
    fs::current_path(was);

    ASSERT_TRUE(b.result.has_value()) << b.result.error().message();
    EXPECT_EQ(paths_of(b.stream),
              (std::vector<std::string>{"docs/", "docs/a.txt=dedans a", "docs/sub/", "docs/sub/b.txt=dedans b"}));
    EXPECT_FALSE(holds(b.stream, SECRET));
    const std::string invalid =
        std::string(archive::WARN_INACCESSIBLE_PREFIX) + io::IoError::from_os_code(ERROR_INVALID_NAME).display();
    std::vector<std::pair<std::string, std::string>> warned, expected;
    for (const auto& w : b.result->warnings) warned.emplace_back(path_text::utf8_text(w.path), w.message);
    for (const std::string& name : names) {
        const std::size_t cut = name.starts_with("sub\\") ? 4 : 0;
        const fs::path folder = cut ? docs / "sub" : docs;
        expected.emplace_back(path_text::utf8_text(path_text::child_path(folder, name.substr(cut))), invalid);
    }
    EXPECT_EQ(warned, expected);

    // The same warning as such a name given as an input, and the rest packed.
    auto top = build({docs / "a*b", docs / "a.txt"});
    ASSERT_TRUE(top.result.has_value()) << top.result.error().message();
    EXPECT_EQ(paths_of(top.stream), (std::vector<std::string>{"a.txt=dedans a"}));
    ASSERT_EQ(top.result->warnings.size(), 1u);
    EXPECT_EQ(top.result->warnings[0].message, invalid);

    // Nothing that takes a name opens one of them.
    auto folder = fs_util::Folder::open(docs);
    ASSERT_TRUE(folder.has_value());
    for (const std::string& name : {rooted, drive + "secret.txt", std::string("dossier:flux")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(folder->entry_status(name).error().os_code, ERROR_INVALID_NAME);
        EXPECT_EQ(folder->open_file(name).error().os_code, ERROR_INVALID_NAME);
        EXPECT_EQ(folder->open_folder(name).error().os_code, ERROR_INVALID_NAME);
        EXPECT_EQ(folder->create_file(name).error().os_code, ERROR_INVALID_NAME);
    }
}
#endif

// Leftovers of a killed run carry the plaintext: never packed, wherever they are.
TEST_F(ArchiveWalk, TemporaryItemsAreLeftOutWithAWarning) {
    const fs::path docs = dir / "docs";
    fs::create_directories(docs / ".corvane-extract-tmp-Ab3dEf6hIj9kLm2n");
    write_file(docs / ".corvane-extract-tmp-Ab3dEf6hIj9kLm2n" / "extrait.txt", SECRET);
    write_file(docs / ".corvane-tmp-0123456789abcdef", SECRET);
    // Names that merely look alike are the user's own.
    write_file(docs / ".corvane-tmp-court", "court");
    write_file(docs / ".corvane-tmp-0123456789abcdef0", "long");
    write_file(docs / ".corvane-tmp-0123456789abcde-", "tiret");
    write_file(dir / ".corvane-tmp-ZYXWVUTSRQPONMLK", SECRET);

    auto b = build({docs, dir / ".corvane-tmp-ZYXWVUTSRQPONMLK"});
    ASSERT_TRUE(b.result.has_value()) << b.result.error().message();
    EXPECT_EQ(paths_of(b.stream),
              (std::vector<std::string>{"docs/", "docs/.corvane-tmp-0123456789abcde-=tiret",
                                        "docs/.corvane-tmp-0123456789abcdef0=long", "docs/.corvane-tmp-court=court"}));
    const std::string text = "élément temporaire de Corvane ignoré";
    EXPECT_EQ(b.result->warnings,
              (std::vector<archive::ArchiveWarning>{{docs / ".corvane-extract-tmp-Ab3dEf6hIj9kLm2n", text},
                                                    {docs / ".corvane-tmp-0123456789abcdef", text},
                                                    {dir / ".corvane-tmp-ZYXWVUTSRQPONMLK", text}}));
    EXPECT_FALSE(holds(b.stream, SECRET));
}

}  // namespace

// The subfolders of the folder being walked are listed ahead on other
// threads. The plan is the one of a walk that lists one folder at a time
// (as it does while a test watches the folders being opened, or when no
// thread can start): the same records, identities and sizes, the same
// warnings in the same order.
TEST_F(ArchiveWalk, FoldersListedAheadGiveThePlanOfAWalkInTurn) {
    const fs::path in = dir / "in";
    for (int a = 0; a < 12; ++a) {
        const fs::path level1 = in / std::string("a").append(std::to_string(10 + a));
        for (int b = 0; b < 9; ++b) {
            const fs::path level2 = level1 / std::string("b").append(std::to_string(b));
            fs::create_directories(level2 / "c");
            write_file(level2 / "f.txt", std::string(static_cast<std::size_t>(a * b), 'x'));
            write_file(level2 / "c" / "g.txt", "g");
        }
        write_file(level1 / ".corvane-tmp-AAAAAAAAAAAAAAAA", "un temporaire");
#ifndef _WIN32
        fs::create_symlink("b0", level1 / "lien");
#endif
    }
    fs::create_directories(in / "vide");

    write_file(dir / "seul.txt", "un fichier");
    auto describe = [&](const archive::ArchivePlan& plan) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < plan.records.size(); ++i) {
            const archive::RecordEntry r = plan.records[i];
            std::string line = plan.records.archive_path(i);
            line.append(r.is_dir ? "/" : " ").append(r.is_dir ? "" : std::to_string(r.size));
            out.push_back(
                line.append(" ").append(std::to_string(r.id.inode)).append(" ").append(std::to_string(r.parent)));
        }
        for (const auto& w : plan.warnings) out.push_back(w.path.string() + ": " + w.message);
        return out;
    };
    // One input folder; and its folders as inputs, with a file and a missing
    // item among them, whose listings are made ahead too.
    std::vector<fs::path> many;
    for (const auto& e : fs::directory_iterator(in)) many.push_back(e.path());
    std::sort(many.begin(), many.end());
    many.insert(many.begin() + 3, dir / "seul.txt");
    many.insert(many.begin() + 5, dir / "absent");
    for (const std::vector<fs::path>& inputs : {std::vector<fs::path>{in}, many}) {
        SCOPED_TRACE(inputs.size());
        auto ahead = archive::plan_archive(inputs);
        ASSERT_TRUE(ahead.has_value()) << ahead.error().message();
        if (inputs.size() == 1) {
            EXPECT_EQ(ahead->records.size(), 1u + 12u * (1 + 9 * 4) + 1u);
        }

        std::vector<std::string> in_turn;
        {
            archive::seams::Scoped watch(archive::seams::before_folder_open, [](const fs::path&) {});
            auto plan = archive::plan_archive(inputs);
            ASSERT_TRUE(plan.has_value()) << plan.error().message();
            in_turn = describe(*plan);
        }
        EXPECT_EQ(describe(*ahead), in_turn);
        threads::fail_after(0);
        auto no_threads = archive::plan_archive(inputs);
        threads::fail_after(-1);
        ASSERT_TRUE(no_threads.has_value()) << no_threads.error().message();
        EXPECT_EQ(describe(*no_threads), in_turn);
    }
}
