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

#include "fuse_volume.h"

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
    std::shared_ptr<State> state;  // its mounts hold it too
};

class Mount : public fuse_volume::Mount {
public:
    // Serves `volume` at `mount_point` (an empty folder) from a thread of
    // this process, power restored.
    Mount(Volume& volume, const std::filesystem::path& mount_point);
};

}  // namespace power_loss_fs
