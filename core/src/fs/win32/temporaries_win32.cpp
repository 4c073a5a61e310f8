// Temporary files and folders on Windows: removed through the handle that
// made them, placed by a rename through the handle.
#include "fs/win32/win32_files.h"

#include <cstring>
#include <string>
#include <vector>

#include "fs/io_faults.h"
#include "fs/leftovers.h"
#include "fs/temporaries.h"

namespace fs_util {

namespace fs = std::filesystem;

std::expected<io::File, io::IoError> TempDir::make_held(const fs::path& candidate, const Folder*) {
    const std::wstring at = io::long_path(candidate);
    if (!CreateDirectoryW(at.c_str(), nullptr)) {
        if (GetLastError() == ERROR_ALREADY_EXISTS) return io::File();
        return std::unexpected(io::IoError::last_os_error());
    }
    // The owner's handle: it shares deletion, so the folder can still be
    // renamed into place, but not reading, which a sweep would have to.
    // A sweep may be looking at the new, unmarked folder: it leaves it
    // alone at once.
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD err = 0;
    for (int tries = 0; tries < 1000; ++tries) {
        h = CreateFileW(at.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        err = GetLastError();
        if (err != ERROR_SHARING_VIOLATION) break;
        Sleep(1);
    }
    if (h == INVALID_HANDLE_VALUE) {
        if (err == ERROR_FILE_NOT_FOUND) return io::File();  // removed by someone else
        RemoveDirectoryW(at.c_str());
        return std::unexpected(io::IoError::from_os_code(static_cast<int>(err)));
    }
    return io::File(h);
}

std::expected<io::File, io::IoError> TempDir::create_marker(const std::string& name) const {
    const auto at = entry_path(path_, name);
    if (!at) return std::unexpected(at.error());
    HANDLE m = CreateFileW(at->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (m == INVALID_HANDLE_VALUE) return std::unexpected(io::IoError::last_os_error());
    return io::only_disk_file(io::File(m));
}

std::expected<void, io::IoError> TempDir::unmark() {
    if (mark_name_.empty()) return {};
    if (int e = io::injected_fault(io::FaultyCall::Unmark)) return std::unexpected(io::IoError::from_os_code(e));
    const auto at = entry_path(path_, mark_name_);
    if (!at) return std::unexpected(at.error());
    if (!DeleteFileW(at->c_str())) return std::unexpected(io::IoError::last_os_error());
    mark_name_.clear();
    return {};
}

TempDir::~TempDir() {
    if (!owned_) return;
    if (!empty_folder(path_, lock_.native(), mark_name_)) return;  // the mark last
    // The owner's handle lacks DELETE access; one that has it is opened while
    // the owner's is still held, so that no sweep gets in between.
    const io::File removal(CreateFileW(io::long_path(path_).c_str(), DELETE, io::SHARE_ALL, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    const bool marked = removal.is_open() && remove_when_closed(removal.native());
    lock_.close();
    if (!marked) RemoveDirectoryW(io::long_path(path_).c_str());
}

std::expected<Folder, io::IoError> TempDir::folder() const { return Folder::open(path_); }

void TempFile::remove() {
    // Through the handle that made it (with DELETE access), before it closes.
    if (armed_ && file_.is_open() && remove_when_closed(file_.native())) armed_ = false;
    file_.close();
    if (armed_) {
        DeleteFileW(io::long_path(path_).c_str());
        armed_ = false;
    }
}

std::expected<io::File, io::IoError> TempFile::folder_handle(const Folder*) { return io::File(); }

std::expected<io::File, io::IoError> TempFile::create_held(const fs::path& p, const io::File&) {
    // The creation holds it: shared with nobody.
    return io::File::create_new(p);
}

std::expected<void, io::IoError> TempFile::move_over(const fs::path& destination) {
    // Renaming through the handle moves exactly the file we wrote and checked.
    const std::wstring target = io::long_path(destination);
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.c_str(), name_bytes);
    ReadOnlyLifted lifted(destination);
    if (!SetFileInformationByHandle(file_.native(), FileRenameInfo, info, static_cast<DWORD>(buf.size())))
        return std::unexpected(io::IoError::last_os_error());
    lifted.replaced();
    file_.close();
    return {};
}

}  // namespace fs_util
