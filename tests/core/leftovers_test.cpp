// Temporary items of a killed run hold plaintext. The next operation that
// creates its temporaries in the same folder removes them, unless a live
// operation still holds them; walks never pack them. Only what carries the
// mark of one of our temporaries, and is this user's, is ever removed: a
// user's item that merely has a temporary's name stays, and no destination may
// lie in such an item.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive_test_util.h"
#include "child_process.h"
#include "fs/temporaries.h"
#include "file_info.h"
#include "temporary_names.h"
#include "folder.h"
#include "fs/io_faults.h"
#include "fs/leftovers.h"
#include "fs/temporaries.h"
#include "pipeline.h"
#include "pipeline/pipeline_seams.h"
#include "platform_skip.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::temp_leftovers;
using test_support::write_file;

namespace {

using test_support::CHEAP_KDF;
constexpr std::string_view kPassword = "restes d'une opération tuée";
const std::string MARKER = "MARQUEUR-RESTE-91c2";

// Makes one temporary file and one extraction folder in `folder` with the
// real classes, each holding MARKER.
void make_temporaries(const fs::path& folder, std::optional<fs_util::TempFile>& file,
                      std::optional<fs_util::TempDir>& dir) {
    auto f = fs_util::TempFile::create_marked(folder);
    auto d = fs_util::TempDir::create(folder, fs_util::TMP_DIR_PREFIX);
    if (!f || !d) std::_Exit(2);
    const std::vector<std::uint8_t> bytes(MARKER.begin(), MARKER.end());
    if (!f->file().write_all_at(fs_util::MARK_LEN, bytes)) std::_Exit(3);
    write_file(d->path() / "extrait.txt", MARKER);
    file.emplace(std::move(*f));
    dir.emplace(std::move(*d));
}

// A child's jobs: make the temporaries in args[0], then wait to be killed,
// or end at once; either way they are left behind as a crash would.
const child_process::Job HOLD("hold", [](const std::vector<fs::path>& args, const std::function<void()>& ready) {
    std::optional<fs_util::TempFile> file;
    std::optional<fs_util::TempDir> dir;
    make_temporaries(args.at(0), file, dir);
    ready();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
});
const child_process::Job LEAVE("leave", [](const std::vector<fs::path>& args, const std::function<void()>&) {
    std::optional<fs_util::TempFile> file;
    std::optional<fs_util::TempDir> dir;
    make_temporaries(args.at(0), file, dir);
    std::_Exit(0);  // no destructor runs
});

// A child's job: restore args[0] into args[1], waiting to be killed once the
// extraction folder is renamed into place, before its mark is removed.
const child_process::Job PLACED("placed", [](const std::vector<fs::path>& args, const std::function<void()>& ready) {
    pipeline::seams::placed = [&](const fs::path&) {
        ready();
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    (void)pipeline::decrypt_to_dir(args.at(0), args.at(1), kPassword);
    std::_Exit(1);
});

// A child that holds its temporaries in `folder` until it is killed.
class Holder {
public:
    explicit Holder(const fs::path& folder) : child_(HOLD, {folder}) { ready_ = child_.wait_ready(60'000); }
    bool ready() const { return ready_; }
    void kill() { child_.kill_and_wait(); }

private:
    child_process::Child child_;
    bool ready_ = false;
};

// What a dead run leaves in `folder`: its temporary file and extraction folder.
struct Left {
    fs::path file, dir;
};
Left leave_behind(const fs::path& folder) {
    const auto before = temp_leftovers(folder);
    child_process::Child child(LEAVE, {folder});
    EXPECT_EQ(child.wait(), 0);
    Left left;
    for (const auto& name : temp_leftovers(folder)) {
        if (std::find(before.begin(), before.end(), name) != before.end()) continue;
        (name.starts_with(fs_util::TMP_DIR_PREFIX) ? left.dir : left.file) = folder / name;
    }
    return left;
}

// The marker file inside a left extraction folder: its one entry but the content.
fs::path marker_in(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "extrait.txt") return e.path();
    return {};
}

std::string everything_in(const fs::path& container, const fs::path& out) {
    auto r = pipeline::decrypt_to_dir(container, out, kPassword);
    // Appended, not "<" + text: GCC 12 at -O3 warns falsely (-Wrestrict) on a short literal + a string.
    if (!r) return std::string("<").append(r.error().message()).append(">");
    std::string all;
    for (const auto& line : test_support::tree_listing(out)) all += line + "\n";
    return all;
}

class Leftovers : public ::testing::Test {
protected:
    test_support::ScratchDir dir;
};

TEST_F(Leftovers, LiveOnesStayLeftoversOfAKilledRunAreRemovedAndNeitherIsPacked) {
    const fs::path work = dir / "travail";
    fs::create_directories(work);
    write_file(work / "note.txt", "à chiffrer");
    Holder holder(work);
    ASSERT_TRUE(holder.ready());
    ASSERT_EQ(temp_leftovers(work).size(), 2u);

    // The whole folder is the input and the destination is inside it: its
    // temporaries are made (and the folder swept) before the walk.
    auto live = pipeline::encrypt_paths({work}, work / "a.enc", kPassword, CHEAP_KDF);
    ASSERT_TRUE(live.has_value()) << live.error().message();
    EXPECT_EQ(temp_leftovers(work).size(), 2u) << "a temporary of a running operation was removed";
    ASSERT_EQ(live->size(), 2u);
    for (const auto& w : *live) EXPECT_EQ(w.message, "élément temporaire de Corvane ignoré") << w.path;
    const std::string packed = everything_in(work / "a.enc", dir / "sortie1");
    EXPECT_EQ(packed.find(MARKER), std::string::npos) << packed;
    EXPECT_NE(packed.find("travail/note.txt=à chiffrer"), std::string::npos) << packed;

    holder.kill();
    ASSERT_EQ(temp_leftovers(work).size(), 2u);
    auto after = pipeline::encrypt_paths({work}, work / "b.enc", kPassword, CHEAP_KDF);
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_TRUE(temp_leftovers(work).empty()) << testing::PrintToString(temp_leftovers(work));
    EXPECT_TRUE(after->empty()) << "swept before the walk, so nothing to warn about";
    EXPECT_EQ(everything_in(work / "b.enc", dir / "sortie2").find(MARKER), std::string::npos);
}

// The folder a decryption extracts into is swept as well, and the mark of its
// own extraction folder never reaches the destination, new or existing.
TEST_F(Leftovers, DecryptionSweepsWhereItExtracts) {
    write_file(dir / "doc.txt", "document");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "doc.txt"}, dir / "doc.enc", kPassword, CHEAP_KDF).has_value());
    const fs::path parent = dir / "parent";
    fs::create_directories(parent);
    {
        Holder holder(parent);
        ASSERT_TRUE(holder.ready());
    }  // killed
    ASSERT_EQ(temp_leftovers(parent).size(), 2u);
    auto r = pipeline::decrypt_to_dir(dir / "doc.enc", parent / "doc_dechiffre", kPassword);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(temp_leftovers(parent).empty()) << testing::PrintToString(temp_leftovers(parent));
    EXPECT_EQ(test_support::tree_listing(parent / "doc_dechiffre"), std::vector<std::string>{"doc.txt=document"});

