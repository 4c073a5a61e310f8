/*
 * Encrypts a list of paths into one container, and decrypts a container into a folder, with the
 * archive held in a sealed temporary file in between. Encryption streams build_archive through
 * SealedArchiveSink into a SealedStreamWriter, finishes the seal, then reads it back through
 * SealedStreamReader into encrypt_sealed_with_progress. Decryption runs the reverse: decrypt into
 * a sealed temporary, extract through SealedArchiveSource into a temporary folder, then move the
 * result into place. Both entry points run inside out_of_memory::guard, so a failed allocation
 * becomes an archive I/O error. Errors from either stage travel as PipelineError, holding an
 * archive error or a format error.
 */
#include "pipeline.h"

#include <algorithm>
#include <cstring>

#include "fs_util.h"
#include "out_of_memory.h"

namespace pipeline {

namespace fs = std::filesystem;

// ---- error ----

PipelineError::PipelineError(archive::ArchiveError error, std::vector<ArchiveWarning> warnings)
    : kind_(Kind::Archive), archive_(std::move(error)), warnings_(std::move(warnings)) {}

PipelineError::PipelineError(format::FormatError error) : kind_(Kind::Format), format_(std::move(error)) {}

// Each constructor sets exactly one of archive_ and format_, so format_ is dereferenced only when
// archive_ is empty.
const io::IoError* PipelineError::io_source() const {
    if (archive_) return archive_->source();
    return format_->io_error();
}

// An archive error never carries a crypto cause.
std::optional<crypto::CryptoError> PipelineError::crypto_source() const {
    if (format_) return format_->crypto_error();
    return std::nullopt;
}

std::string PipelineError::message() const { return archive_ ? archive_->message() : format_->message(); }

std::string_view PipelineError::debug_name() const { return kind_ == Kind::Archive ? "Archive" : "Format"; }

namespace {

PipelineError archive_io(io::IoError e) { return PipelineError(archive::ArchiveError::io(std::move(e))); }

// Archive sink over the sealed temporary stream. The last MiB stays in memory,
// so the payload length of a small file is patched here rather than by
// reopening a sealed record.
class SealedArchiveSink final : public archive::ByteSink {
public:
    explicit SealedArchiveSink(format::SealedStreamWriter& w) : w_(w) { buf_.reserve(WINDOW); }

    // Data is buffered while it fits in WINDOW; otherwise buf_ is flushed, and a chunk of at least
    // WINDOW bytes then goes straight to the writer. Example: with 900 KiB buffered, a 200 KiB
    // write flushes the 900 KiB (base_ becomes 900 KiB) and buffers the 200 KiB.
    std::expected<void, io::IoError> write(std::span<const std::uint8_t> data) override {
        if (buf_.size() + data.size() > WINDOW) {
            if (auto r = flush(); !r) return r;
            if (data.size() >= WINDOW) {
                if (auto r = w_.write(data); !r) return r;
                base_ += data.size();
                return {};
            }
        }
        buf_.insert(buf_.end(), data.begin(), data.end());
        return {};
    }

    std::expected<void, io::IoError> patch(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        // Bytes before base_ are already in the writer and are patched there; whatever is left of
        // the patch must fall inside buf_.
        if (offset < base_) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), base_ - offset));
            if (auto r = w_.patch(offset, data.first(n)); !r) return r;
            data = data.subspan(n);
            offset += n;
        }
        if (data.empty()) return {};
        const std::uint64_t at = offset - base_;
        // Comparing at with the size first, then the length with the remaining room, avoids an
        // overflowing sum. A patch past the buffered end fails instead of growing the stream.
        if (at > buf_.size() || data.size() > buf_.size() - at)
            return std::unexpected(
                io::IoError::custom(io::IoErrorKind::InvalidInput, "réécriture hors du flux temporaire"));
        std::memcpy(buf_.data() + at, data.data(), data.size());
        return {};
    }

    // The logical offset of the next byte, counting both flushed and buffered bytes.
    std::uint64_t position() const override { return base_ + buf_.size(); }

    // encrypt_unguarded calls this before writer.finish, so the buffered tail reaches the sealed
    // stream.
    std::expected<void, io::IoError> flush() {
        if (buf_.empty()) return {};
        if (auto r = w_.write(buf_); !r) return r;
        base_ += buf_.size();
        buf_.clear();
        return {};
    }

private:
    static constexpr std::size_t WINDOW = 1 << 20;
    format::SealedStreamWriter& w_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t base_ = 0;
};

