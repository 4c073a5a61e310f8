#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace fuzz {

const fs::path& scratch() {
    static const test_support::ScratchDir s;
    return s.path();
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void clear(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        std::error_code ec;
        // Extracted folders may be read-only for us only by mode bits; we are
        // their owner, so remove_all works after making them writable.
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(e.path(), ec);
        if (ec) fail("cannot clear " + e.path().string() + ": " + ec.message());
    }
}

void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
    std::abort();
}

}  // namespace fuzz
