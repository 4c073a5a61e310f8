/*
 * Builds the folders and files that an extraction's records name, always relative to an open
 * folder handle that a FolderStack keeps for the current path. Each record's path is split into
 * parts_. reach moves the stack to the parent by reusing the longest prefix it already holds, then
 * opens folders this extraction made or makes missing ones exclusively. folders_ and children_
 * remember every folder made, and files_ remembers every file made. When a name already exists,
 * these sets decide whether it is a repeat of this extraction's own path, a file/folder clash, or
 * another spelling of an item made here. each_folder afterwards revisits every made folder,
 * children before parents, then the root.
 */
#include "extract/extract_tree.h"

#include <algorithm>

#include "extract/archive_path_rules.h"
#include "path_text.h"

namespace archive::detail {

namespace fs = std::filesystem;

bool is_separator(char c) {
    using archive_path_rules::PathStyle;
    return c == '/' || (archive_path_rules::NATIVE == PathStyle::Windows && c == '\\');
}

// Only NUL is rewritten, into the two characters backslash and 0: "a\0b" becomes "a\\0b"; every
// other byte is kept.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\0')
            out += "\\0";
        else
            out.push_back(c);
    }
    return out;
}

namespace {

ArchiveError io_about(io::IoError e, std::string_view path) {
    return ArchiveError::io_at(std::string(path), std::move(e));
}

// The same archive path names a file in one record and a folder in another.
ArchiveError kind_clash(std::string_view path, bool folder_there) {
    // folder_there picks the message: true when a folder of this extraction already holds the path
    // and a file was wanted.
    return io_about(
        io::IoError::custom(io::IoErrorKind::AlreadyExists, folder_there ? "un dossier de l'archive porte déjà ce nom"
                                                                         : "un fichier de l'archive porte déjà ce nom"),
        path);
}

}  // namespace

// Node 0 is the root, with parent 0 and an empty name. reach and reach_node treat stack level k (1
// to depth) as the k-th folder below the root, tagged with its node index.
EntryTree::EntryTree(const fs_util::Folder& root) : root_(root), stack_(root) { folders_.push_back({0, {}}); }

// The parent is offset by one so that the root, node 0, still changes the key. Different (parent,
// name) pairs can share a key, which is why children_ is a multimap.
std::uint64_t EntryTree::key(std::uint32_t parent, std::string_view name) {
    return std::hash<std::string_view>{}(name) ^ ((std::uint64_t{parent} + 1) * 0x9E3779B97F4A7C15ULL);
}

// Every candidate under the key is checked for both parent and name, so a shared key never yields
// the wrong folder.
std::optional<std::uint32_t> EntryTree::child(std::uint32_t parent, std::string_view name) const {
    const auto [from, to] = children_.equal_range(key(parent, name));
    for (auto it = from; it != to; ++it)
        if (folders_[it->second].parent == parent && folders_[it->second].name == name) return it->second;
    return std::nullopt;
}

bool EntryTree::made(std::uint32_t parent, std::string_view name) const {
    return child(parent, name) || files_.contains(key(parent, name));
}

// Parts are views into `path`, so `path` must outlive their use. Empty and "." parts are dropped:
// "a//./b/" gives {"a", "b"}.
void EntryTree::split(std::string_view path) {
    parts_.clear();
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = i;
        while (j < path.size() && !is_separator(path[j])) ++j;
        const std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts_.push_back(part);
        i = j + 1;
    }
}

std::string EntryTree::joined(std::size_t n) const {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back('/');
        out.append(parts_[i]);
    }
    return out;
}

// Collects names while walking parents up to node 0, then joins them root-first; node 0 gives "".
std::string EntryTree::path_of(std::uint32_t node) const {
    std::vector<std::string_view> names;
    for (; node != 0; node = folders_[node].parent) names.push_back(folders_[node].name);
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out.push_back('/');
        out.append(*it);
    }
    return out;
}

