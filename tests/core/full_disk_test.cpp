// Full disk: encryptions and decryptions whose output does not fit on a small
// tmpfs (mounted in a private mount namespace) end with a disk-full I/O
// error, leave the old destination as it was, and give back every byte they
// took: no temporary file or folder survives.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/statvfs.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "io_error.h"
#include "pipeline.h"
#include "tmpfs_sandbox.h"

namespace {

namespace fs = std::filesystem;

using test_support::CHEAP_KDF;
constexpr std::size_t DISK_KIB = 4096;
const std::string PASSWORD = "disque plein, mot de passe long";
constexpr std::size_t KIB = 1024;

// The tmpfs sandbox exists on Linux only; elsewhere every test here skips.
std::uint64_t free_bytes(const fs::path& p) {
#ifdef _WIN32
    (void)p;
    return 0;
#else
    struct statvfs s {};
    if (::statvfs(p.c_str(), &s) != 0) return 0;
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
#endif
}

// Every name below `root` that one of our temporary prefixes starts.
std::string temp_items(const fs::path& root) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with(".corvane-")) out += (out.empty() ? "" : ",") + it->path().string();
    }
    return out;
}

std::string io_kind_of(const pipeline::PipelineError& e) {
    const io::IoError* io = e.io_source();
    return io ? std::string(io::kind_name(io->kind)) : "none";
}

struct Case {
    const char* name;
    bool encrypt;
    std::size_t input_kib;   // incompressible input
    bool container_on_disk;  // decryption: the container itself sits on the full disk
    const char* outer;       // the stage that meets the full disk
};

class FullDisk : public ::testing::TestWithParam<Case> {};

TEST_P(FullDisk, EndsInStorageFullAndLeavesTheOldDestinationAndNoTemporaryItem) {
    const Case c = GetParam();
    test_support::ScratchDir scratch;
    const fs::path disk = scratch / "disk";
    fs::create_directories(disk);
    const fs::path input = scratch / "inputs" / "donnees.bin";
    fs::create_directories(input.parent_path());
    test_support::write_file(input, test_support::pseudo_random_bytes(c.input_kib * KIB, 7));

    // Decryption cases start from a container made outside the small disk.
    const fs::path container = scratch / "inputs" / "archive.enc";
    if (!c.encrypt) {
        ASSERT_TRUE(pipeline::encrypt_paths({input}, container, PASSWORD, CHEAP_KDF).has_value());
    }

    auto outcome = tmpfs_sandbox::run(disk, DISK_KIB, [&](const fs::path& mnt) {
        tmpfs_sandbox::Report rep;
        std::expected<std::vector<archive::ArchiveWarning>, pipeline::PipelineError> r;
        std::string before, after;
        std::uint64_t free_before = 0;
        if (c.encrypt) {
            const fs::path dest = mnt / "archive.enc";
            test_support::write_file(dest, std::string("ancien conteneur"));
            free_before = free_bytes(mnt);
            r = pipeline::encrypt_paths({input}, dest, PASSWORD, CHEAP_KDF);
            after = test_support::read_file(dest);
            before = "ancien conteneur";
        } else {
            const fs::path dest = mnt / "restitue";
            fs::create_directories(dest);
            test_support::write_file(dest / "ancien.txt", std::string("ancien fichier"));
            fs::path source = container;
            if (c.container_on_disk) {
                source = mnt / "archive.enc";
                fs::copy_file(container, source);
            }
            before = "ancien.txt=ancien fichier";
            free_before = free_bytes(mnt);
            r = pipeline::decrypt_to_dir(source, dest, PASSWORD);
            auto listing = test_support::tree_listing(dest);
            for (const auto& l : listing) after += (after.empty() ? "" : ";") + l;
        }
        rep.set("ok", r ? "1" : "0");
        if (!r) {
            rep.set("outer", r.error().kind() == pipeline::PipelineError::Kind::Archive ? "Archive" : "Format");
            rep.set("io_kind", io_kind_of(r.error()));
            rep.set("message", r.error().message());
        }
        rep.set("destination_before", before).set("destination_after", after);
        rep.set("temp_items", temp_items(mnt) + temp_items(scratch.path() / "inputs"));
        rep.set("freed_everything", free_bytes(mnt) == free_before ? "1" : "0");
        return rep.str();
    });
    if (outcome.skipped) GTEST_SKIP() << "no private tmpfs available: " << outcome.skip_reason;
    ASSERT_TRUE(outcome.child_ok) << outcome.child_status;
    auto& rep = outcome.report;

    ASSERT_EQ(rep["ok"], "0") << "the operation cannot have fit on " << DISK_KIB << " KiB";
    EXPECT_EQ(rep["io_kind"], "StorageFull") << rep["message"];
    EXPECT_EQ(rep["outer"], c.outer) << rep["message"];
    EXPECT_EQ(rep["destination_after"], rep["destination_before"]);
    EXPECT_EQ(rep["temp_items"], "");
    EXPECT_EQ(rep["freed_everything"], "1");
}

