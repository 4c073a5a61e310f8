// The encryption: the archive written into a sealed temporary stream beside
// the destination, while the key is derived, then sealed into the container.
#include "pipeline.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "container/container_streams.h"
#include "file_info.h"
#include "folder.h"
#include "path_text.h"
#include "fs/leftovers.h"
#include "fs/temporaries.h"
#include "base/out_of_memory.h"
#include "pipeline/shared_steps.h"
#include "container/sealed_stream.h"
#include "base/engine_threads.h"

namespace pipeline {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Keeps the last MiB written to `inner` in memory, so the payload length of a
// small file is patched here rather than by reopening a sealed record of the
// temporary stream.
class PatchWindow final : public io::PatchableSink {
public:
    explicit PatchWindow(io::PatchableSink& inner) : w_(inner) { buf_.reserve(WINDOW); }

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
        if (offset < base_) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), base_ - offset));
            if (auto r = w_.patch(offset, data.first(n)); !r) return r;
            data = data.subspan(n);
            offset += n;
        }
        if (data.empty()) return {};
        const std::uint64_t at = offset - base_;
        if (at > buf_.size() || data.size() > buf_.size() - at)
            return std::unexpected(
                io::IoError::custom(io::IoErrorKind::InvalidInput, "réécriture hors du flux temporaire"));
        std::memcpy(buf_.data() + at, data.data(), data.size());
        return {};
    }

    std::uint64_t position() const override { return base_ + buf_.size(); }

    std::expected<void, io::IoError> flush() {
        if (buf_.empty()) return {};
        if (auto r = w_.write(buf_); !r) return r;
        base_ += buf_.size();
        buf_.clear();
        return {};
    }

private:
    static constexpr std::size_t WINDOW = 1 << 20;
    io::PatchableSink& w_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t base_ = 0;
};

// The container replaces the destination file at the end. A folder (or a
// name that can only be one) is refused at once rather than after the whole
// build; an existing file is handed to the walk, which refuses it when it is
// one of the inputs, since it would be lost, replaced by its own container.
std::expected<void, PipelineError> take_destination(const fs::path& destination, archive::BuildOptions& options) {
    const fs::path name = destination.filename();
    auto folder = [&] {
        return std::unexpected(
            PipelineError(archive::ArchiveError::destination_is_folder(path_text::utf8_text(destination))));
    };
    if (name.empty() || name == "." || name == "..") return folder();
    auto st = fs_util::symlink_status(destination);
    if (!st) return {};  // nothing there yet
    if (st->kind == fs_util::NodeKind::Directory) return folder();
    // Its own entry: the name given, in the folder that holds it.
    options.destination =
        archive::DestinationEntry{st->id, std::nullopt, name, format::looks_like_container(destination), {}};
    const fs::path holder = path_text::parent_or_current(destination);
    if (auto parent = fs_util::Folder::open_following_links(holder)) {
        if (auto held = parent->status()) {
            options.destination->folder = held->id;
            options.destination->above = archive::folders_above(holder);
        }
    }
    return {};
}

std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt_unguarded(const std::vector<fs::path>& paths,
                                                                            const fs::path& destination,
                                                                            std::string_view password,
                                                                            const crypto::Argon2Params& params,
                                                                            const ProgressSink& progress) {
    if (auto r = refuse_destination_in_temporary(destination); !r) return std::unexpected(r.error());
    if (auto r = refuse_long_name(destination); !r) return std::unexpected(r.error());
    archive::BuildOptions options;
    options.limits = archive::DEFAULT_LIMITS;
    if (auto r = take_destination(destination, options); !r) return std::unexpected(r.error());
    // The leftovers of killed runs beside the destination are removed when the
    // temporary stream is made there; they go now, so that the walk does not
    // report them.
    const fs::path folder = path_text::parent_or_current(destination);
    fs_util::sweep_leftovers(folder);
    // The sealing key is derived while the inputs are walked and the archive
    // written, which then holds half its usual blocks in flight, to leave
    // room for the derivation's memory.
    format::EarlyKey key(password, params);
    // Everything refused is refused here, before anything is created: the
    // temporary stream appears only after the walk, which thus never meets it.
    auto plan = archive::plan_archive(paths, options);
    if (!plan) return std::unexpected(PipelineError(plan.error()));
    if (plan->records.size() == 0)
        return std::unexpected(PipelineError(archive::ArchiveError::nothing_to_archive(), std::move(plan->warnings)));

    auto tmp = fs_util::TempFile::create_marked(folder);
    if (!tmp) return std::unexpected(archive_io(tmp.error()));
    options.blocks_per_worker = 2;

    std::optional<format::SealedStream> sealed;
    std::vector<ArchiveWarning> warnings;
    {
        format::SealedStreamWriter writer(tmp->file(), fs_util::MARK_LEN);
        PatchWindow window(writer);
        auto summary = archive::write_archive(std::move(*plan), window, options);
        if (!summary) return std::unexpected(PipelineError(summary.error()));
        warnings = std::move(summary->warnings);
        if (auto r = window.flush(); !r) return std::unexpected(archive_io(r.error()));
        auto done = writer.finish();
        if (!done) return std::unexpected(archive_io(done.error()));
        sealed.emplace(std::move(*done));
    }

    // Once the last chunk is reported, the temporary archive is read no more:
    // it is removed then, on a thread of its own, while the container is
    // checked, since freeing a large file's pages takes a while.
    // Declared after `tmp`, so joined before the guard goes.
    threads::Thread remover;
    auto sink = [&](ProgressUpdate u) {
        if (u.chunk_index + 1 == u.chunk_count && !remover.joinable()) {
            try {
                remover = threads::start([&tmp] { tmp->remove(); });
            } catch (const std::system_error&) {}  // no thread: removed on the way out
        }
        return progress(u);
    };
    format::SealedStreamReader reader(tmp->file(), std::move(*sealed));
    if (auto r = format::encrypt_sealed_with_progress(reader, destination, password, key, sink); !r)
        return std::unexpected(PipelineError(r.error()));
    return warnings;
}

}  // namespace

std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt_paths_with_progress(
    const std::vector<fs::path>& paths, const fs::path& destination, std::string_view password,
    const crypto::Argon2Params& params, const ProgressSink& progress) {
    return out_of_memory::guard([&] { return encrypt_unguarded(paths, destination, password, params, progress); },
                                out_of_memory_failure);
}

std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt_paths(const std::vector<fs::path>& paths,
                                                                        const fs::path& destination,
                                                                        std::string_view password,
                                                                        const crypto::Argon2Params& params) {
    return encrypt_paths_with_progress(paths, destination, password, params, [](ProgressUpdate) { return true; });
}

}  // namespace pipeline
