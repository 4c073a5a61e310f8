/*
 * Turns folders, drives and single paths into display records. list_directory reads a folder
 * through folder_listing, turns each name into text with path_text, builds its full path with
 * entry_path and labels it as a folder or a file; sort_entries then orders the two groups, and the
 * files are appended after the folders. The empty path stands for the drive list, built from
 * folder_listing::drive_roots through drive_entry. describe_path gives the same kind of record for
 * one path, and breadcrumb_segments splits a path into clickable prefixes.
 */
#include "fs_browser.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <QString>

#include "folder_listing.h"
#include "text_rules.h"
#include "utf8.h"

namespace fs_browser {

namespace fs = std::filesystem;
using path_rules::PathStyle;

std::string path_text(const fs::path& p) {
#ifdef _WIN32
    // The native Windows path is wide text, so it goes through UTF-16 to reach UTF-8.
    return utf8::from_utf16(utf8::utf16_of(p.native()));
#else
    // A POSIX native path is raw bytes in no guaranteed encoding, so it is made valid UTF-8 before
    // it is shown.
    return text_rules::to_valid_utf8(p.native());
#endif
}

std::string sort_key(std::string_view name) {
    // Case is folded through QString, so "Beta" sorts after "alpha" even though 'B' is below 'a'
    // as a byte.
    const QString lower = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toLower();
    const QByteArray bytes = lower.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

void sort_entries(std::vector<EntryInfo>& folders, std::vector<EntryInfo>& files) {
    // Each key is computed once per entry, not once per comparison, and indices are sorted instead
    // of whole records.
    const auto sort_group = [](std::vector<EntryInfo>& group) {
        std::vector<std::pair<std::string, std::size_t>> keys;
        keys.reserve(group.size());
        for (std::size_t i = 0; i < group.size(); ++i) keys.emplace_back(sort_key(group[i].name), i);
        // std::string compares as unsigned bytes through char_traits, i.e. by code point.
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<EntryInfo> sorted;
        sorted.reserve(group.size());
        // Records are moved out of group by index, so group holds moved-from entries until it is
        // replaced on the next line.
        for (const auto& k : keys) sorted.push_back(std::move(group[k.second]));
        group = std::move(sorted);
    };
    sort_group(folders);
    sort_group(files);
}

std::string format_size(std::uint64_t bytes) {
    // Below 1024 the exact count is given in bytes, e.g. 1023 gives "1023 o".
    if (bytes < 1024) return std::to_string(bytes) + " o";
    static constexpr const char* units[] = {"Ko", "Mo", "Go", "To"};
    double x = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // The unit is capped at "To", so larger values stay in that unit: 2^50 bytes gives "1024.0
    // To". The unit is chosen before rounding, so 1048575 bytes stays in Ko and prints as "1024.0
    // Ko".
    while (x >= 1024.0 && unit + 1 < std::size(units)) {
        x /= 1024.0;
        ++unit;
    }
    // to_chars is locale-independent and rounds the exact binary value.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
    std::string out(buf, res.ptr);
    out += ' ';
    out += units[unit];
    return out;
}

std::string extension_label(std::string_view path, PathStyle style) {
    const std::optional<std::string> ext = path_rules::extension(path, style);
    // With no extension, or an empty one, the label is the bare word.
    if (!ext || ext->empty()) return "Fichier";
    // The extension is upper-cased through QString, so "pdf" gives "Fichier PDF".
    const QString upper = QString::fromUtf8(ext->data(), static_cast<qsizetype>(ext->size())).toUpper();
    return "Fichier " + upper.toStdString();
}

std::vector<BreadcrumbSegment> breadcrumb_segments(std::string_view path, PathStyle style) {
    // The first segment is always the drive list, with an empty path, matching the empty
    // current_dir that FolderPane uses for the drive list.
    std::vector<BreadcrumbSegment> out{{std::string(DRIVE_LIST_LABEL), ""}};
    std::string acc;
    for (const path_rules::Component& c : path_rules::components(path, style)) {
        // acc is joined before the kind is checked, so each segment's path is the whole prefix up
        // to and including its component. CurDir and ParentDir still enter acc but get no segment
        // of their own.
        acc = path_rules::join(acc, c.text, style);
        switch (c.kind) {
            case path_rules::ComponentKind::CurDir:
            case path_rules::ComponentKind::ParentDir: break;
            case path_rules::ComponentKind::Prefix: out.push_back({text_rules::to_valid_utf8(c.text), acc}); break;
            case path_rules::ComponentKind::RootDir: out.push_back({"/", acc}); break;
            case path_rules::ComponentKind::Normal: out.push_back({text_rules::to_valid_utf8(c.text), acc}); break;
        }
    }
    return out;
}

std::string entry_path(std::string_view folder, std::string_view name, PathStyle style) {
    std::string out(folder);
    // Only a Windows drive letter followed by a colon counts. "C:" with "f" gives "C:f", "C:\"
    // gives "C:\f", "/home" gives "/home/f", and an empty folder gives just the name.
    const bool bare_drive = style == PathStyle::Windows && out.size() == 2 && out[1] == ':' &&
                            ((out[0] >= 'A' && out[0] <= 'Z') || (out[0] >= 'a' && out[0] <= 'z'));
    if (!out.empty() && !path_rules::is_separator(out.back(), style) && !bare_drive)
        out.push_back(path_rules::separator(style));
    out.append(name);
    return out;
}

EntryInfo drive_entry(std::string_view root) {
    std::string letter(root);
    // "C:\" is shown as "C:"; the POSIX root stays "/".
    if (letter.size() == 3 && letter[1] == ':') letter.resize(2);
    return {"Disque local (" + letter + ")", std::string(root), std::string(NO_SIZE), "Lecteur", true};
}

std::string open_error(const io::IoError& error) { return std::string(OPEN_ERROR_PREFIX) + error.display(); }

namespace {

EntryInfo folder_entry(std::string name, std::string path) {
    return {std::move(name), std::move(path), std::string(NO_SIZE), "Dossier", true};
}

EntryInfo file_entry(std::string name, std::string path, std::uint64_t size) {
    // The extension is taken from the full path, which ends with the name, in the native style.
    std::string kind = extension_label(path);
    return {std::move(name), std::move(path), format_size(size), std::move(kind), false};
}

std::vector<EntryInfo> list_drives() {
    std::vector<EntryInfo> out;
    for (const fs::path& root : folder_listing::drive_roots()) out.push_back(drive_entry(path_text(root)));
    return out;
}

}  // namespace

std::expected<std::vector<EntryInfo>, std::string> list_directory(const fs::path& folder) {
    if (folder.empty()) return list_drives();
    const std::string folder_text = path_text(folder);
    // The check runs before folder_listing is called, so a path holding U+0000 never reaches the
    // system.
    if (text_rules::contains_nul(folder_text))
        return std::unexpected(std::string(OPEN_ERROR_PREFIX) + std::string(NUL_IN_PATH));
    auto listed = folder_listing::list(folder);
    if (!listed) return std::unexpected(open_error(listed.error()));
    std::vector<EntryInfo> folders;
    std::vector<EntryInfo> files;
    for (const folder_listing::Entry& e : *listed) {
        std::string name = path_text(e.name);
        // The row's path is built from the display texts, so any replacement characters in a name
        // also appear in its path.
        std::string path = entry_path(folder_text, name);
        if (e.is_dir)
            folders.push_back(folder_entry(std::move(name), std::move(path)));
        else
            files.push_back(file_entry(std::move(name), std::move(path), e.size));
    }
    sort_entries(folders, files);
    // Files are moved behind the sorted folders, so folders always come first.
    folders.insert(folders.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    return folders;
}

std::optional<EntryInfo> describe_path(const fs::path& path) {
    const std::string text = path_text(path);
    if (text_rules::contains_nul(text)) return std::nullopt;
    const auto st = folder_listing::status_following_links(path);
    if (!st) return std::nullopt;
    // When path_rules::file_name finds no last component, the whole path text is used as the name.
    std::string name = path_rules::file_name(text, path_rules::NATIVE).value_or(text);
    if (st->is_dir) return folder_entry(std::move(name), text);
    return file_entry(std::move(name), text, st->size);
}

fs::path home_dir() {
#ifdef _WIN32
    // _wgetenv reads the variable as wide text, so a non-ASCII profile folder survives.
    if (const wchar_t* v = _wgetenv(L"USERPROFILE")) return fs::path(v);
    return fs::path(L"C:\\");
#else
    // USERPROFILE is checked before HOME, on POSIX systems too.
    if (const char* v = std::getenv("USERPROFILE")) return fs::path(v);
    if (const char* v = std::getenv("HOME")) return fs::path(v);
    return fs::path("/");
#endif
}

}  // namespace fs_browser
