// Helpers for the archive and pipeline tests: hand-built record streams, a
// plain parser of what the writer produced, faults and runs as another user.
// Files and scratch folders are in test_files.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "fs/temporaries.h"
#include "fs/io_faults.h"
#include "test_files.h"

namespace archive_test {

// What build_archive gives for `inputs`, with the stream it wrote.
struct Built {
    std::expected<archive::ArchiveSummary, archive::ArchiveError> result;
    std::vector<std::uint8_t> stream;
};
Built build(const std::vector<std::filesystem::path>& inputs, const archive::BuildOptions& opts = {});

#ifndef _WIN32
// What `fn` returns when run in a child process switched to the user and
// group `uid` (the caller is root); nullopt when the child could not become
// that user, a text saying so when it failed otherwise.
std::optional<std::string> as_user(unsigned uid, const std::function<std::string()>& fn);
#endif

// Runs `fn` where permission bits hold: as it is for an ordinary user; for
// root, in a child process switched to the user nobody (which must be able to
// reach the scratch folders). What `fn` returns, or nullopt when no such
// child could be run (a child that fails otherwise returns a text saying so).
std::optional<std::string> without_privileges(const std::function<std::string()>& fn);

// Hand-built record streams, including malformed ones.
class StreamBuilder {
public:
    StreamBuilder& count(std::uint32_t n);
    // A file record whose payload is the DEFLATE of `content`.
    StreamBuilder& file(std::string_view path, std::string_view content);
    // A record with every field given as is.
    StreamBuilder& raw_record(std::string_view path, std::uint8_t is_dir, std::uint64_t payload_len,
                              const std::vector<std::uint8_t>& payload);
    StreamBuilder& dir(std::string_view path);
    StreamBuilder& bytes(const std::vector<std::uint8_t>& b);
    std::vector<std::uint8_t> build() const { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

std::vector<std::uint8_t> deflate(std::string_view content);

// Archive sink over a file, buffered: a patch lands in the buffer or, for
// bytes already flushed, on disk. Every write is positional: on Windows a
// positional write moves the handle's position too.
class FileSink final : public io::PatchableSink {
public:
    FileSink(io::File& file, std::size_t buffer) : file_(file) { buf_.reserve(buffer); }
    std::expected<void, io::IoError> write(std::span<const std::uint8_t> data) override;
    std::expected<void, io::IoError> patch(std::uint64_t offset, std::span<const std::uint8_t> data) override;
    std::uint64_t position() const override { return flushed_ + buf_.size(); }
    std::expected<void, io::IoError> flush();

private:
    io::File& file_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t flushed_ = 0;
};

struct ParsedRecord {
    std::string path;
    bool is_dir = false;
    std::uint32_t mode = 0;
    std::uint64_t payload_len = 0;
    std::string content;  // inflated payload
    bool operator==(const ParsedRecord&) const = default;
};

// Parses a whole stream; nullopt when it is malformed or has trailing bytes.
std::optional<std::vector<ParsedRecord>> parse_stream(const std::vector<std::uint8_t>& stream);

// Runs `fn` on its own thread and ends the whole test process when it has not
// returned within a few seconds: a hang must fail the test, not stall CI.
template <typename Fn>
auto within_seconds(int seconds, Fn fn) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<decltype(fn())> out;
    std::thread t([&] {
        auto r = fn();
        std::lock_guard lock(mu);
        out.emplace(std::move(r));
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
        std::fprintf(stderr, "FAILED: still running after %d s (hang)\n", seconds);
        std::_Exit(1);
    }
    lock.unlock();
    t.join();
    return std::move(*out);
}

// Restores the file layer's normal calls when the test ends.
struct Fault {
    io::FaultyCall call;
    Fault(io::FaultyCall c, int os_code) : call(c) { io::inject_fault(c, os_code); }
    ~Fault() { io::inject_fault(call, 0); }
};

}  // namespace archive_test
