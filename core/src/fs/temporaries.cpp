// The engine's temporary files: exclusive creation beside the destination
// and durable placement over it.
#include "fs/temporaries.h"

#include <algorithm>
#include <vector>

#include "folder.h"
#include "fs/leftovers.h"
#include "path_text.h"

namespace fs_util {

namespace fs = std::filesystem;

TempFile::TempFile(fs::path path, io::File file) : path_(std::move(path)), file_(std::move(file)), armed_(true) {}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), dir_(std::move(other.dir_)), armed_(other.armed_) {
    other.armed_ = false;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        dir_ = std::move(other.dir_);
        armed_ = other.armed_;
        other.armed_ = false;
    }
    return *this;
}

TempFile::~TempFile() { remove(); }

std::expected<TempFile, io::IoError> TempFile::create_in(const fs::path& folder, std::string_view prefix) {
    sweep_leftovers(folder);
    for (;;) {
        fs::path p = folder / (std::string(prefix) + random_suffix());
        auto f = create_held(p);
        if (f) return TempFile(std::move(p), std::move(*f));
        if (f.error().kind != io::IoErrorKind::AlreadyExists) return std::unexpected(f.error());
    }
}

std::expected<TempFile, io::IoError> TempFile::create_marked(const fs::path& folder,
                                                             std::span<const std::uint8_t> mark) {
    if (!mark.empty() && mark.size() != MARK_LEN)
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "marque de fichier temporaire"));
    sweep_leftovers(folder);
    return make_marked(folder, mark);
}

std::expected<TempFile, io::IoError> TempFile::make_marked(const fs::path& folder, std::span<const std::uint8_t> mark,
                                                           std::span<const std::uint8_t> tail, const Folder* held) {
    auto dir = folder_handle(held);
    if (!dir) return std::unexpected(dir.error());
    for (;;) {
        Mark own;
        if (mark.empty())
            own = random_mark();
        else
            std::copy(mark.begin(), mark.end(), own.begin());
        fs::path p = folder / (std::string(TMP_FILE_PREFIX) + suffix_for_mark(own));
        auto f = create_held(p, *dir);
        if (!f) {
            if (f.error().kind == io::IoErrorKind::AlreadyExists && mark.empty()) continue;
            return std::unexpected(f.error());
        }
        TempFile guard(std::move(p), std::move(*f));
        guard.dir_ = std::move(*dir);
        std::vector<std::uint8_t> m(own.begin(), own.end());
        m.insert(m.end(), tail.begin(), tail.end());
        if (auto w = guard.file_.write_all_at(0, m); !w) return std::unexpected(w.error());
        // On the device at once: a power loss that keeps the file's name
        // (a later flush of its folder) keeps its mark, and a sweep removes it.
        if (auto s = guard.file_.sync_data(); !s) return std::unexpected(s.error());
        return guard;
    }
}

void TempFile::keep() {
    file_.close();
    dir_.close();
    armed_ = false;
}

std::expected<void, io::IoError> TempFile::place_at(const fs::path& destination) {
    if (!armed_) return std::unexpected(io::IoError::custom(io::IoErrorKind::Other, "fichier temporaire déjà placé"));
    if (auto s = file_.sync(); !s) return s;
    if (auto m = move_over(destination); !m) return m;
    armed_ = false;
    // In place, and kept; but a power loss may still undo a rename whose
    // folder did not flush: not a success.
    return sync_folder(path_text::parent_or_current(destination));
}

std::expected<TempDir, io::IoError> TempDir::create(const fs::path& parent, std::string_view prefix,
                                                    const Folder* held) {
    sweep_leftovers(parent);
    for (;;) {
        const Mark mark = random_mark();
        const std::string suffix = suffix_for_mark(mark);
        fs::path candidate = parent / (std::string(prefix) + suffix);
        auto lock = make_held(candidate, held);
        if (!lock) return std::unexpected(lock.error());
        if (!lock->is_open()) continue;  // the name is taken: another one
        TempDir d;
        d.path_ = std::move(candidate);
        d.lock_ = std::move(*lock);
        d.owned_ = true;
        const std::string name = marker_name(suffix);
        auto marker = d.create_marker(name);
        if (!marker) return std::unexpected(marker.error());
        d.mark_name_ = name;
        d.mark_ = mark;
        if (auto w = marker->write_all(mark); !w) return std::unexpected(w.error());
        // On the device before the content can be: after a power loss a
        // folder whose entries survived still carries its mark whole.
        if (auto s = marker->sync_data(); !s) return std::unexpected(s.error());
        if (auto c = marker->close_checked(); !c) return std::unexpected(c.error());
        return d;
    }
}

std::expected<TempFile, io::IoError> TempDir::record_placement(const fs::path& destination, const Folder* held) const {
    const fs::path name = destination.filename();
    if (name.empty())
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "destination sans nom"));
    const auto whole = placement_record(mark_, name);
    const std::span<const std::uint8_t> bytes(whole);
    const fs::path folder = path_text::parent_or_current(destination);
    auto record = TempFile::make_marked(folder, bytes.first(MARK_LEN), bytes.subspan(MARK_LEN), held);
    if (!record) return record;
    // Its name is on the device before the rename can be (and the
    // folder's, still marked, under its temporary name).
    if (auto s = held ? held->sync() : sync_folder(folder); !s) return std::unexpected(s.error());
    return record;
}

std::expected<void, io::IoError> TempDir::placed_at(const fs::path& now) {
    path_ = now;
    auto r = unmark();
    release();
    return r;
}

}  // namespace fs_util
