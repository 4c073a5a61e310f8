// Shared pieces of the fuzz targets and the seed writer; files are written
// and read with the tests' helpers (test_files.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "crypto.h"
#include "test_files.h"

namespace fuzz {

// The key every raw-key seed is sealed with, so mutated seeds get past the
// header tag and reach the chunk loop.
inline constexpr std::array<std::uint8_t, crypto::KEY_LEN> FIXED_KEY{
    0x43, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x6b, 0x65, 0x79,
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

inline crypto::RawKey fixed_key() { return crypto::RawKey(std::span<const std::uint8_t, crypto::KEY_LEN>(FIXED_KEY)); }

// A private scratch folder for this process, created once, removed at exit.
const std::filesystem::path& scratch();

// Names directly inside `dir`, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);
// Empties `dir` (keeps the folder itself).
void clear(const std::filesystem::path& dir);

// Reports a broken invariant and aborts, so libFuzzer saves the input.
[[noreturn]] void fail(const std::string& what);

}  // namespace fuzz
