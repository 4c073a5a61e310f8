// Helpers shared by the container tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "format.h"
#include "test_files.h"

namespace format_test {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::pseudo_random_bytes;
using test_support::read_bytes;
using test_support::write_file;
using Kind = format::FormatError::Kind;

inline constexpr crypto::Argon2Params CHEAP = test_support::CHEAP_KDF;

// A fresh folder per test, removed afterwards.
class ScratchTest : public ::testing::Test {
protected:
    // Names in `dir` that start with one of the temporary prefixes.
    std::vector<std::string> leftovers() const { return test_support::temp_leftovers(dir); }
    test_support::ScratchDir scratch;
    const fs::path dir = scratch.path();
};

inline Kind kind_of(const format::Result<void>& r) { return r.error().kind(); }

}  // namespace format_test
