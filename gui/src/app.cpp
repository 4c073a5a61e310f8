#include "app.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include "palette.h"

WeakApp::WeakApp(App* app, QThread* thread) : app_(app), thread_(thread) {}

App* WeakApp::get() const {
    // Checked first: a QPointer may only be read on the thread that owns its object.
    if (thread_ == nullptr || QThread::currentThread() != thread_) return nullptr;
    return app_.data();
}

App::App()
    : dest_breadcrumb_(new BreadcrumbModel(this)),
      dest_entries_(new FileEntryModel(this)),
      license_texts_(new StringListModel(this)),
      licenses_(new LibraryLicenseModel(this)),
      picker_breadcrumb_(new BreadcrumbModel(this)),
      picker_entries_(new FileEntryModel(this)),
      selected_items_(new SelectedItemModel(this)) {}

App::~App() {
    // The window's bindings read this object: tear the window down first.
    delete window_;
    window_ = nullptr;
    delete engine_;
    engine_ = nullptr;
}

std::expected<std::unique_ptr<App>, QString> App::create() {
    if (QGuiApplication::instance() == nullptr || QGuiApplication::platformName().isEmpty())
        return std::unexpected(QStringLiteral("no windowing backend is available"));

    auto app = std::make_unique<App>();
    QQmlEngine::setObjectOwnership(app.get(), QQmlEngine::CppOwnership);
    app->engine_ = new QQmlEngine;
    app->engine_->addImportPath(QStringLiteral(CORVANE_QML_IMPORT_PATH));
    Palette::of(app->engine_)->set_dark(false);

    QQmlComponent component(app->engine_, QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Main.qml")));
    if (component.isError())
        return std::unexpected(component.errorString().trimmed());
    QObject* root = component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue(app.get())}});
    if (root == nullptr)
        return std::unexpected(component.errorString().trimmed());
    auto* window = qobject_cast<QQuickWindow*>(root);
    if (window == nullptr) {
        delete root;
        return std::unexpected(QStringLiteral("the root component is not a window"));
    }
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    app->window_ = window;
    return app;
}

std::expected<void, QString> App::run() {
    if (window_ == nullptr) return std::unexpected(QStringLiteral("the window does not exist"));
    window_->show();
    const int code = QGuiApplication::exec();
    if (window_ != nullptr) window_->hide();
    if (code != 0) return std::unexpected(QStringLiteral("event loop failed with status %1").arg(code));
    return {};
}

Palette* App::palette() const {
    return engine_ != nullptr ? Palette::of(engine_) : nullptr;
}

WeakApp App::as_weak() {
    return WeakApp(this, thread());
}

bool App::same_text(const QString& a, const QString& b) {
    return a.size() == b.size() && a == b;
}

template <typename M>
void App::replace_model(QPointer<M>& slot, M* value, void (App::*changed)()) {
    if (value == nullptr || slot.data() == value) return;
    if (value->parent() == nullptr) value->setParent(this);
    QQmlEngine::setObjectOwnership(value, QQmlEngine::CppOwnership);
    M* old = slot.data();
    slot = value;
    emit(this->*changed)();
    // Views let go of the old model during the change signal; delete it only later.
    if (old != nullptr && old->parent() == this) old->deleteLater();
}

void App::set_app_license(const QString& value) {
    if (same_text(app_license_, value)) return;
    app_license_ = value;
    emit app_licenseChanged();
}

void App::set_core_version(const QString& value) {
    if (same_text(core_version_, value)) return;
    core_version_ = value;
    emit core_versionChanged();
}

void App::set_current_screen(int value) {
    if (current_screen_ == value) return;
    current_screen_ = value;
    emit current_screenChanged();
}

void App::set_dest_breadcrumb(BreadcrumbModel* value) { replace_model(dest_breadcrumb_, value, &App::dest_breadcrumbChanged); }

void App::set_dest_breadcrumb(const QList<BreadcrumbModel::Record>& rows) {
    auto* fresh = new BreadcrumbModel;
    fresh->set_rows(rows);
    set_dest_breadcrumb(fresh);
}

void App::set_dest_entries(FileEntryModel* value) { replace_model(dest_entries_, value, &App::dest_entriesChanged); }

void App::set_dest_entries(const QList<FileEntryModel::Record>& rows) {
    auto* fresh = new FileEntryModel;
    fresh->set_rows(rows);
    set_dest_entries(fresh);
}

void App::set_dest_error(const QString& value) {
    if (same_text(dest_error_, value)) return;
    dest_error_ = value;
    emit dest_errorChanged();
}

void App::set_dest_filename(const QString& value) {
    if (same_text(dest_filename_, value)) return;
    dest_filename_ = value;
    emit dest_filenameChanged();
}

void App::set_dest_path_input(const QString& value) {
    if (same_text(dest_path_input_, value)) return;
    dest_path_input_ = value;
    emit dest_path_inputChanged();
}

