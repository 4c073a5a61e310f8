// Extraction of an archive record stream under limits. The stream comes from
// an authenticated container, yet every field is checked as hostile input.
#include <algorithm>
#include <array>
#include <cstring>

#include "archive.h"
#include "compress.h"

namespace archive {

namespace fs = std::filesystem;

namespace {

std::expected<void, ArchiveError> read_exact(ByteSource& reader, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = reader.read(buf.subspan(got));
        if (!n) {
            if (n.error().kind == io::IoErrorKind::Interrupted) continue;
            return std::unexpected(ArchiveError::io(n.error()));
        }
        if (*n == 0) return std::unexpected(ArchiveError::corrupt());
        got += *n;
    }
    return {};
}

template <typename T>
std::expected<T, ArchiveError> read_be(ByteSource& reader) {
    std::array<std::uint8_t, sizeof(T)> b{};
    if (auto r = read_exact(reader, b); !r) return std::unexpected(r.error());
    T v = 0;
    for (auto byte : b) v = static_cast<T>((v << 8) | byte);
    return v;
}

fs::path path_from_utf8(const std::string& s) {
#ifdef _WIN32
    return fs::path(std::u8string(s.begin(), s.end()));
#else
    return fs::path(s);
#endif
}

// Shown in error texts: a NUL would cut the text short.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\0')
            out += "\\0";
        else
            out.push_back(c);
    }
    return out;
}

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Inflates one payload of `payload_len` bytes into `out_file`, never holding
// more than one step of either side, and counts the total as bytes come out.
std::expected<void, ArchiveError> inflate_payload(ByteSource& reader, std::uint64_t payload_len,
                                                  fs_util::FileHandle& out_file, const std::string& path,
                                                  const ExtractLimits& limits, std::uint64_t& total) {
    auto inflater = compress::Inflater::create();
    if (!inflater) return std::unexpected(ArchiveError::io(inflater.error().io_error()));
    std::vector<std::uint8_t> in(static_cast<std::size_t>(std::min<std::uint64_t>(payload_len, IO_STEP)));
    std::vector<std::uint8_t> out(compress::DECOMPRESS_STEP);
    std::uint64_t remaining = payload_len;

    auto map_error = [&](const compress::DecompressError& e) {
        if (e.kind() == compress::DecompressError::Kind::Io) return ArchiveError::io(e.io_error());
        return ArchiveError::corrupt();
    };

    while (remaining > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in.size()));
        std::span<std::uint8_t> chunk(in.data(), want);
        if (auto r = read_exact(reader, chunk); !r) return r;
        remaining -= want;
        if (inflater->finished()) continue;  // bytes after the stream's end: read to stay in step, not decoded

        std::span<const std::uint8_t> pending = chunk;
        for (;;) {
            auto st = inflater->run(pending, out);
            if (!st) return std::unexpected(map_error(st.error()));
            pending = pending.subspan(st->consumed);
            if (st->produced > 0) {
                if (st->produced > limits.max_total_output - std::min(total, limits.max_total_output))
                    return std::unexpected(
                        ArchiveError::limit_exceeded(total_output_detail(limits.max_total_output, path)));
                total += st->produced;
                if (auto w = out_file.write_all(out.data(), st->produced); !w)
                    return std::unexpected(ArchiveError::io(w.error()));
            }
            if (st->stream_end) break;
            if (pending.empty() && st->produced < out.size()) break;
        }
    }
    // An empty payload, or one whose stream stops before its final block.
    if (!inflater->finished()) {
        // Output still pending inside the decoder is drained first.
        for (;;) {
            auto st = inflater->run({}, out);
            if (!st) return std::unexpected(map_error(st.error()));
            if (st->produced > 0) {
                if (st->produced > limits.max_total_output - std::min(total, limits.max_total_output))
                    return std::unexpected(
                        ArchiveError::limit_exceeded(total_output_detail(limits.max_total_output, path)));
                total += st->produced;
                if (auto w = out_file.write_all(out.data(), st->produced); !w)
                    return std::unexpected(ArchiveError::io(w.error()));
            }
            if (st->stream_end || st->produced == 0) break;
        }
        if (!inflater->finished()) return std::unexpected(ArchiveError::corrupt());
    }
    return {};
}

}  // namespace

