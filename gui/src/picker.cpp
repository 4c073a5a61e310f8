#include "picker.h"

#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include "fs_browser.h"
#include "ui_text.h"

namespace controller {

namespace fs = std::filesystem;

void PickerState::listed(App& app) {
    range_anchor.reset();
    app.set_picker_selected_count(0);
}

void toggle_single(PickerState& picker, int row, bool value) {
    if (picker.entries) picker.entries->set_selected(row, value);
}

int count_selected(const PickerState& picker) { return picker.entries ? picker.entries->selected_count() : 0; }

void add_paths_to_selection(PickerState& picker, const std::vector<fs::path>& paths) {
    if (!picker.selection) return;
    QSet<QString> known;
    known.reserve(picker.selection->size() + static_cast<qsizetype>(paths.size()));
    for (const SelectedItem& item : picker.selection->rows()) known.insert(item.path);
    // All the new rows in one insertion: views relayout once, not once per row.
    QList<SelectedItem> added;
    for (const fs::path& p : paths) {
        const QString key = path_qtext(p);
        if (known.contains(key)) continue;
        const std::optional<fs_browser::EntryInfo> info = fs_browser::describe_path(p);
        if (!info) continue;
        added.append(SelectedItem{qtext(info->path), qtext(info->name), qtext(info->size_label), info->is_dir});
        known.insert(key);
    }
    if (!added.isEmpty()) picker.selection->append(added);
}

void picker_row_pointer(App& app, PickerState& picker, int row, bool control, bool shift) {
    // The release that ends a double click which entered a folder belongs to the
    // old listing, whatever row index it carries.
    if (picker.swallow_next_pointer) {
        picker.swallow_next_pointer = false;
        return;
    }
    if (!picker.entries || !picker.entries->valid_row(row)) return;
    if (shift) {
        if (picker.range_anchor) {
            const int lo = std::min(*picker.range_anchor, row);
            const int hi = std::max(*picker.range_anchor, row);
            for (int i = lo; i <= hi; ++i) toggle_single(picker, i, true);
        } else {
            toggle_single(picker, row, true);
            picker.range_anchor = row;
        }
    } else if (control) {
        toggle_single(picker, row, !picker.entries->at(row).selected);
        picker.range_anchor = row;
    } else {
        for (int i = 0; i < picker.entries->size(); ++i) toggle_single(picker, i, i == row);
        picker.range_anchor = row;
    }
    app.set_picker_selected_count(count_selected(picker));
}

void picker_row_double_clicked(App& app, const std::shared_ptr<PickerState>& picker, int row) {
    if (!picker->open_row(app, row)) return;
    picker->swallow_next_pointer = true;
    // Only the release of this same double click is meant.
    std::weak_ptr<PickerState> w = picker;
    QTimer::singleShot(0, &app, [w] {
        if (auto p = w.lock()) p->swallow_next_pointer = false;
    });
}

void picker_validate(PickerState& picker) {
    if (!picker.entries) return;
    std::vector<fs::path> paths;
    for (const FileEntry& e : picker.entries->rows())
        if (e.selected) paths.push_back(to_path(e.path));
    add_paths_to_selection(picker, paths);
}

DropHook::DropHook(std::shared_ptr<PickerState> picker, QObject* parent)
    : QObject(parent), picker_(std::move(picker)) {}

namespace {

// The dropped files are only read, so the drop is answered as a copy (or a link),
// never as the move the source may propose: a source told "moved" deletes its
// originals. A source that offers neither is refused.
bool accept_as_copy(QDropEvent* event) {
    if (event->mimeData() == nullptr || !event->mimeData()->hasUrls()) return false;
    for (const Qt::DropAction action : {Qt::CopyAction, Qt::LinkAction}) {
        if (event->possibleActions().testFlag(action)) {
            event->setDropAction(action);
            event->accept();
            return true;
        }
    }
    event->setDropAction(Qt::IgnoreAction);
    event->ignore();
    return false;
}

}  // namespace

bool DropHook::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
            // No item of the window takes drags, so nobody else would let the
            // platform offer the drop: accept local files here.
            if (accept_as_copy(static_cast<QDragMoveEvent*>(event))) return true;
            break;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            if (!accept_as_copy(drop)) break;
            // The whole drop in one call, in the platform's order.
            const QList<QUrl> urls = drop->mimeData()->urls();
            std::vector<fs::path> paths;
            paths.reserve(static_cast<std::size_t>(urls.size()));
            for (const QUrl& url : urls)
                if (url.isLocalFile()) paths.push_back(to_path(QDir::toNativeSeparators(url.toLocalFile())));
            add_paths_to_selection(*picker_, paths);
            break;
        }
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace controller