void App::set_is_encrypt_mode(bool value) {
    if (is_encrypt_mode_ == value) return;
    is_encrypt_mode_ = value;
    emit is_encrypt_modeChanged();
}

void App::set_license_texts(StringListModel* value) { replace_model(license_texts_, value, &App::license_textsChanged); }

void App::set_license_texts(const QList<StringListModel::Record>& rows) {
    auto* fresh = new StringListModel;
    fresh->set_rows(rows);
    set_license_texts(fresh);
}

void App::set_licenses(LibraryLicenseModel* value) { replace_model(licenses_, value, &App::licensesChanged); }

void App::set_licenses(const QList<LibraryLicenseModel::Record>& rows) {
    auto* fresh = new LibraryLicenseModel;
    fresh->set_rows(rows);
    set_licenses(fresh);
}

void App::set_password_acceptable(bool value) {
    if (password_acceptable_ == value) return;
    password_acceptable_ = value;
    emit password_acceptableChanged();
}

void App::set_password_confirm_has_content(bool value) {
    if (password_confirm_has_content_ == value) return;
    password_confirm_has_content_ = value;
    emit password_confirm_has_contentChanged();
}

void App::set_password_match_ok(bool value) {
    if (password_match_ok_ == value) return;
    password_match_ok_ = value;
    emit password_match_okChanged();
}

void App::set_password_meets_length(bool value) {
    if (password_meets_length_ == value) return;
    password_meets_length_ = value;
    emit password_meets_lengthChanged();
}

void App::set_password_meets_score(bool value) {
    if (password_meets_score_ == value) return;
    password_meets_score_ = value;
    emit password_meets_scoreChanged();
}

void App::set_password_score(int value) {
    if (password_score_ == value) return;
    password_score_ = value;
    emit password_scoreChanged();
}

void App::set_password_score_label(const QString& value) {
    if (same_text(password_score_label_, value)) return;
    password_score_label_ = value;
    emit password_score_labelChanged();
}

void App::set_password_validation_error(const QString& value) {
    if (same_text(password_validation_error_, value)) return;
    password_validation_error_ = value;
    emit password_validation_errorChanged();
}

void App::set_password_warning(const QString& value) {
    if (same_text(password_warning_, value)) return;
    password_warning_ = value;
    emit password_warningChanged();
}

void App::set_picker_breadcrumb(BreadcrumbModel* value) { replace_model(picker_breadcrumb_, value, &App::picker_breadcrumbChanged); }

void App::set_picker_breadcrumb(const QList<BreadcrumbModel::Record>& rows) {
    auto* fresh = new BreadcrumbModel;
    fresh->set_rows(rows);
    set_picker_breadcrumb(fresh);
}

void App::set_picker_entries(FileEntryModel* value) { replace_model(picker_entries_, value, &App::picker_entriesChanged); }

void App::set_picker_entries(const QList<FileEntryModel::Record>& rows) {
    auto* fresh = new FileEntryModel;
    fresh->set_rows(rows);
    set_picker_entries(fresh);
}

void App::set_picker_error(const QString& value) {
    if (same_text(picker_error_, value)) return;
    picker_error_ = value;
    emit picker_errorChanged();
}

void App::set_picker_path_input(const QString& value) {
    if (same_text(picker_path_input_, value)) return;
    picker_path_input_ = value;
    emit picker_path_inputChanged();
}

void App::set_picker_selected_count(int value) {
    if (picker_selected_count_ == value) return;
    picker_selected_count_ = value;
    emit picker_selected_countChanged();
}

void App::set_progress_chunk_label(const QString& value) {
    if (same_text(progress_chunk_label_, value)) return;
    progress_chunk_label_ = value;
    emit progress_chunk_labelChanged();
}

void App::set_progress_percent(int value) {
    if (progress_percent_ == value) return;
    progress_percent_ = value;
    emit progress_percentChanged();
}

void App::set_result_detail(const QString& value) {
    if (same_text(result_detail_, value)) return;
    result_detail_ = value;
    emit result_detailChanged();
}

void App::set_result_success(bool value) {
    if (result_success_ == value) return;
    result_success_ = value;
    emit result_successChanged();
}

void App::set_result_title(const QString& value) {
    if (same_text(result_title_, value)) return;
    result_title_ = value;
    emit result_titleChanged();
}

void App::set_selected_items(SelectedItemModel* value) { replace_model(selected_items_, value, &App::selected_itemsChanged); }

void App::set_selected_items(const QList<SelectedItemModel::Record>& rows) {
    auto* fresh = new SelectedItemModel;
    fresh->set_rows(rows);
    set_selected_items(fresh);
}

void App::set_show_picker(bool value) {
    if (show_picker_ == value) return;
    show_picker_ = value;
    emit show_pickerChanged();
}

