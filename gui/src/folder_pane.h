// One in-app browser of folders, as the file picker and the destination
// browser each have one: the model its rows go to, the folder it lists, and
// the App members through which it shows the listing and takes the user's
// navigation.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <QList>
#include <QPointer>
#include <QString>

#include "app.h"
#include "fs_browser.h"

namespace controller {

// The App members of one browser.
struct PaneBinding {
    void (App::*set_error)(const QString&);
    void (App::*set_breadcrumb)(const QList<BreadcrumbSegment>&);
    void (App::*set_path_input)(const QString&);
    void (App::*on_navigate)(std::function<void(QString)>);
    void (App::*on_go_up)(std::function<void()>);
    void (App::*on_path_submitted)(std::function<void(QString)>);
};

inline constexpr PaneBinding PICKER_PANE{&App::set_picker_error,      &App::set_picker_breadcrumb,
                                         &App::set_picker_path_input, &App::on_picker_navigate,
                                         &App::on_picker_go_up,       &App::on_picker_path_submitted};
inline constexpr PaneBinding DEST_PANE{&App::set_dest_error,   &App::set_dest_breadcrumb, &App::set_dest_path_input,
                                       &App::on_dest_navigate, &App::on_dest_go_up,       &App::on_dest_path_submitted};

class FolderPane {
public:
    explicit FolderPane(const PaneBinding& binding) : binding_(binding) {}
    virtual ~FolderPane() = default;
    FolderPane(const FolderPane&) = delete;
    FolderPane& operator=(const FolderPane&) = delete;

    QPointer<FileEntryModel> entries;
    // The folder listed; the empty path is the drive list.
    std::filesystem::path current_dir;

    // Lists `folder` into the pane and answers whether it could; a failure
    // only shows on the error line, the previous listing stays.
    bool navigate(App& app, const std::filesystem::path& folder);
    // Typed path: trimmed, must exist and be a folder; the error goes to the line.
    void submit_path(App& app, const QString& text);
    // The parent folder, or the drive list above a root; nothing at the drive list.
    void go_up(App& app);
    // The folder (or drive) of a valid row, listed; false for a file or an invalid row.
    bool open_row(App& app, int row);

    const PaneBinding& binding() const { return binding_; }

protected:
    // What else a successful listing resets, once the pane's own properties are written.
    virtual void listed(App&) {}

private:
    PaneBinding binding_;
};

// The pane's navigate, go up and typed-path handlers, installed on the App.
void install_pane_handlers(App& app, const std::shared_ptr<FolderPane>& pane);

FileEntry entry_info_to_ui(const fs_browser::EntryInfo& info);

}  // namespace controller