    fs::create_directories(dir / "existant");
    write_file(dir / "existant" / "autre.txt", "autre");
    ASSERT_TRUE(pipeline::decrypt_to_dir(dir / "doc.enc", dir / "existant", kPassword).has_value());
    EXPECT_EQ(test_support::tree_listing(dir / "existant"),
              (std::vector<std::string>{"autre.txt=autre", "doc.txt=document"}));
}

// One item with a temporary's name in a folder of its own, swept there.
struct SweepCase {
    const char* name;
    // Makes the item in `folder` (the victim lies outside) and returns it.
    std::function<fs::path(const fs::path& folder, const fs::path& victim)> make;
    bool removed;
    bool needs_root = false;   // gives the item to another user
    bool needs_links = false;  // which Wine cannot make
};

bool is_root() {
#ifdef _WIN32
    return false;
#else
    return ::geteuid() == 0;
#endif
}

TEST_F(Leftovers, OnlyWhatIsMarkedAndOursIsSwept) {
    const bool root = is_root();
    const bool links = !platform_skip::under_wine();
    const std::vector<SweepCase> cases = {
        {"marked file of a dead run", [](const fs::path& f, const fs::path&) { return leave_behind(f).file; }, true},
        {"marked folder of a dead run, deep, with a link out (where links can be made)",
         [links](const fs::path& f, const fs::path& victim) {
             const fs::path d = leave_behind(f).dir;
             fs::path deep = d;
             for (int i = 0; i < 40; ++i) deep /= "niveau";
             fs::create_directories(deep);
             write_file(deep / "fond.txt", "fond");
             if (links) {
                 fs::create_symlink(victim, d / "lien");
                 fs::create_directory_symlink(victim.parent_path(), deep / "lien_dossier");
             }
             return d;
         },
         true},
        {"a user's file with a temporary's name",
         [](const fs::path& f, const fs::path&) {
             write_file(f / ".corvane-tmp-Photos2024Summer", "données");
             return f / ".corvane-tmp-Photos2024Summer";
         },
         false},
        {"an empty file: killed before its mark",
         [](const fs::path& f, const fs::path&) {
             write_file(f / ".corvane-tmp-AbCdEfGhIjKlMnOp", "");
             return f / ".corvane-tmp-AbCdEfGhIjKlMnOp";
         },
         false},
        {"a mark cut short",
         [](const fs::path& f, const fs::path&) {
             const fs::path p = leave_behind(f).file;
             fs::resize_file(p, fs_util::MARK_LEN - 1);
             return p;
         },
         false},
        {"a file holding the mark of another name",
         [](const fs::path& f, const fs::path&) {
             const fs::path p = f / ".corvane-tmp-AAAAAAAAAAAAAAAA";
             fs::rename(leave_behind(f).file, p);
             return p;
         },
         false},
        {"a user's folder with a temporary's name",
         [](const fs::path& f, const fs::path&) {
             const fs::path d = f / ".corvane-extract-tmp-Photos2024Summer";
             fs::create_directories(d / "album");
             write_file(d / "album" / "p1.jpg", "photo");
             return d;
         },
         false},
        {"a folder holding the marker of another name",
         [](const fs::path& f, const fs::path&) {
             const fs::path d = f / ".corvane-extract-tmp-AAAAAAAAAAAAAAAA";
             fs::rename(leave_behind(f).dir, d);
             return d;
         },
         false},
        {"a folder whose marker is a link to a true one",
         [](const fs::path& f, const fs::path& victim) {
             const fs::path d = leave_behind(f).dir;
             const fs::path marker = marker_in(d);
             const fs::path copy = victim.parent_path() / "copie_marque";
             fs::copy_file(marker, copy);
             fs::remove(marker);
             fs::create_symlink(copy, marker);
             return d;
         },
         false, false, true},
        {"a link to a dead run's folder, with its name",
         [](const fs::path& f, const fs::path& victim) {
             const fs::path target = leave_behind(victim.parent_path()).dir;
             fs::create_directory_symlink(target, f / target.filename());
             return f / target.filename();
         },
         false, false, true},
        {"a link to a dead run's file, with its name",
         [](const fs::path& f, const fs::path& victim) {
             const fs::path target = leave_behind(victim.parent_path()).file;
             fs::create_symlink(target, f / target.filename());
             return f / target.filename();
         },
         false, false, true},
#ifndef _WIN32
        {"a marked file of another user",
         [](const fs::path& f, const fs::path&) {
             const fs::path p = leave_behind(f).file;
             EXPECT_EQ(::chown(p.c_str(), 12345, 12345), 0);
             return p;
         },
         false, true},
        {"a marked folder of another user",
         [](const fs::path& f, const fs::path&) {
             const fs::path d = leave_behind(f).dir;
             EXPECT_EQ(::chown(d.c_str(), 12345, 12345), 0);
             return d;
         },
         false, true},
        {"another user's marker in a folder of ours",
         [](const fs::path& f, const fs::path&) {
             const fs::path d = leave_behind(f).dir;
             EXPECT_EQ(::chown(marker_in(d).c_str(), 12345, 12345), 0);
             return d;
         },
         false, true},
#endif
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) {
            std::printf("skipped without root (chown to another user): %s\n", c.name);
            continue;
        }
        if (c.needs_links && !links) {
            std::printf("skipped under Wine (no links): %s\n", c.name);
            continue;
        }
        const fs::path folder = dir / ("cas" + std::to_string(i));
        const fs::path outside = dir / ("dehors" + std::to_string(i++));
        fs::create_directories(folder);
        fs::create_directories(outside);
        write_file(outside / "victime.txt", "à garder");
        const fs::path item = c.make(folder, outside / "victime.txt");
        ASSERT_FALSE(item.empty());
        std::error_code ec;
        ASSERT_TRUE(fs::exists(fs::symlink_status(item, ec)));
        const auto before = test_support::tree_listing(outside);

        fs_util::sweep_leftovers(folder);
        EXPECT_EQ(!fs::exists(fs::symlink_status(item, ec)), c.removed);
        EXPECT_EQ(test_support::tree_listing(outside), before) << "something outside the folder was touched";
        if (!c.removed && fs::is_directory(fs::symlink_status(item, ec))) {
            EXPECT_FALSE(test_support::tree_listing(item).empty()) << "its content went";
        }
    }
}

