/*
 * Runs a registered job in a separate process and lets the parent wait for its ready signal or its
 * end, or kill it. Each Job adds itself by name to a static map, so every process of the test
 * executable knows the same jobs. On POSIX the Child constructor forks, and the child runs the
 * body at once and signals readiness with one byte on a pipe. On Windows it starts this executable
 * again, filtered to ChildProcess.Run, with the job's name, the arguments and a named event passed
 * in environment variables; that test finds the job and sets the event. In both cases run ends the
 * child with _Exit(0) after the body, and wait keeps the status for later calls.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace child_process {

namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so Jobs at namespace scope in any translation
// unit can register during static initialization whatever their order.
std::map<std::string, const Job*>& jobs() {
    static std::map<std::string, const Job*> all;
    return all;
}

// _Exit skips the flush of C streams, so the body's buffered output is flushed first; no
// destructor or test teardown runs in the child.
[[noreturn]] void run(const Job& job, const std::vector<fs::path>& args, const std::function<void()>& ready) {
    job.body()(args, ready);
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

// Only a pointer is kept, so the Job must outlive every Child; a second Job of the same name
// replaces the first in the map.
Job::Job(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) { jobs()[name_] = this; }

#ifdef _WIN32

namespace {

// The exit code TerminateProcess gives the child; wait takes this code as a kill and leaves the
// status empty.
constexpr DWORD KILLED = 0xDEAD;
const wchar_t* const JOB_VAR = L"CORVANE_CHILD_JOB";
const wchar_t* const READY_VAR = L"CORVANE_CHILD_READY";

std::wstring arg_var(std::size_t i) { return L"CORVANE_CHILD_ARG" + std::to_wstring(i); }

// A variable of this process's environment, empty ones included.
std::optional<std::wstring> env(const std::wstring& name) {
    // With no buffer the call returns the size needed, terminator included, or 0 when absent; an
    // empty variable gives 1, so it still counts as present.
    const DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    // With a buffer the call returns the length without the terminator, so the trailing NUL is
    // dropped.
    value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), n));
    return value;
}

}  // namespace

// The child's side: the job named in the environment; a normal run skips it.
TEST(ChildProcess, Run) {
    const auto name = env(JOB_VAR);
    if (!name) GTEST_SKIP() << "run in children only";
    const auto found = jobs().find(fs::path(*name).string());
    ASSERT_NE(found, jobs().end()) << "no job of that name";
    std::vector<fs::path> args;
    // Reads ARG0, ARG1, … up to the first missing one; the parent unsets the one after its last
    // argument.
    for (std::size_t i = 0;; ++i) {
        auto arg = env(arg_var(i));
        if (!arg) break;
        args.emplace_back(*arg);
    }
    const std::wstring ready_name = env(READY_VAR).value_or(L"");
    run(*found->second, args, [&] {
        if (HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_name.c_str())) {
            SetEvent(e);
            CloseHandle(e);
        }
    });
}

// The process id keeps event names apart across parents, the counter across Children of one
// parent.
Child::Child(const Job& job, const std::vector<fs::path>& args) {
    static std::atomic<unsigned> count{0};
    const std::wstring ready_name =
        L"Local\\corvane-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(count.fetch_add(1));
    // Manual reset, initially unset: once the child sets it, it stays set for every later wait.
    ready_ = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
    // Without the event no process is started, so started() is false.
    if (!ready_) return;
    SetEnvironmentVariableW(JOB_VAR, fs::path(job.name()).c_str());
    SetEnvironmentVariableW(READY_VAR, ready_name.c_str());
    for (std::size_t i = 0; i < args.size(); ++i) SetEnvironmentVariableW(arg_var(i).c_str(), args[i].c_str());
    SetEnvironmentVariableW(arg_var(args.size()).c_str(), nullptr);
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring cmd = L"\"" + self + L"\" --gtest_filter=ChildProcess.Run";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The child inherits this environment (null environment argument), which is how the variables
    // reach it.
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
    }
    // This process is no child.
    SetEnvironmentVariableW(JOB_VAR, nullptr);
}

Child::~Child() {
    if (process_) {
        if (!ended_) kill_and_wait();
        CloseHandle(process_);
    }
    if (ready_) CloseHandle(ready_);
}

bool Child::started() const { return process_ != nullptr; }

bool Child::wait_ready(int ms) const {
    if (!process_) return false;
    // Ended before it was ready: the event alone could not tell.
    const HANDLE both[] = {ready_, process_};
    return WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

std::optional<int> Child::wait() {
    // Later calls return the status kept by the first.
    if (!process_ || ended_) return status_;
    WaitForSingleObject(process_, INFINITE);
    ended_ = true;
    // If GetExitCodeProcess fails, the code stays KILLED and the status stays empty.
    DWORD code = KILLED;
    GetExitCodeProcess(process_, &code);
    if (code != KILLED) status_ = static_cast<int>(code);
    return status_;
}

std::optional<int> Child::kill_and_wait() {
    if (process_ && !ended_) TerminateProcess(process_, KILLED);
    return wait();
}

#else

Child::Child(const Job& job, const std::vector<fs::path>& args) {
    int fds[2];
    // On failure pid_ stays -1, so started() is false.
    if (::pipe(fds) != 0) return;
    // Flushed before the fork so that buffered output is not written twice, once by each process.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        run(job, args, [&] {
            const char c = 'k';
            // A failed write ends the child with status 3.
            if (::write(fds[1], &c, 1) != 1) std::_Exit(3);
        });
    }
    ::close(fds[1]);
    ready_ = fds[0];
}

Child::~Child() {
    if (pid_ > 0 && !ended_) kill_and_wait();
    if (ready_ >= 0) ::close(ready_);
}

bool Child::started() const { return pid_ > 0; }

bool Child::wait_ready(int ms) const {
    if (pid_ <= 0) return false;
    pollfd p{ready_, POLLIN, 0};
    char c = 0;
    // A child that ends first closes the pipe: no byte to read.
    return ::poll(&p, 1, ms) == 1 && ::read(ready_, &c, 1) == 1;
}

std::optional<int> Child::wait() {
    if (pid_ <= 0 || ended_) return status_;
    int status = 0;
    // On failure ended_ stays false, so a later call waits again.
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    ended_ = true;
    // An end by any signal other than SIGKILL fails the expectation; in every signal case the
    // status stays empty.
    if (WIFEXITED(status))
        status_ = WEXITSTATUS(status);
    else
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return status_;
}

std::optional<int> Child::kill_and_wait() {
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
    return wait();
}

#endif

}  // namespace child_process
