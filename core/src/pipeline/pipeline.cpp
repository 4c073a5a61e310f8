#include "pipeline.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "container/container_streams.h"
#include "file_info.h"
#include "path_text.h"
#include "temporary_names.h"
#include "folder.h"
#include "folder_listing.h"
#include "fs/leftovers.h"
#include "fs/temporaries.h"
#include "base/out_of_memory.h"
#include "pipeline/pipeline_seams.h"
#include "container/sealed_stream.h"
#include "fs/temporaries.h"
#include "base/engine_threads.h"

namespace pipeline {

namespace fs = std::filesystem;

std::function<void(const fs::path&)> seams::extraction_folder_made;
std::function<void(const fs::path&)> seams::before_placement;

// ---- error ----

PipelineError::PipelineError(archive::ArchiveError error, std::vector<ArchiveWarning> warnings)
    : kind_(Kind::Archive), archive_(std::move(error)), warnings_(std::move(warnings)) {}

PipelineError::PipelineError(format::FormatError error) : kind_(Kind::Format), format_(std::move(error)) {}

const io::IoError* PipelineError::io_source() const {
    if (archive_) return archive_->source();
    return format_->io_error();
}

std::string PipelineError::message() const { return archive_ ? archive_->message() : format_->message(); }

std::string_view PipelineError::debug_name() const { return kind_ == Kind::Archive ? "Archive" : "Format"; }

namespace {

PipelineError archive_io(io::IoError e) { return PipelineError(archive::ArchiveError::io(std::move(e))); }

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

// Hands the plaintext of each authenticated chunk to the extractor, which
// runs on a thread of its own and reads it as a byte stream. Nothing is
// copied in between: write() returns once the reader has taken every byte,
// so the chunk buffer may be wiped and reused at once.
class ChunkChannel final : public io::ByteSink, public io::ByteSource {
public:
    // Container reader's side.
    std::expected<void, io::IoError> write(std::span<const std::uint8_t> data) override {
        std::unique_lock lock(mu_);
        if (reader_ == ReaderState::Done) return {};  // the archive has ended: the rest is only checked
        if (reader_ == ReaderState::Failed) return refuse();
        pending_ = data;
        started_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return pending_.empty() || reader_ != ReaderState::Reading; });
        pending_ = {};
        if (reader_ == ReaderState::Failed) return refuse();
        return {};
    }

    // No more chunks; `whole`: every chunk authenticated and the stream ended where it should.
    void close(bool whole) {
        std::lock_guard lock(mu_);
        closed_ = true;
        whole_ = whole;
        cv_.notify_all();
    }

    // Extractor's side: waits for the first chunk. False when the container
    // failed before any (a wrong password, say): then nothing may be created.
    bool wait_for_start() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return started_ || closed_; });
        return started_ || whole_;
    }

    std::expected<std::size_t, io::IoError> read(std::span<std::uint8_t> buf) override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
        if (pending_.empty()) {
            if (whole_) return 0;
            // Not Interrupted: the extractor would retry it.
            return std::unexpected(io::IoError::custom(io::IoErrorKind::Other, "lecture du conteneur interrompue"));
        }
        const std::size_t n = std::min(buf.size(), pending_.size());
        std::memcpy(buf.data(), pending_.data(), n);
        pending_ = pending_.subspan(n);
        if (pending_.empty()) cv_.notify_all();
        return n;
    }

    // The extractor has returned; after a failure the container reader stops.
    void reader_finished(bool ok) {
        std::lock_guard lock(mu_);
        reader_ = ok ? ReaderState::Done : ReaderState::Failed;
        cv_.notify_all();
    }

    // True when the container reader stopped because the extraction had failed.
    bool refused() const {
        std::lock_guard lock(mu_);
        return refused_;
    }

private:
    enum class ReaderState { Reading, Done, Failed };
    std::unexpected<io::IoError> refuse() {
        refused_ = true;
        return std::unexpected(io::IoError::custom(io::IoErrorKind::Other, "extraction interrompue"));
    }
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::span<const std::uint8_t> pending_;
    bool started_ = false;
    bool closed_ = false;
    bool whole_ = false;
    bool refused_ = false;
    ReaderState reader_ = ReaderState::Reading;
};