// Seen: a user's folder with a temporary's name lost its photos to an
// ordinary encryption beside it, and data restored into such a folder went
// with a later decryption in its parent. Walks still leave it out.
TEST_F(Leftovers, AUsersFolderNamedLikeATemporarySurvivesBothOperations) {
    const fs::path work = dir / "travail";
    const fs::path photos = work / ".corvane-extract-tmp-Photos2024Summer";
    fs::create_directories(photos / "album");
    write_file(photos / "album" / "p1.jpg", "photo");
    write_file(photos / "restaure.txt", "restauré");
    write_file(work / "note.txt", "note");
    const auto kept = test_support::tree_listing(photos);

    auto enc = pipeline::encrypt_paths({work / "note.txt"}, work / "note.enc", kPassword, CHEAP_KDF);
    ASSERT_TRUE(enc.has_value()) << enc.error().message();
    EXPECT_EQ(test_support::tree_listing(photos), kept);

    auto walked = pipeline::encrypt_paths({work}, dir / "travail.enc", kPassword, CHEAP_KDF);
    ASSERT_TRUE(walked.has_value()) << walked.error().message();
    ASSERT_EQ(walked->size(), 1u);
    EXPECT_EQ(walked->front().path, photos);
    EXPECT_EQ(test_support::tree_listing(photos), kept);

    auto dec = pipeline::decrypt_to_dir(work / "note.enc", work / "note_dechiffree", kPassword);
    ASSERT_TRUE(dec.has_value()) << dec.error().message();
    EXPECT_EQ(read_file(work / "note_dechiffree" / "note.txt"), "note");
    EXPECT_EQ(test_support::tree_listing(photos), kept);
}

