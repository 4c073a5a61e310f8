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
#include "screen.h"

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

// The App's whole interface in two tables; the class below and app.cpp are
// generated from them.
//
// Properties, in name order. VALUE(type, name, initial): a value with a setter,
// where writing an equal value does nothing (texts are compared byte by byte).
// MODEL(type, name): a list model handle, replaced whole (compared by identity).
// Each has one change signal, <name>Changed.
#define CORVANE_APP_PROPERTIES(VALUE, MODEL)         \
    VALUE(QString, app_license, )                    \
    VALUE(QString, core_version, )                   \
    VALUE(int, current_screen, Screen::Home)         \
    MODEL(BreadcrumbModel, dest_breadcrumb)          \
    MODEL(FileEntryModel, dest_entries)              \
    VALUE(QString, dest_error, )                     \
    VALUE(QString, dest_filename, )                  \
    VALUE(QString, dest_path_input, )                \
    VALUE(bool, is_encrypt_mode, true)               \
    MODEL(StringListModel, license_texts)            \
    MODEL(LibraryLicenseModel, licenses)             \
    VALUE(bool, password_acceptable, false)          \
    VALUE(bool, password_confirm_has_content, false) \
    VALUE(bool, password_match_ok, false)            \
    VALUE(bool, password_meets_length, false)        \
    VALUE(bool, password_meets_score, false)         \
    VALUE(int, password_score, 0)                    \
    VALUE(QString, password_score_label, )           \
    VALUE(QString, password_validation_error, )      \
    VALUE(QString, password_warning, )               \
    MODEL(BreadcrumbModel, picker_breadcrumb)        \
    MODEL(FileEntryModel, picker_entries)            \
    VALUE(QString, picker_error, )                   \
    VALUE(QString, picker_path_input, )              \
    VALUE(int, picker_selected_count, 0)             \
    VALUE(QString, progress_chunk_label, )           \
    VALUE(int, progress_percent, 0)                  \
    VALUE(QString, result_detail, )                  \
    VALUE(bool, result_success, true)                \
    VALUE(QString, result_title, )                   \
    MODEL(SelectedItemModel, selected_items)         \
    VALUE(bool, show_picker, false)

// Callbacks raised by the root window, in name order.
// CALLBACK(name, handler arguments, parameters, forwarded arguments): the
// invokable <name> calls the handler installed with on_<name>, if any.
#define CORVANE_APP_CALLBACKS(CALLBACK)                                                                         \
    CALLBACK(cancel_encryption, (), (), ())                                                                     \
    CALLBACK(confirm_edited, (QString), (const QString& text), (text))                                          \
    CALLBACK(dest_confirm, (), (), ())                                                                          \
    CALLBACK(dest_filename_edited, (QString), (const QString& text), (text))                                    \
    CALLBACK(dest_go_up, (), (), ())                                                                            \
    CALLBACK(dest_navigate, (QString), (const QString& path), (path))                                           \
    CALLBACK(dest_open, (), (), ())                                                                             \
    CALLBACK(dest_path_submitted, (QString), (const QString& text), (text))                                     \
    CALLBACK(dest_row_clicked, (int), (int row), (row))                                                         \
    CALLBACK(dest_row_double_clicked, (int), (int row), (row))                                                  \
    CALLBACK(mode_changed, (), (), ())                                                                          \
    CALLBACK(password_edited, (QString), (const QString& text), (text))                                         \
    CALLBACK(picker_cancel, (), (), ())                                                                         \
    CALLBACK(picker_go_up, (), (), ())                                                                          \
    CALLBACK(picker_navigate, (QString), (const QString& path), (path))                                         \
    CALLBACK(picker_open, (), (), ())                                                                           \
    CALLBACK(picker_path_submitted, (QString), (const QString& text), (text))                                   \
    CALLBACK(picker_row_double_clicked, (int), (int row), (row))                                                \
    CALLBACK(picker_row_pointer, (int, bool, bool), (int row, bool control, bool shift), (row, control, shift)) \
    CALLBACK(picker_validate, (), (), ())                                                                       \
    CALLBACK(remove_selected_item, (int), (int row), (row))                                                     \
    CALLBACK(start_decryption, (), (), ())                                                                      \
    CALLBACK(start_encryption, (), (), ())

