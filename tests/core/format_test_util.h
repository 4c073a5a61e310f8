// Helpers shared by the container tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "format.h"

namespace format_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Kind = format::FormatError::Kind;

// The cheapest cost the policy allows, so tests stay fast.
inline constexpr crypto::Argon2Params CHEAP{8192, 1, 1};

inline Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

inline void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A fresh folder per test, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("corvane-test-" + fs_util::random_suffix());
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Names in `dir` that start with the container layer's temporary prefix.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            const auto name = e.path().filename().string();
            if (name.starts_with(".corvane-")) out.push_back(name);
        }
        return out;
    }
    fs::path dir;
};

inline Kind kind_of(const format::Result<void>& r) { return r.error().kind(); }

}  // namespace format_test
