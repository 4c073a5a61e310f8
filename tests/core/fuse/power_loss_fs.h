// A small FUSE file system for tests, held in memory, that keeps apart what
// has been flushed from what has only been written, and can lose power at a
// given step, as a disk and its cache do. A file's content lasts once the
// file is flushed; a folder's entries once the folder is flushed, a rename
// as a whole once either folder is. At the power loss everything else is
// dropped and every later call fails with EIO until the volume is mounted
// again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace power_loss_fs {

// What the volume holds; outlives its mounts.
class Volume {
public:
    Volume();
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    // Power goes at the `step`-th write, rename or flush from now (1: the
    // next one), before it is done; 0: never. Counting restarts.
    void lose_power_at(std::uint64_t step);
    // Writes, renames and flushes counted since the last lose_power_at.
    std::uint64_t steps() const;
    bool power_lost() const;
    // The power goes now.
    void lose_power();
    // Everything done so far lasts, as after a sync of the whole volume.
    void settle();

    struct State;
    std::unique_ptr<State> state;
};

class Mount {
public:
    // Serves `volume` at `mount_point` (an empty folder) from a thread of
    // this process, power restored. On failure (no FUSE here) `error()`
    // says why.
    Mount(Volume& volume, const std::filesystem::path& mount_point);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool mounted() const;
    const std::string& error() const;

private:
    struct Session;
    std::unique_ptr<Session> session_;
};

}  // namespace power_loss_fs
