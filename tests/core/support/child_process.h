// Child processes for the tests that kill an operation, or let one end
// without cleaning up. On POSIX a child is a fork running its job, killed
// with SIGKILL; on Windows it is this test executable started again
// (CreateProcessW) to run ChildProcess.Run, which finds the job by its name
// in the environment, and it is killed with TerminateProcess.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace child_process {

// What a child does with its arguments; `ready` tells the parent that it has
// reached the point the parent waits for. When the body returns, the child
// ends at once with status 0, no destructor run (as after a crash); it may
// end itself earlier with std::_Exit.
using Body = std::function<void(const std::vector<std::filesystem::path>& args, const std::function<void()>& ready)>;

// A job children can run, known by its name in every process of the test
// executable: define each one at namespace scope, with a name of its own.
class Job {
public:
    Job(std::string name, Body body);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    const std::string& name() const { return name_; }
    const Body& body() const { return body_; }

private:
    std::string name_;
    Body body_;
};

class Child {
public:
    Child(const Job& job, const std::vector<std::filesystem::path>& args);
    // Killed if it still runs.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const;
    // True once it has called `ready`; false when `ms` pass first or it ends without.
    bool wait_ready(int ms) const;
    // Its exit status once it has ended on its own; nullopt when it was killed.
    std::optional<int> wait();
    // Kills it unless it has ended; its exit status when it had.
    std::optional<int> kill_and_wait();

private:
    bool ended_ = false;
    std::optional<int> status_;
#ifdef _WIN32
    void* process_ = nullptr;
    void* ready_ = nullptr;  // an event the child sets
#else
    pid_t pid_ = -1;
    int ready_ = -1;  // the reading end of a pipe the child writes one byte to
#endif
};

}  // namespace child_process
