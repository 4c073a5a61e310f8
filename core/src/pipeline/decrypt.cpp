// The decryption: the container read into the extractor's thread chunk by
// chunk, into an extraction folder made for it, then placed.
#include "pipeline.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "container/container_streams.h"
#include "extract.h"
#include "file_info.h"
#include "folder.h"
#include "folder_listing.h"
#include "path_text.h"
#include "temporary_names.h"
#include "fs/temporaries.h"
#include "base/out_of_memory.h"
#include "pipeline/chunk_channel.h"
#include "pipeline/pipeline_seams.h"
#include "pipeline/shared_steps.h"
#include "base/engine_threads.h"

namespace pipeline {

namespace fs = std::filesystem;
using namespace detail;

std::function<void(const fs::path&)> seams::extraction_folder_made;
std::function<void(const fs::path&)> seams::before_placement;
std::function<void(const fs::path&)> seams::placed;

namespace {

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
    std::erase_if(entries, [&](const fs_util::DirEntry& e) { return path_text::utf8_text(e.name) == mark; });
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
                PipelineError(archive::ArchiveError::destination_conflict(path_text::utf8_text(e.name))));
    }
    for (const auto& e : entries)
        if (auto r = from.move_entry(e.name, destination, e.name, is_folder(e)); !r)
            return std::unexpected(archive_io_about(r.error(), e.name));
    return {};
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
        const fs::path home_path = exists_ ? destination_ : path_text::parent_or_current(destination_);
        // Through folder handles, refusing links others may have planted.
        auto walked = fs_util::walk_to_folder(home_path, !exists_);
        if (!walked) return std::unexpected(archive_io_about(walked.error(), home_path));
        made_parents_.folders = std::move(walked->made);
        // The new parents must survive a power loss with what they will hold.
        for (const auto& f : walked->changed)
            if (auto r = f.sync(); !r) return std::unexpected(archive_io_about(r.error(), home_path));
        home_.emplace(std::move(walked->folder));
        // In the folder the walk reached, not wherever its path leads by now.
        auto dir = fs_util::TempDir::create(home_path, fs_util::TMP_DIR_PREFIX, &*home_);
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
            // Private while it was filled; from the rename on, the mode any
            // new folder gets, so that no kill leaves it private.
            if (auto r = extracted_->set_new_folder_mode(umask_); !r)
                return std::unexpected(archive_io_about(r.error(), destination_));
            // Once renamed, no sweep would look inside for the mark: the
            // record beside it says where it is until it is gone.
            auto record = extract_dir_->record_placement(destination_, &*home_);
            if (!record) return std::unexpected(archive_io_about(record.error(), destination_));
            if (auto r = home_->move_entry(name, *home_, destination_.filename(), true); !r)
                return std::unexpected(archive_io_about(r.error(), destination_));
            cleanup_.placed = true;
            made_parents_.keep = true;
            if (seams::placed) seams::placed(destination_);
            // Placed, and kept whatever follows; but a flush that fails means
            // it may not survive a power loss: not a success. Each step lasts
            // before the next: the rename before the mark goes (a mark lost
            // first would leave a folder under its temporary name that no
            // sweep can prove ours), the mark's removal before the record's.
            auto renamed = home_->sync();
            auto unmarked = extract_dir_->placed_at(destination_);
            if (!unmarked) {
                record->keep();
                return std::unexpected(archive_io_about(unmarked.error(), destination_));
            }
            auto flushed = extracted_->sync();
            record->remove();
            if (!renamed) return std::unexpected(archive_io_about(renamed.error(), destination_));
            if (!flushed) return std::unexpected(archive_io_about(flushed.error(), destination_));
        } else {
            auto moved = move_entries(*extracted_, *home_, extract_dir_->mark_name());
            if (seams::placed) seams::placed(destination_);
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
    const fs::path destination = path_text::strip_trailing_dots(given);
    if (auto r = refuse_destination_in_temporary(destination); !r) return std::unexpected(r.error());
    if (auto r = refuse_long_name(destination); !r) return std::unexpected(r.error());
    return Restore(destination).run(container, password, progress);
}

}  // namespace

std::expected<std::vector<ArchiveWarning>, PipelineError> decrypt_to_dir_with_progress(const fs::path& container,
                                                                                       const fs::path& destination,
                                                                                       std::string_view password,
                                                                                       const ProgressSink& progress) {
    return out_of_memory::guard([&] { return decrypt_unguarded(container, destination, password, progress); },
                                out_of_memory_failure);
}

std::expected<std::vector<ArchiveWarning>, PipelineError> decrypt_to_dir(const fs::path& container,
                                                                         const fs::path& destination,
                                                                         std::string_view password) {
    return decrypt_to_dir_with_progress(container, destination, password, [](ProgressUpdate) { return true; });
}

}  // namespace pipeline
