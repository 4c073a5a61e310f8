// Files and folders for every test, of the engine and of the GUI alike:
// scratch folders, small files, pseudo-random bytes and the pipeline's
// temporaries. No test framework here: a helper that cannot do its job
// throws, which fails the test under GoogleTest and Qt Test both.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

// The cheapest cost the password policy allows, so tests stay fast.
inline constexpr crypto::Argon2Params CHEAP_KDF{
    crypto::Argon2Params::MIN_MEMORY_KIB, crypto::Argon2Params::MIN_ITERATIONS, crypto::Argon2Params::MIN_PARALLELISM};

// A fresh folder under the system temp folder, removed with its content
// (read-only and immutable flags lifted first).
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// The environment assignment for a child run under strace: LeakSanitizer
// cannot work under ptrace, so a sanitized child would abort at its exit.
inline std::string traced_child_env() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS='" + std::string(asan ? asan : "") + ":detect_leaks=0'";
}

// The bytes of a text, as they are.
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Replaces the file's content; the folder must exist.
void write_file(const std::filesystem::path& p, std::string_view content);
void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> content);
// The whole content; empty when the file cannot be read.
std::string read_file(const std::filesystem::path& p);
Bytes read_bytes(const std::filesystem::path& p);

// The same `n` bytes for the same seed, on every platform.
Bytes pseudo_random_bytes(std::size_t n, std::uint32_t seed = 1);

// Every path below `root` (relative, "/"-separated, sorted), folders with a trailing "/",
// files followed by "=" and their content.
std::vector<std::string> tree_listing(const std::filesystem::path& root);

// Names starting with one of the pipeline's temporary prefixes found in `folder` (not recursive).
std::vector<std::string> temp_leftovers(const std::filesystem::path& folder);

// Makes a folder refuse new entries, even for root (chattr +i there). Returns
// false when the platform cannot do it. undo_read_only lifts it.
bool make_read_only(const std::filesystem::path& folder);
void undo_read_only(const std::filesystem::path& folder);

}  // namespace test_support
