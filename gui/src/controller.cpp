// Start-up of the controller: licence data, state objects, the 23 handlers in
// their order, the drop hook and the demonstration variables.
#include "controller.h"

#include <QTimer>
#include <QQuickWindow>

#include <cstdlib>
#include <cstring>

#include "fs_util.h"
#include "licence_data.h"
#include "palette.h"
#include "utf8.h"

namespace controller {

std::optional<std::string> system_getenv(const char* name) {
#ifdef _WIN32
    // The UTF-16 value itself: Qt and the conversions keep or replace lone
    // surrogates without telling.
    const std::wstring wname(name, name + std::strlen(name));
    const wchar_t* raw = _wgetenv(wname.c_str());
    if (raw == nullptr) return std::nullopt;
    const std::u16string value = utf8::utf16_of(raw);
    if (!utf8::is_well_formed_utf16(value)) return std::nullopt;
    return utf8::from_utf16(value);
#else
    const char* raw = std::getenv(name);
    if (raw == nullptr || !fs_util::is_valid_utf8(raw)) return std::nullopt;
    return std::string(raw);
#endif
}

void Controller::load_licence_data(App& app) {
    app.set_core_version(qtext(licence_data::CORE_VERSION));
    app.set_app_license(
        qtext(licence_data::texte_licence(licence_data::read_resource(licence_data::APP_LICENSE_FILE))));
    QList<LibraryLicense> rows;
    for (const auto& row :
         licence_data::parse_component_table(licence_data::read_resource(licence_data::COMPONENT_TABLE_FILE)))
        rows.push_back({qtext(row.expression), qtext(row.name + " " + row.version), QString()});
    app.set_licenses(rows);
    QList<QString> paragraphs;
    for (const auto& p : licence_data::split_paragraphs(licence_data::read_resource(licence_data::LICENSE_TEXT_FILE)))
        paragraphs.push_back(qtext(p));
    app.set_license_texts(paragraphs);
}

Controller::Controller(App& app)
    : app_(app),
      picker_(std::make_shared<PickerState>()),
      dest_(std::make_shared<DestState>()),
      passwords_(std::make_shared<PasswordUiState>()),
      operation_(std::make_shared<EncryptionState>()),
      worker_(std::make_shared<WorkerSlot>()) {
    const WeakApp weak = app.as_weak();
    auto picker = picker_;
    auto dest = dest_;
    auto passwords = passwords_;
    auto operation = operation_;

    // Picker models and state, the drop hook, and the handlers that browse and select sources.
    auto* picker_entries = new FileEntryModel;
    app.set_picker_entries(picker_entries);
    auto* selection = new SelectedItemModel;
    app.set_selected_items(selection);
    picker->entries = picker_entries;
    picker->selection = selection;
    picker->current_dir = fs_browser::home_dir();
    if (QQuickWindow* window = app.window()) {
        hook_ = new DropHook(picker, window);
        window->installEventFilter(hook_);
    }

    app.on_picker_open([weak, picker] {
        if (App* a = weak.get()) navigate_to(*a, *picker, picker->current_dir);
    });
    app.on_picker_navigate([weak, picker](const QString& path) {
        if (App* a = weak.get()) navigate_to(*a, *picker, to_path(path));
    });
    app.on_picker_go_up([weak, picker] {
        if (App* a = weak.get()) picker_go_up(*a, *picker);
    });
    app.on_picker_path_submitted([weak, picker](const QString& text) {
        if (App* a = weak.get()) submit_picker_path(*a, *picker, text);
    });
    app.on_picker_row_pointer([weak, picker](int row, bool control, bool shift) {
        if (App* a = weak.get()) picker_row_pointer(*a, *picker, row, control, shift);
    });
    app.on_picker_row_double_clicked([weak, picker](int row) {
        App* a = weak.get();
        if (a == nullptr || !picker->entries || !picker->entries->valid_row(row)) return;
        const FileEntry entry = picker->entries->at(row);
        if (!entry.is_dir) return;
        if (navigate_to(*a, *picker, to_path(entry.path))) {
            picker->swallow_next_pointer = true;
            // Only the release of this same double click is meant.
            std::weak_ptr<PickerState> w = picker;
            QTimer::singleShot(0, a, [w] {
                if (auto p = w.lock()) p->swallow_next_pointer = false;
            });
        }
    });
    app.on_picker_validate([picker] { picker_validate(*picker); });
    app.on_picker_cancel([] {});
    app.on_remove_selected_item([picker](int row) {
        if (picker->selection) picker->selection->remove(row);
    });

    // Destination model and state, and the handlers that browse and name the output.
    auto* dest_entries = new FileEntryModel;
    app.set_dest_entries(dest_entries);
    dest->entries = dest_entries;
    dest->current_dir = fs_browser::home_dir();

    app.on_dest_open([weak, picker, dest] {
        if (App* a = weak.get()) dest_open(*a, *picker, *dest);
    });
    app.on_dest_navigate([weak, dest](const QString& path) {
        if (App* a = weak.get()) navigate_dest_to(*a, *dest, to_path(path));
    });
    app.on_dest_go_up([weak, dest] {
        if (App* a = weak.get()) dest_go_up(*a, *dest);
    });
    app.on_dest_path_submitted([weak, dest](const QString& text) {
        if (App* a = weak.get()) submit_dest_path(*a, *dest, text);
    });
    app.on_dest_row_clicked([weak, dest](int row) {
        App* a = weak.get();
        if (a == nullptr || !dest->entries || !dest->entries->valid_row(row)) return;
        const FileEntry& entry = dest->entries->at(row);
        if (entry.is_dir) return;
        dest->output_name = utf8(entry.name);
        a->set_dest_filename(entry.name);
    });
    app.on_dest_row_double_clicked([weak, dest](int row) {
        App* a = weak.get();
        if (a == nullptr || !dest->entries || !dest->entries->valid_row(row)) return;
        const FileEntry entry = dest->entries->at(row);
        if (entry.is_dir) navigate_dest_to(*a, *dest, to_path(entry.path));
    });
    app.on_dest_filename_edited([dest](const QString& text) { dest->output_name = utf8(text); });
    app.on_dest_confirm([weak, dest] {
        const std::string folder = fs_browser::path_text(dest->current_dir);
        dest->chosen_destination =
            fs_util::path_from_utf8(path_rules::join(folder, dest->output_name, path_rules::NATIVE));
        App* a = weak.get();
        dest->chosen_error = destination_error(folder, dest->output_name, a ? a->get_is_encrypt_mode() : true);
    });

    // Password and operation state, and the handlers that check passwords and run operations.
    OperationContext ctx{weak, operation, worker_, passwords, picker, dest};
    app.on_password_edited([weak, passwords](const QString& text) {
        App* a = weak.get();
        if (a == nullptr) return;
        passwords->password_text = WipedText::from_qstring(text);
        update_password_display(*a, *passwords);
    });
    app.on_confirm_edited([weak, passwords](const QString& text) {
        App* a = weak.get();
        if (a == nullptr) return;
        passwords->confirm_text = WipedText::from_qstring(text);
        update_password_display(*a, *passwords);
    });
    app.on_start_encryption([ctx] { start_encryption(ctx); });
    app.on_cancel_encryption([operation] { operation->cancel(); });
    app.on_mode_changed([weak, passwords, dest] {
        App* a = weak.get();
        if (a == nullptr) return;
        passwords->password_text.clear();
        passwords->confirm_text.clear();
        update_password_display(*a, *passwords);
        dest->chosen_destination.reset();
        dest->chosen_error.reset();
    });
    app.on_start_decryption([ctx] { start_decryption(ctx); });
}

Controller::~Controller() {
    shutdown();
    if (hook_) {
        if (QQuickWindow* window = app_.window()) window->removeEventFilter(hook_);
        delete hook_;
    }
}

void Controller::apply_demo_variables(const std::function<std::optional<std::string>(const char*)>& getenv) {
    if (const auto screen = getenv("CORVANE_GUI_DEMO_SCREEN")) {
        if (const auto n = parse_demo_screen(*screen)) app_.set_current_screen(*n);
    }
    if (const auto dark = getenv("CORVANE_GUI_DEMO_DARK")) {
        if (Palette* palette = app_.palette()) palette->set_dark(*dark == "1");
    }
    if (const auto folder = getenv("CORVANE_GUI_DEMO_PICKER_PATH")) {
        app_.set_show_picker(true);
        navigate_to(app_, *picker_, fs_util::path_from_utf8(*folder));
    }
}

void Controller::shutdown() {
    operation_->cancel();
    worker_->join();
}

}  // namespace controller