// A result at or inside an item named like our temporaries would be left out
// of every walk, and removed with that item were it one of ours. Both the
// path as given and the path its links lead to are looked at.
std::expected<void, PipelineError> refuse_destination_in_temporary(const fs::path& destination) {
    std::error_code ec;
    std::vector<fs::path> spellings;
    if (const fs::path absolute = fs::absolute(destination, ec); !ec) spellings.push_back(absolute.lexically_normal());
    if (const fs::path resolved = fs::weakly_canonical(destination, ec); !ec) spellings.push_back(resolved);
    for (const auto& spelling : spellings) {
        fs::path upto;
        for (const auto& part : spelling) {
            upto /= part;
            const auto name = fs_util::name_utf8(part);
            if (name && fs_util::is_temporary_name(*name))
                return std::unexpected(
                    PipelineError(archive::ArchiveError::destination_in_temporary(fs_util::utf8_text(upto))));
        }
    }
    return {};
}

// The container replaces the destination file at the end. A folder (or a
// name that can only be one) is refused at once rather than after the whole
// build; an existing file is handed to the walk, which refuses it when it is
// one of the inputs, since it would be lost, replaced by its own container.
std::expected<void, PipelineError> take_destination(const fs::path& destination, archive::BuildOptions& options) {
    const fs::path name = destination.filename();
    auto folder = [&] {
        return std::unexpected(
            PipelineError(archive::ArchiveError::destination_is_folder(fs_util::utf8_text(destination))));
    };
    if (name.empty() || name == "." || name == "..") return folder();
    auto st = fs_util::symlink_status(destination);
    if (!st) return {};  // nothing there yet
    if (st->kind == fs_util::NodeKind::Directory) return folder();
    // Its own entry: the name given, in the folder that holds it.
    options.destination =
        archive::DestinationEntry{st->id, std::nullopt, name, format::looks_like_container(destination)};
    if (auto folder = fs_util::Folder::open_following_links(fs_util::parent_or_current(destination)))
        if (auto held = folder->status()) options.destination->folder = held->id;
    return {};
}

PipelineError archive_io_about(io::IoError e, const fs::path& what) {
    return PipelineError(archive::ArchiveError::io_at(fs_util::utf8_text(what), std::move(e)));
}

// The extraction folder's name in `home` no longer designates the folder this
// decryption made and holds: someone moved or replaced it.
PipelineError extraction_folder_lost(const fs::path& name) {
    return archive_io_about(io::IoError::custom(io::IoErrorKind::Other,
                                                "le dossier de restauration temporaire a été déplacé ou remplacé "
                                                "pendant la restauration : rien n'a été placé"),
                            name);
}

// Moves every top-level entry of the extraction folder into the existing
// destination (all but `mark`, its marker file), once each has been checked
// against what is there: a folder
// is never replaced, nor moved over anything, so such a name refuses the
// whole move before any entry has gone. A file replaces a file (or a link
// itself, never what it points to).
std::expected<void, PipelineError> move_entries(const fs_util::Folder& from, const fs_util::Folder& destination,
                                                const std::string& mark) {
    auto listed = from.list();
    if (!listed) return std::unexpected(archive_io(listed.error()));
    auto& entries = *listed;
    std::erase_if(entries, [&](const fs_util::DirEntry& e) { return fs_util::utf8_text(e.name) == mark; });
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    auto is_folder = [](const fs_util::DirEntry& e) { return e.info && e.info->kind == fs_util::NodeKind::Directory; };
    for (const auto& e : entries) {
        auto there = destination.entry_status(e.name);
        if (!there) {
            if (there.error().kind == io::IoErrorKind::NotFound) continue;
            return std::unexpected(archive_io_about(there.error(), e.name));
        }
        if (there->kind == fs_util::NodeKind::Directory || is_folder(e))
            return std::unexpected(
                PipelineError(archive::ArchiveError::destination_conflict(fs_util::utf8_text(e.name))));
    }
    for (const auto& e : entries)
        if (auto r = from.move_entry(e.name, destination, e.name, is_folder(e)); !r)
            return std::unexpected(archive_io_about(r.error(), e.name));
    return {};
}