TEST_F(Leftovers, NoDestinationAtOrInsideAnItemNamedLikeATemporary) {
    write_file(dir / "doc.txt", "document");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "doc.txt"}, dir / "doc.enc", kPassword, CHEAP_KDF).has_value());
    const fs::path tmp_file_like = dir / ".corvane-tmp-XXXXXXXXXXXXXXXX";
    const fs::path extract_like = dir / ".corvane-extract-tmp-Photos2024Summer";
    fs::create_directories(tmp_file_like);
    fs::create_directories(extract_like);
    struct Refused {
        bool encrypt;
        fs::path destination;
        fs::path named;  // the item the refusal names
    };
    std::vector<Refused> refused = {
        {true, tmp_file_like / "out.enc", tmp_file_like},
        {true, dir / ".corvane-tmp-YYYYYYYYYYYYYYYY", dir / ".corvane-tmp-YYYYYYYYYYYYYYYY"},
        {true, extract_like / "neuf" / "out.enc", extract_like},
        {false, extract_like / "sous", extract_like},
        {false, extract_like, extract_like},
        {false, dir / ".corvane-extract-tmp-ZZZZZZZZZZZZZZZZ" / "a" / "b",
         dir / ".corvane-extract-tmp-ZZZZZZZZZZZZZZZZ"},
    };
    // Wine cannot make links.
    if (!platform_skip::under_wine()) {
        fs::create_directory_symlink(extract_like, dir / "lien");
        refused.push_back({false, dir / "lien" / "sous", fs::canonical(extract_like)});
    }
    for (const auto& r : refused) {
        SCOPED_TRACE(r.destination.string());
        auto result = r.encrypt ? pipeline::encrypt_paths({dir / "doc.txt"}, r.destination, kPassword, CHEAP_KDF)
                                : pipeline::decrypt_to_dir(dir / "doc.enc", r.destination, kPassword);
        ASSERT_FALSE(result.has_value());
        const archive::ArchiveError* e = result.error().archive_error();
        ASSERT_NE(e, nullptr) << result.error().message();
        EXPECT_EQ(e->kind(), archive::ArchiveError::Kind::DestinationInTemporary);
        EXPECT_EQ(e->detail(), r.named.string());
        EXPECT_EQ(result.error().message(),
                  "la destination est ou se trouve dans un élément nommé comme les éléments temporaires de Corvane : " +
                      r.named.string());
    }
    EXPECT_TRUE(fs::is_empty(tmp_file_like));
    EXPECT_TRUE(fs::is_empty(extract_like));
    EXPECT_FALSE(fs::exists(dir / ".corvane-extract-tmp-ZZZZZZZZZZZZZZZZ"));
    EXPECT_FALSE(fs::exists(dir / ".corvane-tmp-YYYYYYYYYYYYYYYY"));

    // Not a temporary's form (17 characters): an ordinary destination.
    auto similar = pipeline::decrypt_to_dir(dir / "doc.enc", dir / ".corvane-extract-tmp-Photos2024Summer2", kPassword);
    ASSERT_TRUE(similar.has_value()) << similar.error().message();
}

