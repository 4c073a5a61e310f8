// Temporary files of the container layer: exclusive creation beside the
// destination and durable placement over it.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tmp_file.h"
#include "path_text.h"
#include "temporary_names.h"
#include "folder.h"
#include "leftovers.h"

#ifdef _WIN32
#include "win32_files.h"
#endif

namespace format {

namespace fs = std::filesystem;

TmpPathGuard::TmpPathGuard(fs::path path, io::File file)
    : path_(std::move(path)), file_(std::move(file)), armed_(true) {}

TmpPathGuard::TmpPathGuard(TmpPathGuard&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), armed_(other.armed_) {
    other.armed_ = false;
}

TmpPathGuard& TmpPathGuard::operator=(TmpPathGuard&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        armed_ = other.armed_;
        other.armed_ = false;
    }
    return *this;
}

TmpPathGuard::~TmpPathGuard() { remove(); }

void TmpPathGuard::remove() {
#ifdef _WIN32
    // Through the handle that made it (with DELETE access), before it closes.
    if (armed_ && file_.is_open() && fs_util::remove_when_closed(file_.native())) armed_ = false;
    file_.close();
    if (armed_) {
        DeleteFileW(io::long_path(path_).c_str());
        armed_ = false;
    }
#else
    file_.close();
    if (armed_) {
        std::error_code ec;
        fs::remove(path_, ec);
        armed_ = false;
    }
#endif
}

namespace {

// A new file at `p`, held by the owner's lock. Nothing is removed before it
// is marked, so the name is still ours unless someone else renamed it away.
std::expected<io::File, io::IoError> create_held(const fs::path& p) {
    auto f = io::File::create_new(p);
    if (!f) return f;
#ifndef _WIN32
    // On Windows the creation holds it: shared with nobody.
    fs_util::take_owner_lock(f->native());
    if (!f->is_same_file_as(p))
        return std::unexpected(io::IoError::custom(io::IoErrorKind::AlreadyExists,
                                                   "le fichier temporaire a été remplacé pendant sa création"));
#endif
    return f;
}

}  // namespace

std::expected<TmpPathGuard, io::IoError> TmpPathGuard::create_in(const fs::path& folder, std::string_view prefix) {
    fs_util::sweep_leftovers(folder);
    for (;;) {
        fs::path p = folder / (std::string(prefix) + fs_util::random_suffix());
        auto f = create_held(p);
        if (f) return TmpPathGuard(std::move(p), std::move(*f));
        if (f.error().kind != io::IoErrorKind::AlreadyExists) return std::unexpected(f.error());
    }
}

std::expected<TmpPathGuard, io::IoError> TmpPathGuard::create_marked(const fs::path& folder,
                                                                     std::span<const std::uint8_t> mark) {
    if (!mark.empty() && mark.size() != fs_util::MARK_LEN)
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidInput, "marque de fichier temporaire"));
    fs_util::sweep_leftovers(folder);
    for (;;) {
        fs_util::Mark m;
        if (mark.empty())
            m = fs_util::random_mark();
        else
            std::copy(mark.begin(), mark.end(), m.begin());
        fs::path p = folder / (std::string(fs_util::TMP_FILE_PREFIX) + fs_util::suffix_for_mark(m));
        auto f = create_held(p);
        if (!f) {
            if (f.error().kind == io::IoErrorKind::AlreadyExists && mark.empty()) continue;
            return std::unexpected(f.error());
        }
        TmpPathGuard guard(std::move(p), std::move(*f));
        if (auto w = guard.file_.write_all_at(0, m); !w) return std::unexpected(w.error());
        return guard;
    }
}

std::expected<void, io::IoError> TmpPathGuard::place_at(const fs::path& destination) {
    if (!armed_) return std::unexpected(io::IoError::custom(io::IoErrorKind::Other, "fichier temporaire déjà placé"));
    if (auto s = file_.sync(); !s) return s;
#ifdef _WIN32
    // Renaming through the handle moves exactly the file we wrote and checked.
    const std::wstring target = io::long_path(destination);
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.c_str(), name_bytes);
    fs_util::ReadOnlyLifted lifted(destination);
    if (!SetFileInformationByHandle(file_.native(), FileRenameInfo, info, static_cast<DWORD>(buf.size())))
        return std::unexpected(io::IoError::last_os_error());
    lifted.replaced();
    file_.close();
#else
    // The name must still be ours: a link or file swapped in under the
    // temporary name must never be placed.
    if (!file_.is_same_file_as(path_))
        return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidData,
                                                   "le fichier temporaire a été remplacé pendant l'opération"));
    if (::rename(path_.c_str(), destination.c_str()) < 0) return std::unexpected(io::IoError::last_os_error());
    file_.close();
#endif
    armed_ = false;
    // The result is in place: a failing folder flush must not turn that into
    // a reported failure (the caller would believe the old file intact).
    (void)fs_util::sync_folder(fs_util::parent_or_current(destination));
    return {};
}

}  // namespace format
