/*
 * Helpers for the files of a test: ScratchDir creates a uniquely named folder under the system
 * temp folder and removes it with everything inside when destroyed. It first lifts any protection
 * make_read_only set on its folders; the other functions write, read, list and generate test
 * content.
 */
#include "test_files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "temporary_names.h"
#include "folder.h"

namespace fs = std::filesystem;

namespace test_support {

ScratchDir::ScratchDir() {
    // The random suffix keeps concurrent tests out of each other's folders; create_directories
    // throws on failure.
    path_ = fs::temp_directory_path() / ("corvane-test-" + fs_util::random_suffix());
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // Errors are only collected, so the destructor never throws; the walk stops at the first one.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Symlinks to folders are skipped, so nothing outside the tree has its mode changed.
        if (it->is_directory(ec) && !it->is_symlink(ec)) undo_read_only(it->path());
    }
    undo_read_only(path_);
    // Through handles first: a tree deeper than PATH_MAX allows goes too.
    if (auto top = fs_util::Folder::open(path_)) (void)fs_util::remove_contents(*top);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, std::string_view content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the check so that a failure of the final flush also throws.
    f.close();
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

void write_file(const fs::path& p, std::span<const std::uint8_t> content) {
    write_file(p, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    // An unopenable file leaves the stream failed, and the iterator range is empty.
    return std::string(std::istreambuf_iterator<char>(f), {});
}

Bytes read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
    // mt19937's sequence is fixed by the standard; each byte is the low 8 bits of one output.
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

std::vector<std::string> tree_listing(const fs::path& root) {
    std::vector<std::string> out;
    // No error_code here: a missing or unreadable root throws.
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).generic_string();
        if (e.is_directory())
            out.push_back(rel + "/");
        else
            out.push_back(rel + "=" + read_file(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> temp_leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing folder gives an empty list rather than an exception.
    for (auto& e : fs::directory_iterator(folder, ec)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(fs_util::TMP_FILE_PREFIX) || name.starts_with(fs_util::TMP_DIR_PREFIX))
            out.push_back(name);
    }
    return out;
}

#ifdef _WIN32
// A folder's read-only attribute does not stop new entries on Windows.
bool make_read_only(const fs::path&) { return false; }
// Nothing to undo, since make_read_only never changes anything here.
void undo_read_only(const fs::path&) {}
#else
bool make_read_only(const fs::path& folder) {
    // Root ignores permission bits, so it gets the immutable attribute instead; the result is true
    // only when chattr exits with status 0.
    if (::geteuid() != 0) return ::chmod(folder.c_str(), 0555) == 0;
    std::string cmd = "chattr +i '" + folder.string() + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// chmod 0755 runs for every user, giving the owner write access again after either kind of
// protection.
void undo_read_only(const fs::path& folder) {
    if (::geteuid() == 0) {
        std::string cmd = "chattr -i '" + folder.string() + "' 2>/dev/null";
        [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
    ::chmod(folder.c_str(), 0755);
}
#endif

}  // namespace test_support