// A sweep comes while a temporary is being created: the creator must never
// keep working on a removed item, and nothing is left over.
TEST_F(Leftovers, ASweepRacingACreationNeverTakesALiveItem) {
    const fs::path folder = dir / "course";
    fs::create_directories(folder);
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0};
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop) fs_util::sweep_leftovers(folder);
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                if (t == 0) {
                    auto d = fs_util::TempDir::create(folder, fs_util::TMP_DIR_PREFIX);
                    if (!d) continue;
                    std::error_code ec;
                    if (!fs::is_directory(d->path(), ec) || fs::is_empty(d->path(), ec)) ++lost;
                } else {
                    auto f = fs_util::TempFile::create_marked(folder);
                    if (!f) continue;
                    if (!f->file().is_same_file_as(f->path())) ++lost;
                }
                ++made;
            }
        });
    }
    for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
    stop = true;
    for (std::size_t i = 0; i < 3; ++i) threads[i].join();
    EXPECT_EQ(made.load(), 1200);
    EXPECT_EQ(lost.load(), 0);
    EXPECT_TRUE(temp_leftovers(folder).empty());
}

// What a restore cut between placing its folder and removing that folder's
// mark leaves: the mark inside the placed folder and the record beside it.
enum class Cut { Killed, UnmarkFails };

struct CutRestore {
    fs::path dest;
    fs::path marker;  // inside dest
    fs::path record;  // beside dest
};

// The marker files directly in `folder`.
std::vector<fs::path> markers_in(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with(".corvane-mark-")) out.push_back(e.path());
    return out;
}

