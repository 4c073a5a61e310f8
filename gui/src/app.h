// The root window's public interface: the properties the screens read, the
// callbacks they raise, and the operations through which the controller creates,
// fills and runs the window. Everything here belongs to the UI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QtQml/qqmlregistration.h>

#include <expected>
#include <functional>
#include <memory>

#include "models.h"

class QQmlEngine;
class QQuickWindow;
class Palette;
class App;

// A handle that does not keep the window alive. get() yields the App only on the
// thread that made the handle and only while the App still exists.
class WeakApp {
public:
    WeakApp() = default;
    App* get() const;
    explicit operator bool() const { return get() != nullptr; }

private:
    friend class App;
    WeakApp(App* app, QThread* thread);
    QPointer<App> app_;
    QThread* thread_ = nullptr;
};

class App : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("App is created by the controller")

    // Properties, in name order: one change signal each; writes of an equal value do nothing.
    Q_PROPERTY(QString app_license READ app_license WRITE set_app_license NOTIFY app_licenseChanged)
    Q_PROPERTY(QString core_version READ core_version WRITE set_core_version NOTIFY core_versionChanged)
    Q_PROPERTY(int current_screen READ current_screen WRITE set_current_screen NOTIFY current_screenChanged)
    Q_PROPERTY(BreadcrumbModel* dest_breadcrumb READ dest_breadcrumb NOTIFY dest_breadcrumbChanged)
    Q_PROPERTY(FileEntryModel* dest_entries READ dest_entries NOTIFY dest_entriesChanged)
    Q_PROPERTY(QString dest_error READ dest_error WRITE set_dest_error NOTIFY dest_errorChanged)
    Q_PROPERTY(QString dest_filename READ dest_filename WRITE set_dest_filename NOTIFY dest_filenameChanged)
    Q_PROPERTY(QString dest_path_input READ dest_path_input WRITE set_dest_path_input NOTIFY dest_path_inputChanged)
    Q_PROPERTY(bool is_encrypt_mode READ is_encrypt_mode WRITE set_is_encrypt_mode NOTIFY is_encrypt_modeChanged)
    Q_PROPERTY(StringListModel* license_texts READ license_texts NOTIFY license_textsChanged)
    Q_PROPERTY(LibraryLicenseModel* licenses READ licenses NOTIFY licensesChanged)
    Q_PROPERTY(bool password_acceptable READ password_acceptable WRITE set_password_acceptable NOTIFY password_acceptableChanged)
    Q_PROPERTY(bool password_confirm_has_content READ password_confirm_has_content WRITE set_password_confirm_has_content NOTIFY password_confirm_has_contentChanged)
    Q_PROPERTY(bool password_match_ok READ password_match_ok WRITE set_password_match_ok NOTIFY password_match_okChanged)
    Q_PROPERTY(bool password_meets_length READ password_meets_length WRITE set_password_meets_length NOTIFY password_meets_lengthChanged)
    Q_PROPERTY(bool password_meets_score READ password_meets_score WRITE set_password_meets_score NOTIFY password_meets_scoreChanged)
    Q_PROPERTY(int password_score READ password_score WRITE set_password_score NOTIFY password_scoreChanged)
    Q_PROPERTY(QString password_score_label READ password_score_label WRITE set_password_score_label NOTIFY password_score_labelChanged)
    Q_PROPERTY(QString password_validation_error READ password_validation_error WRITE set_password_validation_error NOTIFY password_validation_errorChanged)
    Q_PROPERTY(QString password_warning READ password_warning WRITE set_password_warning NOTIFY password_warningChanged)
    Q_PROPERTY(BreadcrumbModel* picker_breadcrumb READ picker_breadcrumb NOTIFY picker_breadcrumbChanged)
    Q_PROPERTY(FileEntryModel* picker_entries READ picker_entries NOTIFY picker_entriesChanged)
    Q_PROPERTY(QString picker_error READ picker_error WRITE set_picker_error NOTIFY picker_errorChanged)
    Q_PROPERTY(QString picker_path_input READ picker_path_input WRITE set_picker_path_input NOTIFY picker_path_inputChanged)
    Q_PROPERTY(int picker_selected_count READ picker_selected_count WRITE set_picker_selected_count NOTIFY picker_selected_countChanged)
    Q_PROPERTY(QString progress_chunk_label READ progress_chunk_label WRITE set_progress_chunk_label NOTIFY progress_chunk_labelChanged)
    Q_PROPERTY(int progress_percent READ progress_percent WRITE set_progress_percent NOTIFY progress_percentChanged)
    Q_PROPERTY(QString result_detail READ result_detail WRITE set_result_detail NOTIFY result_detailChanged)
    Q_PROPERTY(bool result_success READ result_success WRITE set_result_success NOTIFY result_successChanged)
    Q_PROPERTY(QString result_title READ result_title WRITE set_result_title NOTIFY result_titleChanged)
    Q_PROPERTY(SelectedItemModel* selected_items READ selected_items NOTIFY selected_itemsChanged)
    Q_PROPERTY(bool show_picker READ show_picker WRITE set_show_picker NOTIFY show_pickerChanged)

