// The relative-path check against an independent statement of the rule
// (POSIX separators): accepted paths come back unchanged and, joined to a
// root, never leave it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "extract.h"
#include "fuzz_support.h"

namespace {

// The reference rule requires a path that is relative, has no NUL, has no "..", and does not start
// with "."; backslashes count as ordinary characters, so "C:\x" is one name.
bool safe_by_rule(std::string_view p) {
    if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return false;
    std::vector<std::string_view> comps;
    std::size_t i = 0;
    // Looping while i <= size still reaches the last component, and empty pieces from "//" or a
    // trailing '/' are dropped, so "a//b/" gives {a, b}.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) comps.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    // Only a leading "." is refused, so "./a" fails while "a/./b" passes.
    if (comps.empty() || comps.front() == ".") return false;
    bool has_name = false;
    for (auto c : comps) {
        // ".." fails anywhere, even where the result would stay inside, as in "a/..".
        if (c == "..") return false;
        if (c != ".") has_name = true;
    }
    return has_name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto r = archive::validate_relative_path(text);
    if (r.has_value() != safe_by_rule(text))
        fuzz::fail(std::string("verdict differs from the rule: check says ") + (r ? "safe" : "unsafe"));
    if (r) {
        if (*r != text) fuzz::fail("accepted path was rewritten");
        // The join and the normalisation are purely lexical, so this root need not exist on disk.
        const std::filesystem::path root = "/sandbox/root";
        const auto joined = (root / *r).lexically_normal();
        const auto rel = joined.lexically_relative(root);
        // After normalising, the path relative to root must be non-empty, not absolute, and must
        // not climb out.
        if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) fuzz::fail("accepted path leaves the root");
    } else if (r.error().kind() != archive::ArchiveError::Kind::UnsafePath) {
        fuzz::fail("refusal is not UnsafePath");
    }
    return 0;
}