std::expected<const fs_util::Folder*, ArchiveError> EntryTree::reach(std::size_t n) {
    // The part of the path the stack already holds; records mostly follow
    // one another in one folder, or one level apart.
    std::size_t held = 0;
    while (held < n && held < stack_.depth() && folders_[stack_.tag(held + 1)].name == parts_[held]) ++held;
    stack_.truncate(held);
    std::uint32_t node = held == 0 ? 0 : stack_.tag(held);
    // The loop runs through i == n so that the folder at depth n is returned from the top of the
    // stack after the last push.
    for (std::size_t i = held; i <= n; ++i) {
        auto at = stack_.top();
        if (!at) return std::unexpected(io_about(at.error(), joined(i)));
        if (i == n) return *at;
        const fs::path name = path_text::path_from_utf8(parts_[i]);
        // A folder this extraction made earlier is opened again, not made, so a second record
        // inside it is not a clash.
        if (const auto known = child(node, parts_[i])) {
            auto opened = (*at)->open_folder(name);
            if (!opened) return std::unexpected(io_about(opened.error(), joined(i + 1)));
            stack_.push(name, *known, std::move(*opened));
            node = *known;
            continue;
        }
        auto made_now = (*at)->make_folder(name);
        if (!made_now) {
            // Exclusive creation failed on an existing name that this extraction did not make as a
            // folder here; taken decides which error that is.
            if (made_now.error().kind == io::IoErrorKind::AlreadyExists)
                return std::unexpected(taken(**at, node, i, true));
            return std::unexpected(io_about(made_now.error(), joined(i + 1)));
        }
        const auto added = static_cast<std::uint32_t>(folders_.size());
        folders_.push_back({node, std::string(parts_[i])});
        children_.emplace(key(node, parts_[i]), added);
        stack_.push(name, added, std::move(*made_now));
        node = added;
    }
    return std::unexpected(ArchiveError::corrupt());  // not reached
}

ArchiveError EntryTree::taken(const fs_util::Folder& at, std::uint32_t parent, std::size_t i, bool folder) const {
    const std::string_view name = parts_[i];
    // A file where a folder is wanted, or the reverse, both made by this extraction, is reported
    // as a kind clash before the volume is listed.
    if (folder ? files_.contains(key(parent, name)) : child(parent, name).has_value())
        return kind_clash(joined(i + 1), !folder);
    // The volume holds the name as another spelling of something this
    // extraction made here: the one that is the same item, or failing that
    // the one equal but for letter case.
    std::optional<std::string> twin;
    // If listing fails, twin stays empty and the generic "name taken" error follows. If
    // entry_status fails, only the letter-case match can find a twin.
    if (auto listed = at.list()) {
        const auto wanted = at.entry_status(path_text::path_from_utf8(name));
        std::vector<std::pair<std::string, std::optional<fs_util::FileId>>> mine;
        for (const auto& e : *listed) {
            std::string other = path_text::utf8_text(e.name);
            if (other == name || !made(parent, other)) continue;
            mine.emplace_back(std::move(other), e.info ? std::optional(e.info->id) : std::nullopt);
        }
        // Preferred: an entry this extraction made whose file id equals that of the wanted name,
        // meaning the volume resolved both spellings to one item.
        for (const auto& [other, id] : mine)
            if (!twin && wanted && id == wanted->id) twin = other;
        // Fallback: an entry made here that is equal to the wanted name under case folding.
        const std::string folded = case_fold_key(name);
        for (const auto& [other, id] : mine)
            if (!twin && case_fold_key(other) == folded) twin = other;
    }
    if (!twin)
        return io_about(io::IoError::custom(io::IoErrorKind::AlreadyExists, "ce nom est déjà pris sur ce volume"),
                        joined(i + 1));
    const std::string above = joined(i);
    // Reports the twin's full archive path beside the path of this record.
    return ArchiveError::path_collision(above.empty() ? *twin : above + "/" + *twin, joined(i + 1));
}

