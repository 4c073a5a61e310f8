// Internal, POSIX only: what the *_posix.cpp files of the file layer share.
// Included by those files alone.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "file_info.h"
#include "io_error.h"
#include "io_file.h"

namespace io {

// `name` in the open folder `dir` (AT_FDCWD: the current folder) as a regular
// file, opened with `open_flags` (O_RDONLY or O_WRONLY, with O_NOFOLLOW where a
// final link must not be followed). Opening never waits on a FIFO or a device
// (O_NONBLOCK, cleared for writing once the file is known to be regular: it
// changes nothing for reading one); anything else is refused with `refusal`.
// `seen`, when given, receives the metadata read from the open file.
std::expected<File, IoError> open_regular_at(int dir, const char* name, int open_flags, std::string_view refusal,
                                             struct stat* seen = nullptr);

// `name` in the open folder `dir`, as File::open_regular_no_follow_at opens
// it, with the metadata read from the open file in `seen`.
std::expected<File, IoError> open_reading_at(int dir, const char* name, struct stat& seen);

// A new file `name` in the open folder `dir` (AT_FDCWD: the current folder),
// `mode` (0600 unless told; the umask applies), opened with `access`
// (O_WRONLY or O_RDWR); fails if the name exists, links included.
std::expected<File, IoError> create_new_at(int dir, const char* name, int access, unsigned mode = 0600);

}  // namespace io

namespace fs_util {

NodeInfo info_from(const struct stat& st);

inline bool same_node(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder `name` in the open folder `dir`, a final link not followed.
std::expected<io::File, io::IoError> open_folder_at(int dir, const char* name);

// The names in the folder `dir`, "." and ".." left out.
std::expected<std::vector<std::string>, io::IoError> names_at(int dir);

// Empties the open folder `top` without following any link, through handles
// only: each subfolder is opened relative to its parent and left through
// "..", checked to be the folder it was entered from, so that two handles at
// most are open whatever the depth. `last`, a file directly inside, goes
// after everything else (a leftover's mark: until then a kill leaves a
// leftover that a sweep still recognises). False when something stays.
bool empty_folder_at(int top, const std::string& last = {});

}  // namespace fs_util
