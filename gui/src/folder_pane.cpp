/*
 * A folder pane shared by the picker and the destination browser. It lists folders, handles typed
 * paths, going up and opening folder rows, and reports each result through the App setters named
 * in its PaneBinding, which are called as member pointers with `app.*`. install_pane_handlers
 * wires the three navigation callbacks of whichever pane it is given.
 */
#include "folder_pane.h"

#include <expected>
#include <string>

#include "folder_listing.h"
#include "path_text.h"
#include "path_rules.h"
#include "text_rules.h"
#include "ui_text.h"
#include "weak_handler.h"

namespace controller {

namespace fs = std::filesystem;

// The selection flag always starts false.
FileEntry entry_info_to_ui(const fs_browser::EntryInfo& info) {
    return {qtext(info.path), qtext(info.kind_label), qtext(info.name), qtext(info.size_label), info.is_dir, false};
}

namespace {

QList<BreadcrumbSegment> breadcrumb_rows(const fs::path& folder) {
    QList<BreadcrumbSegment> rows;
    for (const auto& seg : fs_browser::breadcrumb_segments(fs_browser::path_text(folder)))
        rows.push_back({qtext(seg.path), qtext(seg.label)});
    return rows;
}

QList<FileEntry> entry_rows(const std::vector<fs_browser::EntryInfo>& entries) {
    QList<FileEntry> rows;
    rows.reserve(static_cast<qsizetype>(entries.size()));
    for (const auto& e : entries) rows.push_back(entry_info_to_ui(e));
    return rows;
}

// The folder a typed path names, or the error line.
std::expected<fs::path, std::string> typed_folder(const QString& text) {
    // Leading and trailing blanks are trimmed first, and NUL is refused before any status call.
    // Links are followed, so a link to a folder is accepted.
    const std::string trimmed(text_rules::trim(utf8(text)));
    if (text_rules::contains_nul(trimmed))
        return std::unexpected("Chemin introuvable : " + std::string(fs_browser::NUL_IN_PATH));
    const fs::path p = path_text::path_from_utf8(trimmed);
    const auto st = folder_listing::status_following_links(p);
    if (!st) return std::unexpected("Chemin introuvable : " + st.error().display());
    if (!st->is_dir) return std::unexpected(std::string("Ce chemin n'est pas un dossier."));
    return p;
}

// An empty path results when no parent is found.
fs::path parent_or_empty(const fs::path& p) {
    return path_text::path_from_utf8(path_rules::parent(fs_browser::path_text(p), path_rules::NATIVE).value_or(""));
}

}  // namespace

// On failure only this pane's error line changes, and current_dir keeps its old value. listed(app)
// runs only after a successful listing and after the breadcrumb, path field and error are
// refreshed.
bool FolderPane::navigate(App& app, const fs::path& folder) {
    auto listing = fs_browser::list_directory(folder);
    if (!listing) {
        (app.*binding_.set_error)(qtext(listing.error()));
        return false;
    }
    current_dir = folder;
    if (entries) entries->set_rows(entry_rows(*listing));
    (app.*binding_.set_breadcrumb)(breadcrumb_rows(folder));
    (app.*binding_.set_path_input)(path_qtext(folder));
    (app.*binding_.set_error)(QString());
    listed(app);
    return true;
}

// Errors from the typed path go to this pane's error line. Listing errors are reported by
// navigate.
void FolderPane::submit_path(App& app, const QString& text) {
    auto folder = typed_folder(text);
    if (!folder) {
        (app.*binding_.set_error)(qtext(folder.error()));
        return;
    }
    navigate(app, *folder);
}

// Does nothing without a current folder.
void FolderPane::go_up(App& app) {
    if (current_dir.empty()) return;
    navigate(app, parent_or_empty(current_dir));
}

// The entry is copied because navigate replaces the model's rows, which would leave a reference
// dangling. Returns false for an invalid row, a file row, or a failed listing.
bool FolderPane::open_row(App& app, int row) {
    if (!entries || !entries->valid_row(row)) return false;
    const FileEntry entry = entries->at(row);
    return entry.is_dir && navigate(app, to_path(entry.path));
}

// Each of the three handlers captures the pane by shared_ptr and is registered through the
// binding's member pointers, so the same code serves both panes.
void install_pane_handlers(App& app, const std::shared_ptr<FolderPane>& pane) {
    const WeakApp weak = app.as_weak();
    const PaneBinding& binding = pane->binding();
    (app.*
     binding.on_navigate)(with_app(weak, [pane](App& a, const QString& path) { pane->navigate(a, to_path(path)); }));
    (app.*binding.on_go_up)(with_app(weak, [pane](App& a) { pane->go_up(a); }));
    (app.*
     binding.on_path_submitted)(with_app(weak, [pane](App& a, const QString& text) { pane->submit_path(a, text); }));
}

}  // namespace controller