std::expected<void, ArchiveError> EntryTree::make_folder(std::string_view path) {
    split(path);
    if (auto r = reach(parts_.size()); !r) return std::unexpected(r.error());
    return {};
}

std::expected<MadeFile, ArchiveError> EntryTree::make_file(std::string_view path) {
    split(path);
    const std::size_t n = parts_.size();
    // Expects at least one part, since parts_.back() is read. Only the parent folders are reached,
    // with n - 1 parts.
    auto at = reach(n - 1);
    if (!at) return std::unexpected(at.error());
    const std::uint32_t parent = n == 1 ? 0 : stack_.tag(n - 1);
    const std::string_view last = parts_.back();
    // The name is already a folder made by this extraction, so the file is refused.
    if (child(parent, last)) return std::unexpected(kind_clash(joined(n), true));
    const fs::path name = path_text::path_from_utf8(last);
    const std::uint64_t k = key(parent, last);
    auto created = (*at)->create_file(name);
    if (created) {
        files_.insert(k);
        return MadeFile{std::move(*created), true, k};
    }
    if (created.error().kind != io::IoErrorKind::AlreadyExists)
        return std::unexpected(io_about(created.error(), joined(n)));
    // An existing name is accepted only if an earlier record of this same path made it; that file
    // is reopened with fresh false. Any other existing name goes to taken.
    if (!files_.contains(k)) return std::unexpected(taken(**at, parent, n - 1, false));
    auto again = (*at)->open_file_for_write(name);
    if (!again) return std::unexpected(io_about(again.error(), joined(n)));
    return MadeFile{std::move(*again), false, k};
}

// Opens the existing file for write without consulting files_; missing parent folders are still
// made by reach.
std::expected<io::File, ArchiveError> EntryTree::open_file_again(std::string_view path) {
    split(path);
    auto at = reach(parts_.size() - 1);
    if (!at) return std::unexpected(at.error());
    auto f = (*at)->open_file_for_write(path_text::path_from_utf8(parts_.back()));
    if (!f) return std::unexpected(io_about(f.error(), joined(parts_.size())));
    return std::move(*f);
}

std::expected<const fs_util::Folder*, io::IoError> EntryTree::reach_node(std::uint32_t node) {
    std::vector<std::uint32_t> down;  // from the root's child to `node`
    for (std::uint32_t n = node; n != 0; n = folders_[n].parent) down.push_back(n);
    std::reverse(down.begin(), down.end());
    std::size_t held = 0;
    while (held < down.size() && held < stack_.depth() && stack_.tag(held + 1) == down[held]) ++held;
    stack_.truncate(held);
    for (std::size_t i = held; i < down.size(); ++i) {
        auto at = stack_.top();
        if (!at) return std::unexpected(at.error());
        const fs::path name = path_text::path_from_utf8(folders_[down[i]].name);
        auto opened = (*at)->open_folder(name);
        if (!opened) return std::unexpected(opened.error());
        stack_.push(name, down[i], std::move(*opened));
    }
    return stack_.top();
}

std::expected<void, ArchiveError> EntryTree::each_folder(
    const std::function<bool(fs_util::Folder, std::string)>& take) {
    // The last made first: the stack still holds the deepest path, and each
    // folder is opened at most once more.
    for (auto node = static_cast<std::uint32_t>(folders_.size() - 1); node > 0; --node) {
        auto at = reach_node(node);
        if (!at) return std::unexpected(io_about(at.error(), path_of(node)));
        // "." gives a handle of its own that stays valid after the stack moves on.
        auto own = (*at)->open_folder(".");
        if (!own) return std::unexpected(io_about(own.error(), path_of(node)));
        // A false answer ends the walk early with success, and the root is then not visited.
        if (!take(std::move(*own), path_of(node))) return {};
    }
    stack_.truncate(0);
    auto own = root_.open_folder(".");
    if (!own) return std::unexpected(ArchiveError::io(own.error()));
    // The root is handed over last, and take's answer for it does not matter.
    take(std::move(*own), {});
    return {};
}

}  // namespace archive::detail