INSTANTIATE_TEST_SUITE_P(Stages, FullDisk,
                         ::testing::Values(
                             // The sealed temporary archive alone is larger than the disk.
                             Case{"EncryptArchiveBuild", true, 6 * KIB, false, "Archive"},
                             // The archive fits, the container written beside it does not.
                             Case{"EncryptContainer", true, 2 * KIB + 512, false, "Format"},
                             // The extracted files do not fit beside the destination.
                             Case{"DecryptExtraction", false, 6 * KIB, false, "Archive"},
                             // The container shares the disk with the output, which no longer fits beside it.
                             Case{"DecryptBesideTheContainer", false, 2 * KIB + 512, true, "Archive"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The decrypted archive no longer goes beside the container, and the
// extraction folder goes inside an existing destination: a container on a
// full disk restores elsewhere, and a mount point (the root of a USB stick)
// can be the destination.
TEST(RestoreVolumes, FullContainerDiskAndMountPointDestination) {
    test_support::ScratchDir scratch;
    const fs::path disk = scratch / "disk";
    fs::create_directories(disk);
    const fs::path input = scratch / "inputs" / "donnees.bin";
    fs::create_directories(input.parent_path());
    const auto data = test_support::pseudo_random_bytes(2 * KIB * KIB + 512 * KIB, 9);
    test_support::write_file(input, data);
    const fs::path container = scratch / "inputs" / "archive.enc";
    ASSERT_TRUE(pipeline::encrypt_paths({input}, container, PASSWORD, CHEAP_KDF).has_value());

    auto outcome = tmpfs_sandbox::run(disk, DISK_KIB, [&](const fs::path& mnt) {
        tmpfs_sandbox::Report rep;
        // The container fills the disk to the last byte.
        const fs::path source = mnt / "archive.enc";
        fs::copy_file(container, source);
        {
            std::ofstream fill(mnt / "remplissage", std::ios::binary);
            const std::string block(4096, 'x');
            while (fill.write(block.data(), block.size())) fill.flush();
        }
        rep.set("full", free_bytes(mnt) < 4096 ? "1" : "0");
        auto out = pipeline::decrypt_to_dir(source, scratch / "sortie", PASSWORD);
        rep.set("elsewhere", out ? "ok" : out.error().message());
        rep.set("elsewhere_same",
                test_support::read_file(scratch / "sortie" / "donnees.bin") == std::string(data.begin(), data.end())
                    ? "1"
                    : "0");
        fs::remove(mnt / "remplissage");
        fs::remove(source);
        // The mount point itself, its parent on another volume.
        auto onto = pipeline::decrypt_to_dir(container, mnt, PASSWORD);
        rep.set("mount_point", onto ? "ok" : onto.error().message());
        auto listing = test_support::tree_listing(mnt);
        rep.set("mount_listing", listing.size() == 1 ? listing[0].substr(0, 12) : std::to_string(listing.size()));
        rep.set("temp_items", temp_items(mnt) + temp_items(scratch.path() / "inputs") + temp_items(scratch.path()));
        return rep.str();
    });
    if (outcome.skipped) GTEST_SKIP() << "no private tmpfs available: " << outcome.skip_reason;
    ASSERT_TRUE(outcome.child_ok) << outcome.child_status;
    auto& rep = outcome.report;
    EXPECT_EQ(rep["full"], "1");
    EXPECT_EQ(rep["elsewhere"], "ok");
    EXPECT_EQ(rep["elsewhere_same"], "1");
    EXPECT_EQ(rep["mount_point"], "ok");
    EXPECT_EQ(rep["mount_listing"], "donnees.bin=");
    EXPECT_EQ(rep["temp_items"], "");
}

}  // namespace