CutRestore cut_restore(Cut cut, const fs::path& container, const fs::path& dest) {
    if (cut == Cut::Killed) {
        child_process::Child child(PLACED, {container, dest});
        EXPECT_TRUE(child.wait_ready(60'000)) << "the child never placed its folder";
        child.kill_and_wait();
    } else {
        archive_test::Fault fault(io::FaultyCall::Unmark, EIO);
        auto r = pipeline::decrypt_to_dir(container, dest, kPassword);
        EXPECT_FALSE(r.has_value()) << "a placed folder still marked is no success";
        if (!r) {
            const archive::ArchiveError* e = r.error().archive_error();
            EXPECT_TRUE(e && e->kind() == archive::ArchiveError::Kind::Io) << r.error().message();
            EXPECT_TRUE(r.error().io_source() && r.error().io_source()->os_code == EIO) << r.error().message();
        }
    }
    CutRestore left{dest, {}, {}};
    const auto markers = markers_in(dest);
    EXPECT_EQ(markers.size(), 1u) << "not cut where it should be";
    if (!markers.empty()) left.marker = markers.front();
    const auto records = temp_leftovers(dest.parent_path());
    EXPECT_EQ(records.size(), 1u) << testing::PrintToString(records);
    if (!records.empty()) left.record = dest.parent_path() / records.front();
    return left;
}

#ifndef _WIN32
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }
#endif

class PlacementCut : public Leftovers {
protected:
    void SetUp() override {
        // ASCII names: a narrow literal is not UTF-8 to a path on Windows.
        fs::create_directories(dir / "entree");
        write_file(dir / "entree" / "a.txt", MARKER);
        write_file(dir / "b.txt", "b");
        ASSERT_TRUE(pipeline::encrypt_paths({dir / "entree"}, dir / "e.enc", kPassword, CHEAP_KDF).has_value());
        ASSERT_TRUE(pipeline::encrypt_paths({dir / "b.txt"}, dir / "b.enc", kPassword, CHEAP_KDF).has_value());
    }
    const std::vector<std::string> whole = {"entree/", "entree/a.txt=" + MARKER};
};

// Cut after the rename (killed there, or the mark's removal failing): the
// folder already has the mode of any new folder, and one operation beside
// it or into it removes the mark and the record.
TEST_F(PlacementCut, TheNextOperationBesideOrIntoThePlacedFolderRemovesItsMark) {
    struct Next {
        const char* name;
        std::function<bool(const fs::path& work, const fs::path& dest)> run;
        std::vector<std::string> adds;  // to the placed folder
    };
    const std::vector<Next> nexts = {
        {"a restore beside",
         [&](const fs::path& w, const fs::path&) {
             return pipeline::decrypt_to_dir(dir / "b.enc", w / "autre", kPassword).has_value();
         },
         {}},
        {"an encryption beside",
         [&](const fs::path& w, const fs::path&) {
             return pipeline::encrypt_paths({dir / "b.txt"}, w / "b.enc", kPassword, CHEAP_KDF).has_value();
         },
         {}},
        {"a restore into it",
         [&](const fs::path&, const fs::path& d) {
             return pipeline::decrypt_to_dir(dir / "b.enc", d, kPassword).has_value();
         },
         {"b.txt=b"}},
        {"an encryption into it",
         [&](const fs::path&, const fs::path& d) {
             return pipeline::encrypt_paths({dir / "b.txt"}, d / "b.enc", kPassword, CHEAP_KDF).has_value();
         },
         {}},
    };
    int i = 0;
    for (const Cut cut : {Cut::Killed, Cut::UnmarkFails}) {
        for (const auto& next : nexts) {
            SCOPED_TRACE(std::string(cut == Cut::Killed ? "killed, then " : "unmark failed, then ") + next.name);
            const fs::path work = dir / ("travail" + std::to_string(i++));
            fs::create_directories(work);
            const CutRestore left = cut_restore(cut, dir / "e.enc", work / "sortie");
#ifndef _WIN32
            EXPECT_EQ(mode_of(left.dest), 0777u & ~fs_util::current_umask()) << "left private";
#endif
            ASSERT_TRUE(next.run(work, left.dest));
            std::vector<std::string> listed;
            for (const auto& line : test_support::tree_listing(left.dest))
                if (!line.starts_with("b.enc=")) listed.push_back(line);
            std::vector<std::string> expected = whole;
            expected.insert(expected.end(), next.adds.begin(), next.adds.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(listed, expected);
            EXPECT_TRUE(temp_leftovers(work).empty()) << testing::PrintToString(temp_leftovers(work));
        }
    }
}

// The record names a folder by its name: whatever is there now is settled
// only if it is still that folder, ours, no link, holding that very mark.
// Anything else is left as it is (the record, ours, then goes); a record of
// another user, or a copy of one under another name, is no record at all.
TEST_F(PlacementCut, ARecordWhoseFolderIsNoLongerThePlacedOneTouchesNothing) {
    struct Case {
        const char* name;
        // Changes what the record names; returns the file that must stay as it is.
        std::function<fs::path(const CutRestore& left)> change;
        bool record_goes;
        bool needs_root = false;
        bool needs_links = false;
    };
    const std::vector<Case> cases = {
        {"the folder moved away, a link to it in its place",
         [](const CutRestore& l) {
             const fs::path away = l.dest.parent_path() / "ailleurs";
             fs::rename(l.dest, away);
             fs::create_directory_symlink(away, l.dest);
             return away / l.marker.filename();
         },
         true, false, true},
        {"the folder moved away, a user's folder in its place with a file of the mark's name",
         [](const CutRestore& l) {
             fs::rename(l.dest, l.dest.parent_path() / "ailleurs");
             fs::create_directories(l.dest);
             write_file(l.marker, "à l'utilisateur");
             return l.marker;
         },
         true},
        {"a copy of the record under another temporary's name",
         [](const CutRestore& l) {
             fs::rename(l.record, l.record.parent_path() / ".corvane-tmp-AAAAAAAAAAAAAAAA");
             return l.marker;
         },
         false},
#ifndef _WIN32
        {"the folder given to another user",
         [](const CutRestore& l) {
             EXPECT_EQ(::chown(l.dest.c_str(), 12345, 12345), 0);
             return l.marker;
         },
         true, true},
        {"the record given to another user",
         [](const CutRestore& l) {
             EXPECT_EQ(::chown(l.record.c_str(), 12345, 12345), 0);
             return l.marker;
         },
         false, true},
#endif
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !is_root()) {
            std::printf("skipped without root (chown to another user): %s\n", c.name);
            continue;
        }
        if (c.needs_links && platform_skip::under_wine()) {
            std::printf("skipped under Wine (no links): %s\n", c.name);
            continue;
        }
        const fs::path work = dir / ("cas" + std::to_string(i++));
        fs::create_directories(work);
        const CutRestore left = cut_restore(Cut::UnmarkFails, dir / "e.enc", work / "sortie");
        const fs::path kept = c.change(left);
        const std::string content = read_file(kept);
        const auto before = temp_leftovers(work);

        // Beside it and into it (through the link, if it is one).
        ASSERT_TRUE(pipeline::decrypt_to_dir(dir / "b.enc", work / "autre", kPassword).has_value());
        ASSERT_TRUE(pipeline::encrypt_paths({dir / "b.txt"}, left.dest / "b.enc", kPassword, CHEAP_KDF).has_value());
        EXPECT_EQ(read_file(kept), content) << kept;
        EXPECT_EQ(temp_leftovers(work).empty(), c.record_goes) << testing::PrintToString(temp_leftovers(work));
        if (!c.record_goes) {
            EXPECT_EQ(temp_leftovers(work), before);
        }
    }
}

}  // namespace

