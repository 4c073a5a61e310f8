/*
 * Implements the root window's object. The value setters, model replacement and callback dispatch
 * are expanded from the tables in app.h. create builds the QML engine and the root window around a
 * new App, and show and run do nothing useful until it has succeeded. The destructor deletes the
 * window before the engine. WeakApp hands out the App only on the App's own thread.
 */
#include "app.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include "palette.h"
#include "window_fit.h"

WeakApp::WeakApp(App* app, QThread* thread) : app_(app), thread_(thread) {}

App* WeakApp::get() const {
    // Checked first: a QPointer may only be read on the thread that owns its object.
    if (thread_ == nullptr || QThread::currentThread() != thread_) return nullptr;
    return app_.data();
}

#define CORVANE_APP_NO_INIT(...)
// Each model starts as a fresh instance parented to the App, so the getters are non-null from the
// start; values take their initials at their declarations.
#define CORVANE_APP_MODEL_INIT(type, name) name##_ = new type(this);

App::App(){CORVANE_APP_PROPERTIES(CORVANE_APP_NO_INIT, CORVANE_APP_MODEL_INIT)}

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
    // CppOwnership keeps the QML engine from ever deleting the App it is handed as a property; the
    // unique_ptr owns it.
    QQmlEngine::setObjectOwnership(app.get(), QQmlEngine::CppOwnership);
    app->engine_ = new QQmlEngine;
    app->engine_->addImportPath(QStringLiteral(CORVANE_QML_IMPORT_PATH));
    // The light scheme is set before the root is loaded, so the first binding evaluation already
    // sees it.
    Palette::of(app->engine_)->set_dark(false);

    QQmlComponent component(app->engine_, QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Main.qml")));
    if (component.isError()) return std::unexpected(component.errorString().trimmed());
    // Passing the App as an initial property makes it visible to bindings on their first
    // evaluation.
    QObject* root = component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue(app.get())}});
    if (root == nullptr) return std::unexpected(component.errorString().trimmed());
    auto* window = qobject_cast<QQuickWindow*>(root);
    // A root that is not a window is deleted here; returning then drops the App, and its
    // destructor deletes the engine.
    if (window == nullptr) {
        delete root;
        return std::unexpected(QStringLiteral("the root component is not a window"));
    }
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    app->window_ = window;
    return app;
}

void App::show() {
    if (window_ == nullptr) return;
    window_fit::fit_to_screen(*window_);
    window_->show();
}

std::expected<void, QString> App::run() {
    if (window_ == nullptr) return std::unexpected(QStringLiteral("the window does not exist"));
    show();
    const int code = QGuiApplication::exec();
    if (window_ != nullptr) window_->hide();
    // A non-zero exit status becomes text: status 3 gives "event loop failed with status 3".
    if (code != 0) return std::unexpected(QStringLiteral("event loop failed with status %1").arg(code));
    return {};
}

Palette* App::palette() const { return engine_ != nullptr ? Palette::of(engine_) : nullptr; }

WeakApp App::as_weak() { return WeakApp(this, thread()); }

// The size check rejects most differing texts early; == then compares UTF-16 code units, so
// differently composed but equivalent texts still count as a change.
bool App::same_value(const QString& a, const QString& b) { return a.size() == b.size() && a == b; }

template <typename T>
void App::set_value(T& slot, const T& value, void (App::*changed)()) {
    // An equal value is neither stored nor signalled, so bindings re-evaluate only on a real
    // change.
    if (same_value(slot, value)) return;
    slot = value;
    emit(this->*changed)();
}

template <typename M>
void App::replace_model(QPointer<M>& slot, M* value, void (App::*changed)()) {
    // A model with another parent keeps it and is never deleted by the App.
    if (value == nullptr || slot.data() == value) return;
    if (value->parent() == nullptr) value->setParent(this);
    QQmlEngine::setObjectOwnership(value, QQmlEngine::CppOwnership);
    M* old = slot.data();
    slot = value;
    emit(this->*changed)();
    // Views let go of the old model during the change signal; delete it only later.
    if (old != nullptr && old->parent() == this) old->deleteLater();
}

template <typename M>
void App::replace_rows(void (App::*set)(M*), const QList<typename M::Record>& rows) {
    // The fresh model has no parent, so replace_model adopts it.
    auto* fresh = new M;
    fresh->set_rows(rows);
    (this->*set)(fresh);
}

#define CORVANE_APP_VALUE_SETTER_BODY(type, name, initial) \
    void App::set_##name(const type& value) { set_value(name##_, value, &App::name##Changed); }
// set_##name is overloaded, so the cast picks the overload taking a model pointer.
#define CORVANE_APP_MODEL_SETTER_BODY(type, name)                                             \
    void App::set_##name(type* value) { replace_model(name##_, value, &App::name##Changed); } \
    void App::set_##name(const QList<type::Record>& rows) {                                   \
        replace_rows<type>(static_cast<void (App::*)(type*)>(&App::set_##name), rows);        \
    }
// Gives one setter per value and two per model. Each callback below does nothing while no handler
// is installed.
CORVANE_APP_PROPERTIES(CORVANE_APP_VALUE_SETTER_BODY, CORVANE_APP_MODEL_SETTER_BODY)

// The dispatch takes a copy of the handler, so a handler may replace itself while it runs.
#define CORVANE_APP_CALLBACK_BODIES(name, arguments, parameters, forwarded) \
    void App::name parameters {                                             \
        if (auto handler = name##_handler_) handler forwarded;              \
    }                                                                       \
    void App::on_##name(std::function<void arguments> handler) { name##_handler_ = std::move(handler); }
CORVANE_APP_CALLBACKS(CORVANE_APP_CALLBACK_BODIES)
