// Start-up of the controller: licence data, state objects, the 23 handlers in
// their order, the drop hook and the demonstration variables.
#include "controller.h"

#include <QQuickWindow>

#include "demo_variables.h"
#include "fs_browser.h"
#include "path_text.h"
#include "licence_data.h"
#include "palette.h"
#include "ui_text.h"
#include "weak_handler.h"

namespace controller {

// Static, so it needs only the App. It fills four App properties: the core version, the
// application's licence notice, one licence row per parsed third-party component, and the
// third-party licence text split into paragraphs. Each component row holds its expression, then
// its name and version joined by one space, then an empty third field.
void Controller::load_licence_data(App& app) {
    app.set_core_version(qtext(licence_data::CORE_VERSION));
    app.set_app_license(
        qtext(licence_data::texte_licence(licence_data::read_resource(licence_data::APP_LICENSE_NOTICE))));
    QList<LibraryLicense> rows;
    for (const auto& row :
         licence_data::parse_component_table(licence_data::read_resource(licence_data::THIRD_PARTY_LICENSES)))
        rows.push_back({qtext(row.expression), qtext(row.name + " " + row.version), QString()});
    app.set_licenses(rows);
    QList<QString> paragraphs;
    for (const auto& p :
         licence_data::split_paragraphs(licence_data::read_resource(licence_data::THIRD_PARTY_LICENSE_TEXT)))
        paragraphs.push_back(qtext(p));
    app.set_license_texts(paragraphs);
}

// Every state object is constructed here before any handler is registered. Because the states are
// held by shared_ptr, each handler can capture its own copy and never needs `this`.
Controller::Controller(App& app)
    : app_(app),
      picker_(std::make_shared<PickerState>()),
      dest_(std::make_shared<DestState>()),
      passwords_(std::make_shared<PasswordUiState>()),
      operation_(std::make_shared<EncryptionState>()),
      worker_(std::make_shared<WorkerSlot>()) {
    set_up_picker();
    set_up_destination();
    set_up_operations();
}

void Controller::set_up_picker() {
    // The same model objects go to the App and into the picker state, so the handlers rewrite
    // exactly the rows the App displays.
    auto* entries = new FileEntryModel;
    app_.set_picker_entries(entries);
    auto* selection = new SelectedItemModel;
    app_.set_selected_items(selection);
    picker_->entries = entries;
    picker_->selection = selection;
    picker_->current_dir = fs_browser::home_dir();
    // The drop hook is created only when the App has a window, and it shares the picker state.
    // hook_ is a QPointer, so the destructor sees null if the hook has already been destroyed.
    if (QQuickWindow* window = app_.window()) {
        hook_ = new DropHook(picker_, window);
        window->installEventFilter(hook_);
    }

    // The lambdas capture shared state pointers and never `this`. The handlers that need the App
    // receive it through with_app and the weak handle.
    const WeakApp weak = app_.as_weak();
    auto picker = picker_;
    app_.on_picker_open(with_app(weak, [picker](App& a) { navigate_to(a, *picker, picker->current_dir); }));
    install_pane_handlers(app_, picker);
    app_.on_picker_row_pointer(with_app(weak, [picker](App& a, int row, bool control, bool shift) {
        picker_row_pointer(a, *picker, row, control, shift);
    }));
    app_.on_picker_row_double_clicked(
        with_app(weak, [picker](App& a, int row) { picker_row_double_clicked(a, picker, row); }));
    // Validate and remove never touch the App, so they are registered without with_app. Cancel is
    // registered as a handler that does nothing.
    app_.on_picker_validate([picker] { picker_validate(*picker); });
    app_.on_picker_cancel([] {});
    // A null selection model makes removal a no-op.
    app_.on_remove_selected_item([picker](int row) {
        if (picker->selection) picker->selection->remove(row);
    });
}

void Controller::set_up_destination() {
    auto* entries = new FileEntryModel;
    app_.set_dest_entries(entries);
    dest_->entries = entries;
    dest_->current_dir = fs_browser::home_dir();

    const WeakApp weak = app_.as_weak();
    auto picker = picker_;
    auto dest = dest_;
    app_.on_dest_open(with_app(weak, [picker, dest](App& a) { dest_open(a, *picker, *dest); }));
    install_pane_handlers(app_, dest);
    app_.on_dest_row_clicked(with_app(weak, [dest](App& a, int row) { dest_row_clicked(a, *dest, row); }));
    app_.on_dest_row_double_clicked(with_app(weak, [dest](App& a, int row) { dest->open_row(a, row); }));
    // The typed name is stored as UTF-8 without any check. It is validated only when dest_confirm
    // runs.
    app_.on_dest_filename_edited([dest](const QString& text) { dest->output_name = utf8(text); });
    // If the App can no longer be reached, encryption mode is assumed. In destination_error that
    // choice changes only the wording of the error line.
    app_.on_dest_confirm([weak, dest] {
        App* a = weak.get();
        dest_confirm(*dest, a ? a->get_is_encrypt_mode() : true);
    });
}

void Controller::set_up_operations() {
    const WeakApp weak = app_.as_weak();
    auto passwords = passwords_;
    auto operation = operation_;
    auto dest = dest_;
    // The start handlers capture this bundle by copy: the weak App handle plus the operation,
    // worker, password, picker and destination states.
    const OperationContext ctx{weak, operation_, worker_, passwords_, picker_, dest_};
    // Each edit replaces the stored text with a WipedText built from the whole field, then
    // refreshes the password display.
    app_.on_password_edited(with_app(weak, [passwords](App& a, const QString& text) {
        passwords->password_text = WipedText::from_qstring(text);
        update_password_display(a, *passwords);
    }));
    app_.on_confirm_edited(with_app(weak, [passwords](App& a, const QString& text) {
        passwords->confirm_text = WipedText::from_qstring(text);
        update_password_display(a, *passwords);
    }));
    app_.on_start_encryption([ctx] { start_encryption(ctx); });
    app_.on_cancel_encryption([operation] { operation->cancel(); });
    // Switching mode clears both password fields and drops any confirmed destination and its
    // error. No destination checked under the previous mode survives the switch.
    app_.on_mode_changed(with_app(weak, [passwords, dest](App& a) {
        passwords->password_text.clear();
        passwords->confirm_text.clear();
        update_password_display(a, *passwords);
        dest->chosen_destination.reset();
        dest->chosen_error.reset();
    }));
    app_.on_start_decryption([ctx] { start_decryption(ctx); });
}

// shutdown runs first, so a running worker is cancelled and joined before the hook is removed. If
// the window is already gone, the hook is only deleted.
Controller::~Controller() {
    shutdown();
    if (hook_) {
        if (QQuickWindow* window = app_.window()) window->removeEventFilter(hook_);
        delete hook_;
    }
}

// Each variable is handled on its own, and an absent one leaves its setting untouched. The screen
// value is applied only if parse_demo_screen accepts it. Dark mode is on only for exactly "1". A
// picker folder opens the picker and lists that folder; if listing fails, only the picker error
// line shows it.
void Controller::apply_demo_variables(const std::function<std::optional<std::string>(const char*)>& getenv) {
    if (const auto screen = getenv("CORVANE_GUI_DEMO_SCREEN")) {
        if (const auto n = parse_demo_screen(*screen)) app_.set_current_screen(*n);
    }
    if (const auto dark = getenv("CORVANE_GUI_DEMO_DARK")) {
        if (Palette* palette = app_.palette()) palette->set_dark(*dark == "1");
    }
    if (const auto folder = getenv("CORVANE_GUI_DEMO_PICKER_PATH")) {
        app_.set_show_picker(true);
        navigate_to(app_, *picker_, path_text::path_from_utf8(*folder));
    }
}

// The cancel flag must be raised before joining, otherwise join would wait for the whole operation
// to finish.
void Controller::shutdown() {
    operation_->cancel();
    worker_->join();
}

}  // namespace controller
