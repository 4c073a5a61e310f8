/*
 * Backs the archive test helpers. build runs build_archive into an in-memory sink. as_user forks a
 * child that drops to another user and returns the callback's text through a pipe;
 * without_privileges uses it only when running as root. StreamBuilder appends big-endian record
 * fields: a 4-byte count, then per record a 2-byte path length, the path, a 1-byte directory flag,
 * a 4-byte mode, an 8-byte payload length and the payload. parse_stream reads that same layout
 * back. FileSink buffers writes and patches either the buffer or the file.
 */
#include "archive_test_util.h"

#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/big_endian.h"
#include "compress/compress.h"

namespace fs = std::filesystem;

namespace archive_test {

Built build(const std::vector<fs::path>& inputs, const archive::BuildOptions& opts) {
    io::VectorSink sink;
    auto r = archive::build_archive(inputs, sink, opts);
    // The bytes come back even when the build failed, so tests can inspect partial output.
    return {std::move(r), std::move(sink.bytes)};
}

#ifdef _WIN32
// No second user to become here.
std::optional<std::string> without_privileges(const std::function<std::string()>&) { return std::nullopt; }
#else
std::optional<std::string> as_user(unsigned uid, const std::function<std::string()>& fn) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(out[0]);
        // Groups are dropped and the gid set while still root, because after setuid the child
        // could no longer change them; the gid reuses the uid number.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(9);
        std::string r;
        try {
            r = fn();
        } catch (...) {
            r = "exception in the child";
        }
        // write may take only part of the text, so this loops until all of it is sent; a failed
        // write exits with 8, which the parent reports as a failed child.
        for (std::size_t at = 0; at < r.size();) {
            const ssize_t n = ::write(out[1], r.data() + at, r.size() - at);
            if (n <= 0) ::_exit(8);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string r;
    char buf[4096];
    // Reads until end of file, which comes only when the child's write end closes; the parent
    // closed its own copy above, or this read would never end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
    // Exit code 9 is reserved for the failed user switch above.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 9) return std::nullopt;  // could not become that user
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed, status " + std::to_string(status);
    return r;
}

std::optional<std::string> without_privileges(const std::function<std::string()>& fn) {
    if (::geteuid() != 0) return fn();
    return as_user(65534, fn);  // nobody
}
#endif

std::vector<std::uint8_t> deflate(std::string_view content) {
    auto r = compress::compress_bytes(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    // A compression failure yields an empty payload, so file() then writes a record with payload
    // length 0.
    return r ? *r : std::vector<std::uint8_t>{};
}

StreamBuilder& StreamBuilder::count(std::uint32_t n) {
    big_endian::append(out_, n, 4);
    return *this;
}

StreamBuilder& StreamBuilder::raw_record(std::string_view path, std::uint8_t is_dir, std::uint64_t payload_len,
                                         const std::vector<std::uint8_t>& payload) {
    big_endian::append(out_, path.size(), 2);
    out_.insert(out_.end(), path.begin(), path.end());
    out_.push_back(is_dir);
    // Every hand-built record gets this same fixed mode.
    big_endian::append(out_, 0x1A4, 4);
    big_endian::append(out_, payload_len, 8);
    out_.insert(out_.end(), payload.begin(), payload.end());
    return *this;
}

StreamBuilder& StreamBuilder::file(std::string_view path, std::string_view content) {
    auto payload = deflate(content);
    return raw_record(path, 0, payload.size(), payload);
}

StreamBuilder& StreamBuilder::dir(std::string_view path) { return raw_record(path, 1, 0, {}); }

StreamBuilder& StreamBuilder::bytes(const std::vector<std::uint8_t>& b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
}

std::expected<void, io::IoError> FileSink::write(std::span<const std::uint8_t> data) {
    // With capacity 8 and 6 bytes buffered, a 4-byte write flushes the 6 and buffers the 4; a
    // 10-byte write flushes, then goes straight to disk at flushed_.
    if (buf_.size() + data.size() > buf_.capacity()) {
        if (auto r = flush(); !r) return r;
        if (data.size() >= buf_.capacity()) {
            if (auto r = file_.write_all_at(flushed_, data); !r) return r;
            flushed_ += data.size();
            return {};
        }
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
}

std::expected<void, io::IoError> FileSink::patch(std::uint64_t offset, std::span<const std::uint8_t> data) {
    // Patches go byte by byte across the flush boundary: with flushed_ 100 and offset 98, bytes 98
    // and 99 are written to disk and bytes 100 and 101 land in buf_[0] and buf_[1]. Bytes patched
    // before a failure stay written.
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint64_t at = offset + i;
        if (at < flushed_) {
            if (auto r = file_.write_all_at(at, data.subspan(i, 1)); !r) return r;
        } else if (at - flushed_ < buf_.size()) {
            buf_[static_cast<std::size_t>(at - flushed_)] = data[i];
        } else {
            return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "patch past the written bytes"));
        }
    }
    return {};
}

std::expected<void, io::IoError> FileSink::flush() {
    if (buf_.empty()) return {};
    if (auto r = file_.write_all_at(flushed_, buf_); !r) return r;
    flushed_ += buf_.size();
    buf_.clear();
    return {};
}

std::optional<std::vector<ParsedRecord>> parse_stream(const std::vector<std::uint8_t>& s) {
    std::size_t pos = 0;
    auto get = [&](int width, std::uint64_t& v) {
        // Compares against the remaining length rather than pos + width, since pos never passes
        // s.size().
        if (s.size() - pos < static_cast<std::size_t>(width)) return false;
        v = big_endian::get(s.data() + pos, width);
        pos += static_cast<std::size_t>(width);
        return true;
    };
    std::uint64_t count;
    if (!get(4, count)) return std::nullopt;
    std::vector<ParsedRecord> out;
    for (std::uint64_t i = 0; i < count; ++i) {
        ParsedRecord r;
        std::uint64_t len, is_dir, mode;
        if (!get(2, len) || s.size() - pos < len) return std::nullopt;
        r.path.assign(reinterpret_cast<const char*>(s.data() + pos), len);
        pos += len;
        if (!get(1, is_dir) || !get(4, mode) || !get(8, r.payload_len)) return std::nullopt;
        // Any flag value but 1 reads as a file.
        r.is_dir = is_dir == 1;
        r.mode = static_cast<std::uint32_t>(mode);
        if (s.size() - pos < r.payload_len) return std::nullopt;
        // A directory's payload is skipped without inflating, yet still advances pos.
        if (!r.is_dir) {
            auto inflated = compress::decompress_bytes(std::span(s.data() + pos, r.payload_len));
            if (!inflated) return std::nullopt;
            r.content.assign(inflated->begin(), inflated->end());
        }
        pos += r.payload_len;
        out.push_back(std::move(r));
    }
    // Trailing bytes after the last counted record make the whole stream malformed.
    if (pos != s.size()) return std::nullopt;
    return out;
}

}  // namespace archive_test