class SealedArchiveSource final : public archive::ByteSource {
public:
    explicit SealedArchiveSource(format::SealedStreamReader& r) : r_(r) {}
    std::expected<std::size_t, io::IoError> read(std::span<std::uint8_t> buf) override { return r_.read(buf); }

private:
    format::SealedStreamReader& r_;
};

// The destination is replaced at the end: an input that is that very file
// would be lost, replaced by its own container.
std::expected<void, PipelineError> refuse_destination_as_input(const std::vector<fs::path>& paths,
                                                               const fs::path& destination) {
    // If the destination cannot be inspected, as when it does not exist yet, no input can be it
    // and nothing is refused.
    auto dest = fs_util::symlink_status(destination);
    if (!dest) return {};
    for (const auto& input : paths) {
        // Compared by file identity rather than by name, so another spelling of the destination's
        // path is still caught; trailing dots are stripped from each input first.
        auto st = fs_util::symlink_status(fs_util::strip_trailing_dots(input));
        if (st && st->id == dest->id) {
            auto text = input.u8string();
            return std::unexpected(
                PipelineError(archive::ArchiveError::destination_is_input(std::string(text.begin(), text.end()))));
        }
    }
    return {};
}

// Identities of the temporary file and of an existing destination. build_archive receives them as
// exclusions, so an input folder that contains them does not pack the output into itself.
std::vector<fs_util::FileId> own_files(const format::TmpPathGuard& tmp, const fs::path& destination) {
    std::vector<fs_util::FileId> ids;
    if (auto st = fs_util::symlink_status(tmp.path())) ids.push_back(st->id);
    if (auto st = fs_util::symlink_status(destination)) ids.push_back(st->id);
    return ids;
}

// Moves every top-level entry of `from` into the existing `destination`.
std::expected<void, PipelineError> move_entries(const fs::path& from, const fs::path& destination) {
    std::vector<fs::path> names;
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return std::unexpected(archive_io(fs_util::from_error_code(ec)));
    // increment(ec) reports errors through ec instead of throwing, and each error ends the listing
    // with an I/O error.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(archive_io(fs_util::from_error_code(ec)));
        names.push_back(it->path().filename());
    }
    if (ec) return std::unexpected(archive_io(fs_util::from_error_code(ec)));
    // Sorted so the moves happen in a fixed order. The first failed rename stops the loop, and
    // entries moved before it stay moved.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (auto r = fs_util::rename_entry(from / name, destination / name); !r)
            return std::unexpected(archive_io(r.error()));
    }
    return {};
}

std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt_unguarded(
    const std::vector<fs::path>& paths, const fs::path& destination, std::string_view password,
    const crypto::Argon2Params& params, const ProgressSink& progress) {
    if (auto r = refuse_destination_as_input(paths, destination); !r) return std::unexpected(r.error());
    // The temporary file is created in the destination's folder; its guard removes it on every
    // early return below.
    auto tmp = format::TmpPathGuard::create_in(format::folder_of(destination), TMP_PREFIX);
    if (!tmp) return std::unexpected(archive_io(tmp.error()));

    archive::BuildOptions options;
    options.limits = EXTRACT_LIMITS;
    options.excluded = own_files(*tmp, destination);

    std::optional<format::SealedStream> sealed;
    std::vector<ArchiveWarning> warnings;
    {
        // The writer and sink live only in this block, so they are destroyed before the reader
        // reuses the same file.
        format::SealedStreamWriter writer(tmp->file());
        SealedArchiveSink sink(writer);
        auto summary = archive::build_archive(paths, sink, options);
        if (!summary) return std::unexpected(PipelineError(summary.error()));
        // An empty archive is refused, and the build warnings are kept so the caller can see why
        // every input was skipped.
        if (summary->entry_count == 0)
            return std::unexpected(
                PipelineError(archive::ArchiveError::nothing_to_archive(), std::move(summary->warnings)));
        warnings = std::move(summary->warnings);
        // The sink's buffered tail has to reach the writer before finish seals the stream.
        if (auto r = sink.flush(); !r) return std::unexpected(archive_io(r.error()));
        auto done = writer.finish();
        if (!done) return std::unexpected(archive_io(done.error()));
        sealed.emplace(std::move(*done));
    }

    // sealed always holds a value here, because every failure inside the block returned.
    format::SealedStreamReader reader(tmp->file(), std::move(*sealed));
    if (auto r = format::encrypt_sealed_with_progress(reader, destination, password, params, progress); !r)
        return std::unexpected(PipelineError(r.error()));
    // Only the build warnings are returned; the encryption step adds none.
    return warnings;
}

