// Browsing handlers of the file picker and the destination browser, and the
// default output names.
#include <algorithm>
#include <cmath>

#include "controller.h"
#include "folder_listing.h"
#include "fs_util.h"
#include "text_rules.h"

namespace controller {

using path_rules::PathStyle;

// The explicit size means embedded NUL bytes are kept and no terminator is searched for.
QString qtext(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// Copies toUtf8's bytes by size, so NUL characters survive the round trip with qtext.
std::string utf8(const QString& text) {
    const QByteArray b = text.toUtf8();
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

fs::path to_path(const QString& text) { return fs_util::path_from_utf8(utf8(text)); }

QString path_qtext(const fs::path& path) { return qtext(fs_browser::path_text(path)); }

// The four strings are converted in order and is_dir is copied. The last flag always starts false.
FileEntry entry_info_to_ui(const fs_browser::EntryInfo& info) {
    return {qtext(info.path), qtext(info.kind_label), qtext(info.name), qtext(info.size_label), info.is_dir, false};
}

namespace {

// Segments come from the folder's UTF-8 text, and each keeps its own path and label.
QList<BreadcrumbSegment> breadcrumb_rows(const fs::path& folder) {
    QList<BreadcrumbSegment> rows;
    for (const auto& seg : fs_browser::breadcrumb_segments(fs_browser::path_text(folder)))
        rows.push_back({qtext(seg.path), qtext(seg.label)});
    return rows;
}

// Space is reserved so that one row per listed entry is appended without regrowth.
QList<FileEntry> entry_rows(const std::vector<fs_browser::EntryInfo>& entries) {
    QList<FileEntry> rows;
    rows.reserve(static_cast<qsizetype>(entries.size()));
    for (const auto& e : entries) rows.push_back(entry_info_to_ui(e));
    return rows;
}

// The shared part of the two typed-path handlers: the folder to list, or the
// error line.
std::expected<fs::path, std::string> typed_folder(const QString& text) {
    // The text is trimmed and any NUL is refused before the filesystem is touched. The status
    // follows links, so a link to a folder is accepted as a folder.
    const std::string trimmed(text_rules::trim(utf8(text)));
    if (text_rules::contains_nul(trimmed))
        return std::unexpected("Chemin introuvable : " + std::string(fs_browser::NUL_IN_PATH));
    const fs::path p = fs_util::path_from_utf8(trimmed);
    const auto st = folder_listing::status_following_links(p);
    if (!st) return std::unexpected("Chemin introuvable : " + st.error().display());
    if (!st->is_dir) return std::unexpected(std::string("Ce chemin n'est pas un dossier."));
    return p;
}

// When path_rules reports no parent, the empty path is returned and passed on unchanged.
fs::path parent_or_empty(const fs::path& p) {
    return fs_util::path_from_utf8(path_rules::parent(fs_browser::path_text(p), path_rules::NATIVE).value_or(""));
}

}  // namespace

// On failure only the picker error line changes; the current folder, rows and anchor stay as they
// were. On success the range anchor is reset and the selected count is set to 0, along with a
// fresh breadcrumb, path field and empty error.
bool navigate_to(App& app, PickerState& picker, const fs::path& folder) {
    auto listed = fs_browser::list_directory(folder);
    if (!listed) {
        app.set_picker_error(qtext(listed.error()));
        return false;
    }
    picker.current_dir = folder;
    picker.range_anchor.reset();
    if (picker.entries) picker.entries->set_rows(entry_rows(*listed));
    app.set_picker_breadcrumb(breadcrumb_rows(folder));
    app.set_picker_path_input(path_qtext(folder));
    app.set_picker_error(QString());
    app.set_picker_selected_count(0);
    return true;
}

// Same steps as navigate_to, without the selection anchor or count.
bool navigate_dest_to(App& app, DestState& dest, const fs::path& folder) {
    auto listed = fs_browser::list_directory(folder);
    if (!listed) {
        app.set_dest_error(qtext(listed.error()));
        return false;
    }
    dest.current_dir = folder;
    if (dest.entries) dest.entries->set_rows(entry_rows(*listed));
    app.set_dest_breadcrumb(breadcrumb_rows(folder));
    app.set_dest_path_input(path_qtext(folder));
    app.set_dest_error(QString());
    return true;
}

// A rejected path shows only its error. An accepted one can still fail at listing, which
// navigate_to reports.
void submit_picker_path(App& app, PickerState& picker, const QString& text) {
    auto folder = typed_folder(text);
    if (!folder) {
        app.set_picker_error(qtext(folder.error()));
        return;
    }
    navigate_to(app, picker, *folder);
}

void submit_dest_path(App& app, DestState& dest, const QString& text) {
    auto folder = typed_folder(text);
    if (!folder) {
        app.set_dest_error(qtext(folder.error()));
        return;
    }
    navigate_dest_to(app, dest, *folder);
}

// With no current folder, nothing happens.
void picker_go_up(App& app, PickerState& picker) {
    if (picker.current_dir.empty()) return;
    navigate_to(app, picker, parent_or_empty(picker.current_dir));
}

void dest_go_up(App& app, DestState& dest) {
    if (dest.current_dir.empty()) return;
    navigate_dest_to(app, dest, parent_or_empty(dest.current_dir));
}

// paths must be non-empty because front() is read. ".enc" is appended to the whole file name. For
// example, "/h/a.txt" gives "/h/a.txt.enc", and "/h/a.txt" with "/x/b" gives "/h/archive.enc",
// placed beside the first path. "archive" is the fallback when no file name is found.
std::string default_output_path(const std::vector<std::string>& paths, PathStyle style) {
    const std::string folder = path_rules::parent(paths.front(), style).value_or("");
    if (paths.size() == 1) {
        const std::string name = path_rules::file_name(paths.front(), style).value_or("archive");
        return path_rules::join(folder, name + ".enc", style);
    }
    return path_rules::join(folder, "archive.enc", style);
}

// The stem from path_rules::file_stem gets "_dechiffre" appended in the container's folder.
// "archive" is used when no stem is found.
std::string default_decrypt_dir(std::string_view container, PathStyle style) {
    const std::string folder = path_rules::parent(container, style).value_or("");
    const std::string stem = path_rules::file_stem(container, style).value_or("archive");
    return path_rules::join(folder, stem + "_dechiffre", style);
}

// Without a selection nothing happens. In decryption mode only the first selected path is used.
// The proposal is split back into a folder and a name, and the name is shown even if listing the
// folder then fails.
void dest_open(App& app, const PickerState& picker, DestState& dest) {
    if (!picker.selection || picker.selection->size() == 0) return;
    std::vector<std::string> paths;
    for (const SelectedItem& item : picker.selection->rows()) paths.push_back(utf8(item.path));
    const std::string output =
        app.get_is_encrypt_mode() ? default_output_path(paths) : default_decrypt_dir(paths.front());
    const std::string folder = path_rules::parent(output, path_rules::NATIVE).value_or("");
    const std::string name = path_rules::file_name(output, path_rules::NATIVE).value_or("");
    dest.output_name = name;
    app.set_dest_filename(qtext(name));
    navigate_dest_to(app, dest, fs_util::path_from_utf8(folder));
}

// The size check rejects any name that splitting shortened. "." and ".." fail because they are not
// Normal components.
bool is_plain_name(std::string_view name, PathStyle style) {
    const auto comps = path_rules::components(name, style);
    return comps.size() == 1 && comps.front().kind == path_rules::ComponentKind::Normal &&
           comps.front().text.size() == name.size();
}

// In Posix style a leading root is enough. Otherwise both a prefix and a root are required, so a
// path with only one of them is not absolute.
bool is_absolute(std::string_view path, PathStyle style) {
    const auto comps = path_rules::components(path, style);
    if (comps.empty()) return false;
    if (style == PathStyle::Posix) return comps.front().kind == path_rules::ComponentKind::RootDir;
    return comps.size() >= 2 && comps[0].kind == path_rules::ComponentKind::Prefix &&
           comps[1].kind == path_rules::ComponentKind::RootDir;
}

// The checks run in order and the first failure wins: NUL in the name, then a non-absolute folder,
// then a name that is not plain. `encrypting` only chooses between "fichier" and "dossier" in the
// wording.
std::optional<std::string> destination_error(std::string_view folder, std::string_view name, bool encrypting,
                                             PathStyle style) {
    const std::string kind = encrypting ? "Nom de fichier invalide" : "Nom de dossier invalide";
    if (text_rules::contains_nul(name)) return kind + " : le nom contient un caractère nul.";
    if (!is_absolute(folder, style))
        return std::string("Ouvrez d'abord un dossier de destination : le résultat ne peut pas être placé ici.");
    if (!is_plain_name(name, style))
        return kind + " : saisissez un nom sans séparateur de chemin, autre que « . » et « .. ».";
    return std::nullopt;
}

// A total of 0 counts as complete. Otherwise the ratio is rounded, so done=1 and total=3 gives 33,
// and the result is clamped to the range 0 to 255.
int progress_percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 100;
    const double pct = std::round(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    return static_cast<int>(std::clamp(pct, 0.0, 255.0));
}

// The index is zero-based and shown one-based: index 0 of 4 gives "Chunk 1 / 4".
std::string chunk_label(std::uint64_t chunk_index, std::uint64_t chunk_count) {
    return "Chunk " + std::to_string(chunk_index + 1) + " / " + std::to_string(chunk_count);
}

// Accepts an optional sign followed by at least one digit; a lone sign or any other character
// gives none. Stopping above 2147483648 inside the loop keeps long long from overflowing and still
// lets "-2147483648" through. "2147483648" without a sign is refused by the final check.
std::optional<int> parse_demo_screen(std::string_view value) {
    std::size_t pos = 0;
    bool negative = false;
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) negative = value[pos++] == '-';
    if (pos == value.size()) return std::nullopt;
    long long n = 0;
    for (; pos < value.size(); ++pos) {
        const char c = value[pos];
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
        if (n > 2147483648LL) return std::nullopt;
    }
    if (negative) n = -n;
    if (n > 2147483647LL) return std::nullopt;
    return static_cast<int>(n);
}

}  // namespace controller
