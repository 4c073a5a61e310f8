#define FUSE_USE_VERSION 31

#include "fuse_volume.h"

#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

// A directory handle whose release the kernel sends after the unmount is
// never freed by libfuse; that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace fuse_volume {

Mount::Mount(const char* name, const fuse_operations& ops, std::shared_ptr<void> data,
             const std::filesystem::path& mount_point, Loop loop)
    : data_(std::move(data)) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        error_ = "/dev/fuse indisponible : " + std::string(std::strerror(errno));
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(mount_point, ec);
    if (ec) {
        error_ = "point de montage impossible à créer : " + ec.message();
        return;
    }
    std::string program(name);
    char* argv[] = {program.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse* session = fuse_new(&args, &ops, sizeof ops, data_.get());
    fuse_opt_free_args(&args);
    if (!session) {
        error_ = "fuse_new a échoué";
        return;
    }
    // Once fuse_mount returns, the mount is in place: calls made on it wait
    // for the loop below to answer them.
    if (fuse_mount(session, mount_point.c_str()) != 0) {
        error_ = "montage FUSE refusé (droits ou conteneur sans FUSE)";
        fuse_destroy(session);
        return;
    }
    session_ = session;
    const bool threaded = loop == Loop::Threaded;
    loop_ = std::thread([session, threaded] { threaded ? fuse_loop_mt(session, 0) : fuse_loop(session); });
}

Mount::~Mount() {
    if (!session_) return;
    fuse_exit(session_);
    fuse_unmount(session_);
    if (loop_.joinable()) loop_.join();
    fuse_destroy(session_);
}

}  // namespace fuse_volume