// A name longer than the volume allows would fail only when the result is
// placed, after all the work: it is refused before any input is read.
std::expected<void, PipelineError> refuse_long_name(const fs::path& destination) {
    if (auto fits = fs_util::check_name_length(fs_util::parent_or_current(destination), destination.filename()); !fits)
        return std::unexpected(archive_io_about(fits.error(), destination));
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
    const fs::path folder = fs_util::parent_or_current(destination);
    fs_util::sweep_leftovers(folder);
    // Everything refused is refused here, before anything is created: the
    // temporary stream appears only after the walk, which thus never meets it.
    auto plan = archive::plan_archive(paths, options);
    if (!plan) return std::unexpected(PipelineError(plan.error()));
    if (plan->records.size() == 0)
        return std::unexpected(PipelineError(archive::ArchiveError::nothing_to_archive(), std::move(plan->warnings)));

    auto tmp = fs_util::TempFile::create_marked(folder);
    if (!tmp) return std::unexpected(archive_io(tmp.error()));
    // The sealing key is derived while the archive is written, which then
    // holds half its usual blocks in flight, to leave room for the
    // derivation's memory.
    format::KeyAhead key(password, params);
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

// One decryption into a folder. An existing destination receives the
// extraction folder inside it: the same volume, and writable since it is
// written to. A new one is made by renaming the extraction folder, created
// beside it. The members are declared in the order their clean-up needs.
class Restore {
public:
    // The umask is read here, before the operation's threads start.
    explicit Restore(const fs::path& destination)
        : destination_(destination),
          umask_(fs_util::current_umask()),
          exists_(folder_listing::status_following_links(destination).has_value()) {}
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

    std::expected<std::vector<ArchiveWarning>, PipelineError> run(const fs::path& container, std::string_view password,
                                                                  const ProgressSink& progress) {
        // An exception would end the process from this thread; one that cannot
        // start (std::system_error) becomes the operation's error.
        threads::Thread extractor = threads::start([&] {
            auto r = out_of_memory::guard([&] { return extract(); },
                                          [](io::IoError e) -> std::expected<void, PipelineError> {
                                              return std::unexpected(archive_io(std::move(e)));
                                          });
            if (!r) extract_error_ = r.error();
            channel_.reader_finished(r.has_value());
        });
        // Unwinding must not leave the extractor waiting for chunks.
        struct Join {
            ChunkChannel& channel;
            threads::Thread& thread;
            ~Join() {
                if (!thread.joinable()) return;
                channel.close(false);
                thread.join();
            }
        } join{channel_, extractor};
        auto decrypted = format::decrypt_file_to_sink_with_progress(container, password, channel_, progress);
        channel_.close(decrypted.has_value());
        extractor.join();
        if (!decrypted) {
            if (channel_.refused() && extract_error_) return std::unexpected(*extract_error_);
            return std::unexpected(PipelineError(decrypted.error()));
        }
        if (extract_error_) return std::unexpected(*extract_error_);
        if (!extract_dir_ || !extracted_)
            return std::unexpected(archive_io(io::IoError::custom(io::IoErrorKind::Other, "extraction non effectuée")));
        if (auto r = place(); !r) return std::unexpected(r.error());
        return std::vector<ArchiveWarning>{};
    }

private:
    // The extractor's thread: once the header and the first chunk have
    // authenticated, the extraction folder is made and the archive extracted
    // into it as the chunks come.
    std::expected<void, PipelineError> extract() {
        if (!channel_.wait_for_start()) return {};
        if (auto r = make_extraction_folder(); !r) return r;
        archive::ExtractOptions options;
        options.durable = true;
        auto r = archive::extract_archive_into(channel_, *extracted_, archive::DEFAULT_LIMITS, options);
        if (!r) return std::unexpected(PipelineError(r.error()));
        return {};
    }

    // The folder the extraction folder goes in (made for a new destination,
    // with its missing parents), opened once, and the extraction folder,
    // checked to be ours before anything goes in.
    std::expected<void, PipelineError> make_extraction_folder() {
        const fs::path home_path = exists_ ? destination_ : fs_util::parent_or_current(destination_);
        // Through folder handles, refusing links others may have planted.
        auto walked = fs_util::walk_to_folder(home_path, !exists_);
        if (!walked) return std::unexpected(archive_io_about(walked.error(), home_path));
        made_parents_.folders = std::move(walked->made);
        // The new parents must survive a power loss with what they will hold.
        for (const auto& f : walked->changed)
            if (auto r = f.sync(); !r) return std::unexpected(archive_io_about(r.error(), home_path));
        home_.emplace(std::move(walked->folder));
        auto dir = fs_util::TempDir::create(home_path, fs_util::TMP_DIR_PREFIX);
        if (!dir) return std::unexpected(archive_io_about(dir.error(), home_path));
        extract_dir_.emplace(std::move(*dir));
        auto held = extract_dir_->folder();
        if (!held) return std::unexpected(archive_io_about(held.error(), extract_dir_->path()));
        extracted_.emplace(std::move(*held));
        // Ours before anything goes in: a folder of this user, still under
        // the name it was made with in the folder opened above.
        const fs::path name = extract_dir_->path().filename();
        if (!extracted_->owned_by_current_user() || !home_->holds_as(name, *extracted_))
            return std::unexpected(extraction_folder_lost(name));
        if (seams::extraction_folder_made) seams::extraction_folder_made(extract_dir_->path());
        return {};
    }

    // Every file and folder is on the device (the extraction is durable):
    // placed only if the name still designates the folder made.
    std::expected<void, PipelineError> place() {
        if (seams::before_placement) seams::before_placement(extract_dir_->path());
        const fs::path name = extract_dir_->path().filename();
        if (!home_->holds_as(name, *extracted_)) return std::unexpected(extraction_folder_lost(name));
        // The mark stays until the content is out: a kill before leaves a
        // leftover the next operation removes.
        if (!exists_) {
            if (auto r = home_->move_entry(name, *home_, destination_.filename(), true); !r)
                return std::unexpected(archive_io_about(r.error(), destination_));
            cleanup_.placed = true;
            made_parents_.keep = true;
            auto unmarked = extract_dir_->placed_at(destination_);
            // Placed, and kept whatever follows; but a flush that fails means
            // it may not survive a power loss: not a success.
            if (!unmarked) return std::unexpected(archive_io_about(unmarked.error(), destination_));
            // Private until placed; then the mode any new folder gets.
            if (auto r = extracted_->set_new_folder_mode(umask_); !r)
                return std::unexpected(archive_io_about(r.error(), destination_));
            if (auto r = extracted_->sync(); !r) return std::unexpected(archive_io_about(r.error(), destination_));
            if (auto r = home_->sync(); !r) return std::unexpected(archive_io_about(r.error(), destination_));
        } else {
            auto moved = move_entries(*extracted_, *home_, extract_dir_->mark_name());
            auto flushed = home_->sync();
            if (!moved) return std::unexpected(moved.error());
            if (!flushed) return std::unexpected(archive_io_about(flushed.error(), destination_));
            made_parents_.keep = true;
        }
        return {};
    }

    // Parents made for a new destination, removed again (when still empty)
    // unless the operation succeeds: a failed one leaves no folder at all.
    // Declared before the extraction folder, so they go after it.
    struct MadeParents {
        std::vector<fs::path> folders;  // deepest first
        bool keep = false;
        ~MadeParents() {
            if (!keep)
                for (const auto& f : folders) (void)fs_util::remove_empty_folder(f);
        }
    };

    // Still under its name, the extraction folder goes with its TempDir;
    // moved, it is emptied through its handle and removed under the name it
    // has now in the same folder, while its old name (someone else's now) is
    // left alone.
    struct Cleanup {
        std::optional<fs_util::Folder>& home;
        std::optional<fs_util::TempDir>& dir;
        std::optional<fs_util::Folder>& extracted;
        bool placed = false;
        ~Cleanup() {
            if (placed || !dir || !extracted) return;
            if (home && home->holds_as(dir->path().filename(), *extracted)) return;
            (void)fs_util::remove_contents(*extracted, dir->mark_name());
            dir->release();
            if (!home) return;
            if (auto listed = home->list())
                for (const auto& e : *listed)
                    if (home->holds_as(e.name, *extracted)) {
                        (void)home->remove_entry(e.name, true);
                        break;
                    }
        }
    };

    const fs::path destination_;
    const unsigned umask_;
    bool exists_ = false;
    ChunkChannel channel_;
    MadeParents made_parents_;
    // The folder the extraction folder is made in, opened once: the existing
    // destination, or a new one's parent. Every later step goes through it.
    std::optional<fs_util::Folder> home_;
    std::optional<fs_util::TempDir> extract_dir_;
    // The extraction folder through the handle held since it was made; its
    // content is removed through it on failure, wherever it has been moved.
    std::optional<fs_util::Folder> extracted_;
    Cleanup cleanup_{home_, extract_dir_, extracted_};
    std::optional<PipelineError> extract_error_;
};

std::expected<std::vector<ArchiveWarning>, PipelineError> decrypt_unguarded(const fs::path& container,
                                                                            const fs::path& given,
                                                                            std::string_view password,
                                                                            const ProgressSink& progress) {
    const fs::path destination = fs_util::strip_trailing_dots(given);
    if (auto r = refuse_destination_in_temporary(destination); !r) return std::unexpected(r.error());
    if (auto r = refuse_long_name(destination); !r) return std::unexpected(r.error());
    return Restore(destination).run(container, password, progress);
}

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
    return encrypt_paths_with_progress(paths, destination, password, params, [](ProgressUpdate) { return true; });
}

std::expected<std::vector<ArchiveWarning>, PipelineError> decrypt_to_dir(const fs::path& container,
                                                                         const fs::path& destination,
                                                                         std::string_view password) {
    return decrypt_to_dir_with_progress(container, destination, password, [](ProgressUpdate) { return true; });
}

}  // namespace pipeline
