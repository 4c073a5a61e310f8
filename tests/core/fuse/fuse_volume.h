// What the test FUSE volumes share: a file system served from a thread of
// this process, mounted for as long as its Mount lives.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

struct fuse;
struct fuse_operations;

namespace fuse_volume {

// How requests are served: one at a time, or each on a thread, so that
// others go on while one waits, as on a slow device.
enum class Loop { Single, Threaded };

class Mount {
public:
    // Serves `ops` at `mount_point` (made if missing; to be empty), the
    // operations finding `data` in fuse_get_context()->private_data. The
    // mount holds `data` until it is unmounted. On failure (no FUSE here)
    // `error()` says why.
    Mount(const char* name, const fuse_operations& ops, std::shared_ptr<void> data,
          const std::filesystem::path& mount_point, Loop loop = Loop::Single);
    // Unmounts, then waits for the serving thread.
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool mounted() const { return session_ != nullptr; }
    const std::string& error() const { return error_; }

private:
    std::shared_ptr<void> data_;
    fuse* session_ = nullptr;
    std::string error_;
    std::thread loop_;
};

}  // namespace fuse_volume
