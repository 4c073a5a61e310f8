/*
 * Records, for each item an extraction makes or opens, the hash of the normal form of the archive
 * path that did so, keyed by the identity the volume reports for the item. A second, different
 * path reaching the same identity becomes a path collision. claim_parents claims the folders above
 * a path from the top down, and explain_failure walks a path's prefixes looking for an item owned
 * by another path. The error names the volume's own spelling, rebuilt by spelled_on_disk, which
 * matches identities within each folder's listing.
 */
#include "extract_identities.h"

#include <system_error>

namespace archive::detail {

namespace fs = std::filesystem;

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

namespace {

std::uint64_t path_hash(std::string_view normal) { return std::hash<std::string_view>{}(normal); }

// Calls `f` with every prefix of a normal form that ends at a component, the
// whole path last; stops when `f` answers false.
template <class F>
void for_each_prefix(std::string_view normal, F&& f) {
    // The loop runs to size() inclusive so the whole path comes last: for "a/b/c", f sees "a",
    // "a/b", then "a/b/c"; an empty form gives one call with "".
    for (std::size_t i = 0; i <= normal.size(); ++i) {
        if (i == normal.size() || normal[i] == '/') {
            if (!f(normal.substr(0, i))) return;
        }
    }
}

}  // namespace

std::string normal_form(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = i;
        while (j < path.size() && !is_separator(path[j])) ++j;
        const std::string_view comp = path.substr(i, j - i);
        i = j + 1;
        // Separators in a row, a trailing separator and "." all give components that are dropped,
        // so "/a//./b/" becomes "a/b"; ".." is kept as it stands.
        if (comp.empty() || comp == ".") continue;
        if (!out.empty()) out.push_back('/');
        out.append(comp);
    }
    return out;
}

fs::path EntryIdentities::target(std::string_view path) const { return root_ / fs_util::path_from_utf8(path); }

std::expected<void, ArchiveError> EntryIdentities::claim(std::string_view path, const fs_util::FileId& id) {
    const std::string normal = normal_form(path);
    // try_emplace keeps the first owner; a repeated record of the same path matches its hash and
    // passes.
    const auto [it, inserted] = owners_.try_emplace(id, path_hash(normal));
    if (inserted || it->second == path_hash(normal)) return {};
    return std::unexpected(ArchiveError::path_collision(spelled_on_disk(normal), normal));
}

std::expected<void, ArchiveError> EntryIdentities::claim_existing(std::string_view path) {
    auto st = fs_util::symlink_status(target(path));
    if (!st) return std::unexpected(ArchiveError::io(st.error()));
    return claim(path, st->id);
}

std::expected<void, ArchiveError> EntryIdentities::claim_parents(std::string_view path) {
    const std::string normal = normal_form(path);
    const std::size_t cut = normal.rfind('/');
    // A path with no '/' lies directly under the root, where there is no folder to claim.
    if (cut == std::string::npos) return {};
    const std::string_view parent = std::string_view(normal).substr(0, cut);
    // Entries in the same folder as the last one skip the whole walk.
    if (parent == parents_done_) return {};
    std::expected<void, ArchiveError> result;
    for_each_prefix(parent, [&](std::string_view p) {
        // Folders above the last claimed one are claimed already.
        const bool done = parents_done_.size() >= p.size() && parents_done_.starts_with(p) &&
                          (parents_done_.size() == p.size() || parents_done_[p.size()] == '/');
        if (!done) result = claim_existing(p);
        return result.has_value();
    });
    // Set only on success, so after a failure the next call walks the same folders again.
    if (result) parents_done_.assign(parent);
    return result;
}

std::optional<ArchiveError> EntryIdentities::explain_failure(std::string_view path) const {
    std::optional<ArchiveError> found;
    for_each_prefix(normal_form(path), [&](std::string_view p) {
        auto st = fs_util::symlink_status(target(p));
        if (!st) return false;  // nothing there, nor below
        found = collision(p, st->id);
        return !found;
    });
    return found;
}

std::optional<ArchiveError> EntryIdentities::collision(std::string_view normal, const fs_util::FileId& id) const {
    const auto it = owners_.find(id);
    // No owner recorded, or the same path made it: nothing to explain.
    if (it == owners_.end() || it->second == path_hash(normal)) return std::nullopt;
    return ArchiveError::path_collision(spelled_on_disk(normal), normal);
}

std::string EntryIdentities::spelled_on_disk(std::string_view normal) const {
    std::string out;
    fs::path given = root_;
    fs::path found = root_;
    for_each_prefix(normal, [&](std::string_view p) {
        const std::size_t slash = p.rfind('/');
        const std::string_view comp = slash == std::string_view::npos ? p : p.substr(slash + 1);
        given /= fs_util::path_from_utf8(comp);
        std::string name(comp);
        // For each component, the item at the archive's spelling is found, then the folder already
        // resolved in the volume's spelling is scanned for an entry with the same identity; when
        // the lookup or the scan finds nothing, the archive's spelling is kept, and a listing
        // error ends the scan without failing.
        if (auto want = fs_util::symlink_status(given)) {
            std::error_code ec;
            for (fs::directory_iterator it(found, ec), end; !ec && it != end; it.increment(ec)) {
                auto st = fs_util::symlink_status(it->path());
                if (st && st->id == want->id) {
                    name = fs_util::utf8_text(it->path().filename());
                    break;
                }
            }
        }
        if (!out.empty()) out.push_back('/');
        out += name;
        found /= fs_util::path_from_utf8(name);
        return true;
    });
    return out;
}

}  // namespace archive::detail