std::expected<std::string, ArchiveError> validate_relative_path(std::string_view path) {
    auto refuse = [&] { return std::unexpected(ArchiveError::unsafe_path(printable(path))); };
    if (path.empty()) return refuse();
    if (path.find('\0') != std::string_view::npos) return refuse();
    if (is_separator(path.front())) return refuse();

    bool first = true;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = i;
        while (j < path.size() && !is_separator(path[j])) ++j;
        std::string_view comp = path.substr(i, j - i);
        i = j + 1;
        if (comp.empty()) continue;  // repeated or trailing separator
        if (comp == "..") return refuse();
        if (comp == ".") {
            if (first) return refuse();
            continue;
        }
#ifdef _WIN32
        // Drive letters, UNC/device prefixes and alternate data streams all need a colon.
        if (comp.find(':') != std::string_view::npos) return refuse();
#endif
        first = false;
    }
    if (first) return refuse();  // nothing but separators and dots
    return std::string(path);
}

std::expected<std::vector<ArchiveWarning>, ArchiveError> extract_archive_with_limits(ByteSource& reader,
                                                                                    const fs::path& root,
                                                                                    const ExtractLimits& limits) {
    auto count = read_be<std::uint32_t>(reader);
    if (!count) return std::unexpected(count.error());
    if (*count > limits.max_entries)
        return std::unexpected(ArchiveError::limit_exceeded(entry_count_detail(*count, limits.max_entries)));
    if (auto r = fs_util::create_directories(root); !r) return std::unexpected(ArchiveError::io(r.error()));

    std::uint64_t total = 0;
    std::string path;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto len = read_be<std::uint16_t>(reader);
        if (!len) return std::unexpected(len.error());
        path.assign(*len, '\0');
        if (auto r = read_exact(reader, std::span(reinterpret_cast<std::uint8_t*>(path.data()), path.size())); !r)
            return std::unexpected(r.error());
        if (!fs_util::is_valid_utf8(path)) return std::unexpected(ArchiveError::corrupt());
        auto rel = validate_relative_path(path);
        if (!rel) return std::unexpected(rel.error());

        std::array<std::uint8_t, 1> is_dir{};
        if (auto r = read_exact(reader, is_dir); !r) return std::unexpected(r.error());
        if (is_dir[0] > 1) return std::unexpected(ArchiveError::corrupt());
        if (auto mode = read_be<std::uint32_t>(reader); !mode) return std::unexpected(mode.error());
        auto payload_len = read_be<std::uint64_t>(reader);
        if (!payload_len) return std::unexpected(payload_len.error());
        if (*payload_len > limits.max_entry_payload)
            return std::unexpected(
                ArchiveError::limit_exceeded(entry_payload_detail(path, *payload_len, limits.max_entry_payload)));

        const fs::path target = root / path_from_utf8(*rel);
        if (is_dir[0] == 1) {
            // A folder carries no payload; one that claims one is out of step.
            if (*payload_len != 0) return std::unexpected(ArchiveError::corrupt());
            if (auto r = fs_util::create_directories(target); !r) return std::unexpected(ArchiveError::io(r.error()));
            continue;
        }

        if (auto r = fs_util::create_directories(target.parent_path()); !r)
            return std::unexpected(ArchiveError::io(r.error()));
        auto out = fs_util::create_for_write(target);
        if (!out) return std::unexpected(ArchiveError::io(out.error()));
        if (auto r = inflate_payload(reader, *payload_len, *out, path, limits, total); !r)
            return std::unexpected(r.error());
    }
    return std::vector<ArchiveWarning>{};
}

}  // namespace archive