void App::cancel_encryption() {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = cancel_encryption_handler_) handler();
}

void App::on_cancel_encryption(std::function<void()> handler) { cancel_encryption_handler_ = std::move(handler); }

void App::confirm_edited(const QString& text) {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = confirm_edited_handler_) handler(text);
}

void App::on_confirm_edited(std::function<void(QString)> handler) { confirm_edited_handler_ = std::move(handler); }

void App::dest_confirm() {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = dest_confirm_handler_) handler();
}

void App::on_dest_confirm(std::function<void()> handler) { dest_confirm_handler_ = std::move(handler); }

void App::dest_filename_edited(const QString& text) {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = dest_filename_edited_handler_) handler(text);
}

void App::on_dest_filename_edited(std::function<void(QString)> handler) { dest_filename_edited_handler_ = std::move(handler); }

void App::dest_go_up() {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = dest_go_up_handler_) handler();
}

void App::on_dest_go_up(std::function<void()> handler) { dest_go_up_handler_ = std::move(handler); }

void App::dest_navigate(const QString& path) {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = dest_navigate_handler_) handler(path);
}

void App::on_dest_navigate(std::function<void(QString)> handler) { dest_navigate_handler_ = std::move(handler); }

void App::dest_open() {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = dest_open_handler_) handler();
}

void App::on_dest_open(std::function<void()> handler) { dest_open_handler_ = std::move(handler); }

void App::dest_path_submitted(const QString& text) {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = dest_path_submitted_handler_) handler(text);
}

void App::on_dest_path_submitted(std::function<void(QString)> handler) { dest_path_submitted_handler_ = std::move(handler); }

void App::dest_row_clicked(int row) {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = dest_row_clicked_handler_) handler(row);
}

void App::on_dest_row_clicked(std::function<void(int)> handler) { dest_row_clicked_handler_ = std::move(handler); }

void App::dest_row_double_clicked(int row) {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = dest_row_double_clicked_handler_) handler(row);
}

void App::on_dest_row_double_clicked(std::function<void(int)> handler) { dest_row_double_clicked_handler_ = std::move(handler); }

void App::mode_changed() {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = mode_changed_handler_) handler();
}

void App::on_mode_changed(std::function<void()> handler) { mode_changed_handler_ = std::move(handler); }

void App::password_edited(const QString& text) {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = password_edited_handler_) handler(text);
}

void App::on_password_edited(std::function<void(QString)> handler) { password_edited_handler_ = std::move(handler); }

void App::picker_cancel() {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = picker_cancel_handler_) handler();
}

void App::on_picker_cancel(std::function<void()> handler) { picker_cancel_handler_ = std::move(handler); }

void App::picker_go_up() {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = picker_go_up_handler_) handler();
}

void App::on_picker_go_up(std::function<void()> handler) { picker_go_up_handler_ = std::move(handler); }

void App::picker_navigate(const QString& path) {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = picker_navigate_handler_) handler(path);
}

void App::on_picker_navigate(std::function<void(QString)> handler) { picker_navigate_handler_ = std::move(handler); }

void App::picker_open() {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = picker_open_handler_) handler();
}

void App::on_picker_open(std::function<void()> handler) { picker_open_handler_ = std::move(handler); }

void App::picker_path_submitted(const QString& text) {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = picker_path_submitted_handler_) handler(text);
}

void App::on_picker_path_submitted(std::function<void(QString)> handler) { picker_path_submitted_handler_ = std::move(handler); }

void App::picker_row_double_clicked(int row) {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = picker_row_double_clicked_handler_) handler(row);
}

void App::on_picker_row_double_clicked(std::function<void(int)> handler) { picker_row_double_clicked_handler_ = std::move(handler); }

void App::picker_row_pointer(int row, bool control, bool shift) {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = picker_row_pointer_handler_) handler(row, control, shift);
}

void App::on_picker_row_pointer(std::function<void(int, bool, bool)> handler) { picker_row_pointer_handler_ = std::move(handler); }

void App::picker_validate() {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = picker_validate_handler_) handler();
}

void App::on_picker_validate(std::function<void()> handler) { picker_validate_handler_ = std::move(handler); }

void App::remove_selected_item(int row) {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = remove_selected_item_handler_) handler(row);
}

void App::on_remove_selected_item(std::function<void(int)> handler) { remove_selected_item_handler_ = std::move(handler); }

void App::start_decryption() {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = start_decryption_handler_) handler();
}

void App::on_start_decryption(std::function<void()> handler) { start_decryption_handler_ = std::move(handler); }

void App::start_encryption() {
    // A copy, so a handler may replace itself while it runs.
    if (auto handler = start_encryption_handler_) handler();
}

void App::on_start_encryption(std::function<void()> handler) { start_encryption_handler_ = std::move(handler); }

