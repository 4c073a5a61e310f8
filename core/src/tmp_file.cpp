// Temporary files of the container layer: exclusive creation beside the
// destination and durable placement over it.
#include <cstdio>
#include <cstring>

#include "tmp_file.h"
#include "fs_util.h"

#ifdef _WIN32
#include <windows.h>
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
    file_.close();
    if (armed_) {
        std::error_code ec;
        fs::remove(path_, ec);
        armed_ = false;
    }
}

std::expected<TmpPathGuard, io::IoError> TmpPathGuard::create_in(const fs::path& folder, std::string_view prefix) {
    fs_util::sweep_leftovers(folder);
    for (;;) {
        fs::path p = folder / (std::string(prefix) + fs_util::random_suffix());
        auto f = io::File::create_new(p);
        if (!f) {
            if (f.error().kind != io::IoErrorKind::AlreadyExists) return std::unexpected(f.error());
            continue;
        }
#ifdef _WIN32
        // Created and held (shared with nobody) in one step.
        return TmpPathGuard(std::move(p), std::move(*f));
#else
        // A sweep may lock and remove the file before we lock it: then the
        // name no longer names it, and another name is drawn.
        if (fs_util::take_owner_lock(f->native()) && f->is_same_file_as(p))
            return TmpPathGuard(std::move(p), std::move(*f));
#endif
    }
}

std::expected<void, io::IoError> TmpPathGuard::place_at(const fs::path& destination) {
    if (!armed_) return std::unexpected(io::IoError::custom(io::IoErrorKind::Other, "fichier temporaire déjà placé"));
    if (auto s = file_.sync(); !s) return s;
#ifdef _WIN32
    // Renaming through the handle moves exactly the file we wrote and checked.
    std::error_code ec;
    const std::wstring target = fs::absolute(destination, ec).wstring();
    if (ec) return std::unexpected(io::IoError::from_os_code(ec.value()));
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.c_str(), name_bytes);
    if (!SetFileInformationByHandle(file_.native(), FileRenameInfo, info, static_cast<DWORD>(buf.size())))
        return std::unexpected(io::IoError::last_os_error());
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
