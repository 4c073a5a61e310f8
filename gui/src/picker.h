// The file picker: a folder pane whose ticked rows go to the selection, the
// ticks themselves (click, control-click, shift-click), and the files dropped
// on the window.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>

#include "app.h"
#include "folder_pane.h"

namespace controller {

struct PickerState : FolderPane {
    PickerState() : FolderPane(PICKER_PANE) {}

    QPointer<SelectedItemModel> selection;
    std::optional<int> range_anchor;
    // Set when a double click has just entered a folder: the release that ends
    // that double click must not tick a row of the new listing.
    bool swallow_next_pointer = false;

protected:
    // A new listing has no anchor and no ticked row.
    void listed(App& app) override;
};

// Lists `folder` in the file picker; a failure shows only on its error line.
inline void navigate_to(App& app, PickerState& picker, const std::filesystem::path& folder) {
    picker.navigate(app, folder);
}

void toggle_single(PickerState& picker, int row, bool value);
int count_selected(const PickerState& picker);
void add_paths_to_selection(PickerState& picker, const std::vector<std::filesystem::path>& paths);
void picker_row_pointer(App& app, PickerState& picker, int row, bool control, bool shift);
// Enters the folder of a valid row; the release of this double click is then swallowed.
void picker_row_double_clicked(App& app, const std::shared_ptr<PickerState>& picker, int row);
void picker_validate(PickerState& picker);

// Window-event hook: every dropped file or folder goes to the selection.
class DropHook : public QObject {
    Q_OBJECT
public:
    DropHook(std::shared_ptr<PickerState> picker, QObject* parent);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::shared_ptr<PickerState> picker_;
};

}  // namespace controller