public:
    // Creates the QML engine with its Palette (light) and the root window, not shown.
    // A QGuiApplication must exist. Fails with a readable text when there is no
    // windowing backend or the root window cannot be created.
    static std::expected<std::unique_ptr<App>, QString> create();
    // A bare App without engine or window, for tests of the interface alone.
    App();
    ~App() override;

    // Shows the window and runs the event loop until the window is closed.
    std::expected<void, QString> run();
    QQuickWindow* window() const { return window_; }
    QQmlEngine* engine() const { return engine_; }
    // The engine's colour scheme (null for a bare App).
    Palette* palette() const;
    WeakApp as_weak();

    // Getters. Models are never null unless someone deleted them.
    QString app_license() const { return app_license_; }
    QString core_version() const { return core_version_; }
    int current_screen() const { return current_screen_; }
    BreadcrumbModel* dest_breadcrumb() const { return dest_breadcrumb_; }
    FileEntryModel* dest_entries() const { return dest_entries_; }
    QString dest_error() const { return dest_error_; }
    QString dest_filename() const { return dest_filename_; }
    QString dest_path_input() const { return dest_path_input_; }
    bool is_encrypt_mode() const { return is_encrypt_mode_; }
    bool get_is_encrypt_mode() const { return is_encrypt_mode_; }
    StringListModel* license_texts() const { return license_texts_; }
    LibraryLicenseModel* licenses() const { return licenses_; }
    bool password_acceptable() const { return password_acceptable_; }
    bool password_confirm_has_content() const { return password_confirm_has_content_; }
    bool password_match_ok() const { return password_match_ok_; }
    bool password_meets_length() const { return password_meets_length_; }
    bool password_meets_score() const { return password_meets_score_; }
    int password_score() const { return password_score_; }
    QString password_score_label() const { return password_score_label_; }
    QString password_validation_error() const { return password_validation_error_; }
    QString password_warning() const { return password_warning_; }
    BreadcrumbModel* picker_breadcrumb() const { return picker_breadcrumb_; }
    FileEntryModel* picker_entries() const { return picker_entries_; }
    QString picker_error() const { return picker_error_; }
    QString picker_path_input() const { return picker_path_input_; }
    int picker_selected_count() const { return picker_selected_count_; }
    QString progress_chunk_label() const { return progress_chunk_label_; }
    int progress_percent() const { return progress_percent_; }
    QString result_detail() const { return result_detail_; }
    bool result_success() const { return result_success_; }
    QString result_title() const { return result_title_; }
    SelectedItemModel* selected_items() const { return selected_items_; }
    bool show_picker() const { return show_picker_; }

    // Setters. Texts are compared byte by byte; a model setter replaces the list
    // handle (compared by identity). A model without a parent is adopted by the App;
    // a replaced model that the App owns is deleted once control returns to the event
    // loop. A null model is ignored.
    void set_app_license(const QString& value);
    void set_core_version(const QString& value);
    void set_current_screen(int value);
    void set_dest_breadcrumb(BreadcrumbModel* value);
    // A new model holding these rows replaces the current one.
    void set_dest_breadcrumb(const QList<BreadcrumbModel::Record>& rows);
    void set_dest_entries(FileEntryModel* value);
    // A new model holding these rows replaces the current one.
    void set_dest_entries(const QList<FileEntryModel::Record>& rows);
    void set_dest_error(const QString& value);
    void set_dest_filename(const QString& value);
    void set_dest_path_input(const QString& value);
    void set_is_encrypt_mode(bool value);
    void set_license_texts(StringListModel* value);
    // A new model holding these rows replaces the current one.
    void set_license_texts(const QList<StringListModel::Record>& rows);
    void set_licenses(LibraryLicenseModel* value);
    // A new model holding these rows replaces the current one.
    void set_licenses(const QList<LibraryLicenseModel::Record>& rows);
    void set_password_acceptable(bool value);
    void set_password_confirm_has_content(bool value);
    void set_password_match_ok(bool value);
    void set_password_meets_length(bool value);
    void set_password_meets_score(bool value);
    void set_password_score(int value);
    void set_password_score_label(const QString& value);
    void set_password_validation_error(const QString& value);
    void set_password_warning(const QString& value);
    void set_picker_breadcrumb(BreadcrumbModel* value);
    // A new model holding these rows replaces the current one.
    void set_picker_breadcrumb(const QList<BreadcrumbModel::Record>& rows);
    void set_picker_entries(FileEntryModel* value);
    // A new model holding these rows replaces the current one.
    void set_picker_entries(const QList<FileEntryModel::Record>& rows);
    void set_picker_error(const QString& value);
    void set_picker_path_input(const QString& value);
    void set_picker_selected_count(int value);
    void set_progress_chunk_label(const QString& value);
    void set_progress_percent(int value);
    void set_result_detail(const QString& value);
    void set_result_success(bool value);
    void set_result_title(const QString& value);
    void set_selected_items(SelectedItemModel* value);
    // A new model holding these rows replaces the current one.
    void set_selected_items(const QList<SelectedItemModel::Record>& rows);
    void set_show_picker(bool value);

    // Callbacks raised by the root window: each calls the handler installed with the
    // matching on_<name>, if any.
    Q_INVOKABLE void cancel_encryption();
    Q_INVOKABLE void confirm_edited(const QString& text);
    Q_INVOKABLE void dest_confirm();
    Q_INVOKABLE void dest_filename_edited(const QString& text);
    Q_INVOKABLE void dest_go_up();
    Q_INVOKABLE void dest_navigate(const QString& path);
    Q_INVOKABLE void dest_open();
    Q_INVOKABLE void dest_path_submitted(const QString& text);
    Q_INVOKABLE void dest_row_clicked(int row);
    Q_INVOKABLE void dest_row_double_clicked(int row);
    Q_INVOKABLE void mode_changed();
    Q_INVOKABLE void password_edited(const QString& text);
    Q_INVOKABLE void picker_cancel();
    Q_INVOKABLE void picker_go_up();
    Q_INVOKABLE void picker_navigate(const QString& path);
    Q_INVOKABLE void picker_open();
    Q_INVOKABLE void picker_path_submitted(const QString& text);
    Q_INVOKABLE void picker_row_double_clicked(int row);
    Q_INVOKABLE void picker_row_pointer(int row, bool control, bool shift);
    Q_INVOKABLE void picker_validate();
    Q_INVOKABLE void remove_selected_item(int row);
    Q_INVOKABLE void start_decryption();
    Q_INVOKABLE void start_encryption();

    // Handler installers: a second install replaces the first; an empty function
    // uninstalls.
    void on_cancel_encryption(std::function<void()> handler);
    void on_confirm_edited(std::function<void(QString)> handler);
    void on_dest_confirm(std::function<void()> handler);
    void on_dest_filename_edited(std::function<void(QString)> handler);
    void on_dest_go_up(std::function<void()> handler);
    void on_dest_navigate(std::function<void(QString)> handler);
    void on_dest_open(std::function<void()> handler);
    void on_dest_path_submitted(std::function<void(QString)> handler);
    void on_dest_row_clicked(std::function<void(int)> handler);
    void on_dest_row_double_clicked(std::function<void(int)> handler);
    void on_mode_changed(std::function<void()> handler);
    void on_password_edited(std::function<void(QString)> handler);
    void on_picker_cancel(std::function<void()> handler);
    void on_picker_go_up(std::function<void()> handler);
    void on_picker_navigate(std::function<void(QString)> handler);
    void on_picker_open(std::function<void()> handler);
    void on_picker_path_submitted(std::function<void(QString)> handler);
    void on_picker_row_double_clicked(std::function<void(int)> handler);
    void on_picker_row_pointer(std::function<void(int, bool, bool)> handler);
    void on_picker_validate(std::function<void()> handler);
    void on_remove_selected_item(std::function<void(int)> handler);
    void on_start_decryption(std::function<void()> handler);
    void on_start_encryption(std::function<void()> handler);