std::expected<std::vector<ArchiveWarning>, PipelineError> decrypt_unguarded(const fs::path& container,
                                                                           const fs::path& destination,
                                                                           std::string_view password,
                                                                           const ProgressSink& progress) {
    const fs::path parent = fs_util::parent_or_current(destination);

    // Beside the container first; a folder that refuses it (read-only media)
    // sends it beside the extraction folder instead.
    auto tmp = format::TmpPathGuard::create_in(format::folder_of(container), TMP_PREFIX);
    // If the container's folder refuses the temporary file, the extraction parent is created and
    // the file is placed there instead.
    if (!tmp) {
        if (auto r = fs_util::create_directories(parent); !r) return std::unexpected(archive_io(tmp.error()));
        tmp = format::TmpPathGuard::create_in(parent, TMP_PREFIX);
        if (!tmp) return std::unexpected(archive_io(tmp.error()));
    }

    std::optional<format::SealedStream> sealed;
    {
        format::SealedStreamWriter writer(tmp->file());
        if (auto r = format::decrypt_file_to_sink_with_progress(container, password, writer, progress); !r)
            return std::unexpected(PipelineError(r.error()));
        auto done = writer.finish();
        if (!done) return std::unexpected(archive_io(done.error()));
        sealed.emplace(std::move(*done));
    }

    // Extraction goes into a fresh temporary folder beside the destination, so a failed or refused
    // extraction leaves the destination untouched.
    if (auto r = fs_util::create_directories(parent); !r) return std::unexpected(archive_io(r.error()));
    auto extract_dir = fs_util::TempDir::create(parent, EXTRACT_TMP_PREFIX);
    if (!extract_dir) return std::unexpected(archive_io(extract_dir.error()));

    {
        format::SealedStreamReader reader(tmp->file(), std::move(*sealed));
        SealedArchiveSource source(reader);
        // EXTRACT_LIMITS is the same value given to build_archive during encryption, so the same
        // limits apply on both sides.
        auto extracted = archive::extract_archive_with_limits(source, extract_dir->path(), EXTRACT_LIMITS);
        if (!extracted) return std::unexpected(PipelineError(extracted.error()));
    }
    // The decrypted archive is no longer needed: drop it before placing.
    tmp->remove();

    // An error while checking counts as absent; rename_noreplace then fails rather than replacing
    // anything that turns out to be there.
    std::error_code ec;
    const bool exists = fs::exists(destination, ec) && !ec;
    if (!exists) {
        if (auto r = fs_util::rename_noreplace(extract_dir->path(), destination); !r)
            return std::unexpected(archive_io(r.error()));
        // release keeps the folder, which now sits at destination, from being removed when
        // extract_dir goes out of scope.
        extract_dir->release();
    } else {
        // An existing destination is merged into: the top-level entries are moved into it one by
        // one.
        if (auto r = move_entries(extract_dir->path(), destination); !r) return std::unexpected(r.error());
    }
    // Extraction warnings are not collected, so decryption always returns an empty list.
    return std::vector<ArchiveWarning>{};
}

// The value guard returns on std::bad_alloc: the out-of-memory IoError wrapped as an archive I/O
// error.
std::expected<std::vector<ArchiveWarning>, PipelineError> out_of_memory_failure(io::IoError e) {
    return std::unexpected(archive_io(std::move(e)));
}

}  // namespace

std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt_paths_with_progress(
    const std::vector<fs::path>& paths, const fs::path& destination, std::string_view password,
    const crypto::Argon2Params& params, const ProgressSink& progress) {
    return out_of_memory::guard([&] { return encrypt_unguarded(paths, destination, password, params, progress); },
                                out_of_memory_failure);
}

std::expected<std::vector<ArchiveWarning>, PipelineError> decrypt_to_dir_with_progress(const fs::path& container,
                                                                                     const fs::path& destination,
                                                                                     std::string_view password,
                                                                                     const ProgressSink& progress) {
    return out_of_memory::guard([&] { return decrypt_unguarded(container, destination, password, progress); },
                                out_of_memory_failure);
}

std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt_paths(const std::vector<fs::path>& paths,
                                                                        const fs::path& destination,
                                                                        std::string_view password,
                                                                        const crypto::Argon2Params& params) {
    // Same as the progress variant, with a callback that returns true for every update.
    return encrypt_paths_with_progress(paths, destination, password, params, [](ProgressUpdate) { return true; });
}

std::expected<std::vector<ArchiveWarning>, PipelineError> decrypt_to_dir(const fs::path& container,
                                                                         const fs::path& destination,
                                                                         std::string_view password) {
    return decrypt_to_dir_with_progress(container, destination, password, [](ProgressUpdate) { return true; });
}

}  // namespace pipeline