#ifndef _WIN32

// The child's side of the test below: one sweep of the folder named in the
// environment; a normal run skips it.
TEST(LeftoverSweep, ChildSweeps) {
    const char* folder = std::getenv("CORVANE_SWEEP_FOLDER");
    if (!folder) GTEST_SKIP() << "run in children only";
    fs_util::sweep_leftovers(folder);
}

// The same for a restore of the container $CORVANE_RESTORE_FROM into
// $CORVANE_RESTORE_TO.
TEST(LeftoverSweep, ChildRestores) {
    const char* from = std::getenv("CORVANE_RESTORE_FROM");
    const char* to = std::getenv("CORVANE_RESTORE_TO");
    if (!from || !to) GTEST_SKIP() << "run in children only";
    std::fflush(nullptr);
    std::_Exit(pipeline::decrypt_to_dir(from, to, kPassword) ? 0 : 1);
}

// Runs the child test `name` with `env` under strace, the `k`-th call of
// `call` killing it (or failing with `error`); its exit status when it
// ended on its own, else nothing.
std::optional<int> run_traced(const std::string& env, const std::string& call, int k, const std::string& name,
                              const std::string& error = {}) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string fault = error.empty() ? "signal=SIGKILL" : "error=" + error;
    const std::string cmd = test_support::traced_child_env() + " " + env +
                            " strace -qq -f -o /dev/null -e trace=" + call + " -e inject=" + call + ":" + fault +
                            ":when=" + std::to_string(k) + " '" + self.string() + "' --gtest_filter=LeftoverSweep." +
                            name + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    // strace ends with the status of its child, 128 + the signal that killed it.
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) > 128) return std::nullopt;
    return WEXITSTATUS(status);
}

// True when it ended on its own, and well.
bool run_killed_at(const std::string& env, const std::string& call, int k, const std::string& name) {
    return run_traced(env, call, k, name) == 0;
}

// A sweep killed at each of its removals in turn (strace kills it at the
// k-th unlinkat) leaves a leftover that still carries its mark, or none, and
// the next operation there leaves nothing.
TEST_F(Leftovers, ASweepKilledAtAnyRemovalLeavesWhatTheNextOneRemoves) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace unavailable";
    write_file(dir / "doc.txt", "document");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "doc.txt"}, dir / "doc.enc", kPassword, CHEAP_KDF).has_value());
    const fs::path work = dir / "balayage";
    bool ended_on_its_own = false;
    for (int k = 1; k <= 40 && !ended_on_its_own; ++k) {
        SCOPED_TRACE("killed at removal " + std::to_string(k));
        fs::remove_all(work);
        fs::create_directories(work);
        const Left left = leave_behind(work);
        ASSERT_FALSE(left.dir.empty());
        const fs::path mark = marker_in(left.dir);
        // Enough entries that the mark is not the last one listed.
        for (int i = 0; i < 6; ++i) write_file(left.dir / std::string("f").append(std::to_string(i)), MARKER);
        fs::create_directories(left.dir / "sous" / "dossier");
        write_file(left.dir / "sous" / "dossier" / "g", MARKER);
        ended_on_its_own = run_killed_at("CORVANE_SWEEP_FOLDER='" + work.string() + "'", "unlinkat", k, "ChildSweeps");
        if (fs::exists(left.dir)) {
            bool holds_more = false;
            for (const auto& e : fs::directory_iterator(left.dir)) holds_more |= e.path() != mark;
            EXPECT_TRUE(!holds_more || fs::exists(mark)) << "content left without its mark";
        }
        auto r = pipeline::decrypt_to_dir(dir / "doc.enc", work / "sortie", kPassword);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_TRUE(temp_leftovers(work).empty()) << testing::PrintToString(temp_leftovers(work));
    }
    EXPECT_TRUE(ended_on_its_own) << "the sweep was killed every time";
}

