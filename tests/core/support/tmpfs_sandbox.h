// Runs a piece of a test in a forked child that has a small tmpfs of its own,
// mounted in a private mount namespace, so a disk can fill up without
// touching the machine's file systems. Header-only so that the GUI tests can
// use it too.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tmpfs_sandbox {

struct Result {
    bool skipped = false;
    std::string skip_reason;
    bool child_ok = false;     // the child ran the body and exited normally
    std::string child_status;  // how the child ended, when it did not
    // What the body reported: "key=value" lines.
    std::map<std::string, std::string> report;
};

// Report lines of a body: one "key=value" per line.
class Report {
public:
    Report& set(const std::string& key, const std::string& value) {
        out_ << key << '=' << value << '\n';
        return *this;
    }
    std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

namespace detail {

inline bool write_text(const char* path, const std::string& text) {
#ifdef __linux__
    int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
#else
    (void)path;
    (void)text;
    return false;
#endif
}

inline void send_all(int fd, const std::string& s) {
#ifdef __linux__
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
#else
    (void)fd;
    (void)s;
#endif
}

}  // namespace detail

// Mounts a tmpfs of `size_kib` on `mount_point` (an existing empty folder) in
// a child process and runs `body(mount_point)` there; the body's return value
// is its report. Root uses a plain private mount namespace; other users get
// one inside a new user namespace. When neither can be made the result says
// skipped, with the reason.
inline Result run(const std::filesystem::path& mount_point, std::size_t size_kib,
                  const std::function<std::string(const std::filesystem::path&)>& body) {
    Result result;
#ifndef __linux__
    (void)mount_point;
    (void)size_kib;
    (void)body;
    result.skipped = true;
    result.skip_reason = "private mount namespaces exist on Linux only";
    return result;
#else
    int fds[2];
    if (::pipe(fds) != 0) {
        result.skipped = true;
        result.skip_reason = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    std::fflush(nullptr);
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        result.skipped = true;
        result.skip_reason = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        ::close(fds[0]);
        auto skip = [&](const std::string& what) {
            detail::send_all(fds[1], "SKIP " + what + ": " + std::strerror(errno));
            ::_exit(77);
        };
        if (uid == 0) {
            if (::unshare(CLONE_NEWNS) != 0) skip("unshare(CLONE_NEWNS)");
        } else {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) skip("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
            detail::write_text("/proc/self/setgroups", "deny");
            if (!detail::write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) skip("uid_map");
            if (!detail::write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) skip("gid_map");
        }
        // Nothing mounted here may leak back to the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) skip("making / private");
        const std::string opts = "size=" + std::to_string(size_kib) + "k,mode=0755";
        if (::mount("corvane-test", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
            skip("mounting a tmpfs");
        std::string report;
        try {
            report = "RUN\n" + body(mount_point);
        } catch (const std::exception& e) {
            report = std::string("RUN\nexception=") + e.what() + "\n";
        }
        detail::send_all(fds[1], report);
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (text.starts_with("SKIP ")) {
        result.skipped = true;
        result.skip_reason = text.substr(5);
        return result;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && text.starts_with("RUN\n")) {
        result.child_ok = true;
    } else if (WIFSIGNALED(status)) {
        result.child_status = "killed by signal " + std::to_string(WTERMSIG(status));
    } else {
        result.child_status = "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) result.report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
#endif
}

}  // namespace tmpfs_sandbox