// The declarations each table row turns into.
#define CORVANE_APP_VALUE_PROPERTY(type, name, initial) \
    Q_PROPERTY(type name READ name WRITE set_##name NOTIFY name##Changed)
#define CORVANE_APP_MODEL_PROPERTY(type, name) Q_PROPERTY(type* name READ name NOTIFY name##Changed)
#define CORVANE_APP_VALUE_GETTER(type, name, initial) \
    type name() const { return name##_; }
#define CORVANE_APP_MODEL_GETTER(type, name) \
    type* name() const { return name##_; }
#define CORVANE_APP_VALUE_SETTER(type, name, initial) void set_##name(const type& value);
// A model setter takes the model itself or the rows of a new one.
#define CORVANE_APP_MODEL_SETTER(type, name) \
    void set_##name(type* value);            \
    void set_##name(const QList<type::Record>& rows);
#define CORVANE_APP_VALUE_SIGNAL(type, name, initial) void name##Changed();
#define CORVANE_APP_MODEL_SIGNAL(type, name) void name##Changed();
#define CORVANE_APP_VALUE_MEMBER(type, name, initial) type name##_{initial};
#define CORVANE_APP_MODEL_MEMBER(type, name) QPointer<type> name##_;
#define CORVANE_APP_INVOKABLE(name, arguments, parameters, forwarded) Q_INVOKABLE void name parameters;
#define CORVANE_APP_INSTALLER(name, arguments, parameters, forwarded) \
    void on_##name(std::function<void arguments> handler);
#define CORVANE_APP_HANDLER(name, arguments, parameters, forwarded) std::function<void arguments> name##_handler_;

class App : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("App is created by the controller")

    CORVANE_APP_PROPERTIES(CORVANE_APP_VALUE_PROPERTY, CORVANE_APP_MODEL_PROPERTY)

public:
    // Creates the QML engine with its Palette (light) and the root window, not shown.
    // A QGuiApplication must exist. Fails with a readable text when there is no
    // windowing backend or the root window cannot be created.
    static std::expected<std::unique_ptr<App>, QString> create();
    // A bare App without engine or window, for tests of the interface alone.
    App();
    ~App() override;

    // Shows the window fitted to the screen it opens on (window_fit.h).
    void show();
    // Shows the window and runs the event loop until the window is closed.
    std::expected<void, QString> run();
    QQuickWindow* window() const { return window_; }
    QQmlEngine* engine() const { return engine_; }
    // The engine's colour scheme (null for a bare App).
    Palette* palette() const;
    WeakApp as_weak();

    // Getters. Models are never null unless someone deleted them.
    CORVANE_APP_PROPERTIES(CORVANE_APP_VALUE_GETTER, CORVANE_APP_MODEL_GETTER)
    bool get_is_encrypt_mode() const { return is_encrypt_mode_; }

    // Setters. A model without a parent is adopted by the App; a replaced model that
    // the App owns is deleted once control returns to the event loop. A null model is
    // ignored.
    CORVANE_APP_PROPERTIES(CORVANE_APP_VALUE_SETTER, CORVANE_APP_MODEL_SETTER)

    CORVANE_APP_CALLBACKS(CORVANE_APP_INVOKABLE)

    // Handler installers: a second install replaces the first; an empty function
    // uninstalls.
    CORVANE_APP_CALLBACKS(CORVANE_APP_INSTALLER)

signals:
    CORVANE_APP_PROPERTIES(CORVANE_APP_VALUE_SIGNAL, CORVANE_APP_MODEL_SIGNAL)

private:
    static bool same_value(const QString& a, const QString& b);
    template <typename T>
    static bool same_value(const T& a, const T& b) {
        return a == b;
    }
    template <typename T>
    void set_value(T& slot, const T& value, void (App::*changed)());
    template <typename M>
    void replace_model(QPointer<M>& slot, M* value, void (App::*changed)());
    template <typename M>
    void replace_rows(void (App::*set)(M*), const QList<typename M::Record>& rows);

    QQmlEngine* engine_ = nullptr;
    QQuickWindow* window_ = nullptr;

    CORVANE_APP_PROPERTIES(CORVANE_APP_VALUE_MEMBER, CORVANE_APP_MODEL_MEMBER)
    CORVANE_APP_CALLBACKS(CORVANE_APP_HANDLER)
};