// A restore killed at its placing rename, or at any removal (the last one
// takes the mark out of the placed folder), or whose removal fails there,
// leaves either the whole result or a marked leftover; the next operation
// beside it leaves neither a temporary nor a mark, and the result has the
// mode of any new folder. A result still marked is never a success.
TEST_F(Leftovers, ARestoreKilledWhilePlacingLeavesTheResultOrAMarkedLeftover) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace unavailable";
    fs::create_directories(dir / "entrée" / "sous");
    write_file(dir / "entrée" / "a.txt", MARKER);
    write_file(dir / "entrée" / "sous" / "b.txt", "b");
    ASSERT_TRUE(pipeline::encrypt_paths({dir / "entrée"}, dir / "e.enc", kPassword, CHEAP_KDF).has_value());
    const std::vector<std::string> whole = {"entrée/", "entrée/a.txt=" + MARKER, "entrée/sous/", "entrée/sous/b.txt=b"};
    const fs::path work = dir / "restauration";
    struct Kill {
        std::string call;
        int k;
        std::string error;  // empty: killed
    };
    std::vector<Kill> kills = {{"renameat2", 1, ""}};
    for (const std::string error : {"", "EIO"})
        for (int k = 1; k <= 12; ++k) kills.push_back({"unlinkat", k, error});
    std::string done_with = "-";  // the fault that no longer reaches a call
    for (const auto& [call, k, error] : kills) {
        if (error == done_with) continue;
        SCOPED_TRACE(call + " " + std::to_string(k) + " " + (error.empty() ? "kill" : error));
        fs::remove_all(work);
        fs::create_directories(work);
        const fs::path dest = work / "sortie";
        const std::optional<int> status = run_traced(
            "CORVANE_RESTORE_FROM='" + (dir / "e.enc").string() + "' CORVANE_RESTORE_TO='" + dest.string() + "'", call,
            k, "ChildRestores", error);
        // Ended with no fault on its way (every call is past) or with one it could bear.
        const bool ended = status == 0;
        for (const auto& name : temp_leftovers(work)) {
            if (!name.starts_with(fs_util::TMP_DIR_PREFIX)) continue;
            bool marked = false;
            for (const auto& e : fs::directory_iterator(work / name))
                marked |= e.path().filename().string().starts_with(".corvane-mark-");
            EXPECT_TRUE(marked || fs::is_empty(work / name)) << "plaintext left without its mark";
        }
        if (fs::exists(dest)) {
            // At most the marker file of the placed folder, until the next operation.
            std::vector<std::string> listed;
            bool marked = false;
            for (const auto& line : test_support::tree_listing(dest)) {
                if (line.starts_with(".corvane-mark-"))
                    marked = true;
                else
                    listed.push_back(line);
            }
            EXPECT_EQ(listed, whole);
            EXPECT_FALSE(marked && ended) << "a success that left its mark";
            EXPECT_EQ(static_cast<unsigned>(fs::status(dest).permissions()) & 0777u, 0777u & ~fs_util::current_umask());
        }
        auto next = pipeline::decrypt_to_dir(dir / "e.enc", work / "suivante", kPassword);
        ASSERT_TRUE(next.has_value()) << next.error().message();
        EXPECT_TRUE(temp_leftovers(work).empty()) << testing::PrintToString(temp_leftovers(work));
        if (fs::exists(dest)) {
            EXPECT_EQ(test_support::tree_listing(dest), whole) << "the mark stayed";
        }
        if (ended) done_with = error;  // the calls are all past
    }
}

#endif