signals:
    void app_licenseChanged();
    void core_versionChanged();
    void current_screenChanged();
    void dest_breadcrumbChanged();
    void dest_entriesChanged();
    void dest_errorChanged();
    void dest_filenameChanged();
    void dest_path_inputChanged();
    void is_encrypt_modeChanged();
    void license_textsChanged();
    void licensesChanged();
    void password_acceptableChanged();
    void password_confirm_has_contentChanged();
    void password_match_okChanged();
    void password_meets_lengthChanged();
    void password_meets_scoreChanged();
    void password_scoreChanged();
    void password_score_labelChanged();
    void password_validation_errorChanged();
    void password_warningChanged();
    void picker_breadcrumbChanged();
    void picker_entriesChanged();
    void picker_errorChanged();
    void picker_path_inputChanged();
    void picker_selected_countChanged();
    void progress_chunk_labelChanged();
    void progress_percentChanged();
    void result_detailChanged();
    void result_successChanged();
    void result_titleChanged();
    void selected_itemsChanged();
    void show_pickerChanged();

private:
    static bool same_text(const QString& a, const QString& b);
    template <typename M>
    void replace_model(QPointer<M>& slot, M* value, void (App::*changed)());

    QQmlEngine* engine_ = nullptr;
    QQuickWindow* window_ = nullptr;

    QString app_license_;
    QString core_version_;
    int current_screen_ = 0;
    QPointer<BreadcrumbModel> dest_breadcrumb_;
    QPointer<FileEntryModel> dest_entries_;
    QString dest_error_;
    QString dest_filename_;
    QString dest_path_input_;
    bool is_encrypt_mode_ = true;
    QPointer<StringListModel> license_texts_;
    QPointer<LibraryLicenseModel> licenses_;
    bool password_acceptable_ = false;
    bool password_confirm_has_content_ = false;
    bool password_match_ok_ = false;
    bool password_meets_length_ = false;
    bool password_meets_score_ = false;
    int password_score_ = 0;
    QString password_score_label_;
    QString password_validation_error_;
    QString password_warning_;
    QPointer<BreadcrumbModel> picker_breadcrumb_;
    QPointer<FileEntryModel> picker_entries_;
    QString picker_error_;
    QString picker_path_input_;
    int picker_selected_count_ = 0;
    QString progress_chunk_label_;
    int progress_percent_ = 0;
    QString result_detail_;
    bool result_success_ = true;
    QString result_title_;
    QPointer<SelectedItemModel> selected_items_;
    bool show_picker_ = false;

    std::function<void()> cancel_encryption_handler_;
    std::function<void(QString)> confirm_edited_handler_;
    std::function<void()> dest_confirm_handler_;
    std::function<void(QString)> dest_filename_edited_handler_;
    std::function<void()> dest_go_up_handler_;
    std::function<void(QString)> dest_navigate_handler_;
    std::function<void()> dest_open_handler_;
    std::function<void(QString)> dest_path_submitted_handler_;
    std::function<void(int)> dest_row_clicked_handler_;
    std::function<void(int)> dest_row_double_clicked_handler_;
    std::function<void()> mode_changed_handler_;
    std::function<void(QString)> password_edited_handler_;
    std::function<void()> picker_cancel_handler_;
    std::function<void()> picker_go_up_handler_;
    std::function<void(QString)> picker_navigate_handler_;
    std::function<void()> picker_open_handler_;
    std::function<void(QString)> picker_path_submitted_handler_;
    std::function<void(int)> picker_row_double_clicked_handler_;
    std::function<void(int, bool, bool)> picker_row_pointer_handler_;
    std::function<void()> picker_validate_handler_;
    std::function<void(int)> remove_selected_item_handler_;
    std::function<void()> start_decryption_handler_;
    std::function<void()> start_encryption_handler_;
};
