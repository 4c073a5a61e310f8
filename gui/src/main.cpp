// Entry point: the window, the licence data, the controller and its handlers,
// the demonstration variables, then the event loop until the window closes.
#include <QGuiApplication>
#include <QRegularExpression>
#include <QStringList>
#include <QtQml/qqmlextensionplugin.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app.h"
#include "controller.h"
#include "demo_variables.h"
#include "process_guard.h"

Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace {

// Only two things may reach the standard error stream: one "Error: " line when
// the program cannot start, and the report of a fatal error. Qt's other messages
// are kept while the program starts, to explain a failure, and dropped after.
std::atomic<bool> started{false};
std::mutex notes_mutex;
QStringList notes;  // guarded by notes_mutex

QString one_line(const QString& text) {
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return QString(text).replace(space, QStringLiteral(" ")).trimmed();
}

// "Error: " with the failure and what Qt said before it, on one line.
void report_start_failure(const QString& what) {
    QString line = QStringLiteral("Error: ") + one_line(what);
    {
        std::lock_guard lock(notes_mutex);
        if (!notes.isEmpty()) line += QStringLiteral(" (") + notes.join(QStringLiteral("; ")) + QLatin1Char(')');
    }
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

void message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg) {
        // While starting (a missing windowing backend is reported this way) it is a
        // start failure; afterwards Qt aborts once its report is written.
        if (!started.load()) {
            report_start_failure(message);
            std::_Exit(1);
        }
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        std::fflush(stderr);
        return;
    }
    if (started.load() || type == QtDebugMsg) return;
    std::lock_guard lock(notes_mutex);
    notes << one_line(message);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything secret is in memory: a crash then dumps nothing.
    process_guard::arm();
    // Before the application object, which loads the windowing backend.
    qInstallMessageHandler(message_handler);
    QGuiApplication qapp(argc, argv);

    auto created = App::create();
    if (!created) {
        report_start_failure(created.error());
        return 1;
    }
    started.store(true);
    {
        std::lock_guard lock(notes_mutex);
        notes.clear();
    }
    std::unique_ptr<App> app = std::move(*created);
    controller::Controller::load_licence_data(*app);
    std::expected<void, QString> result;
    {
        controller::Controller control(*app);
        control.apply_demo_variables(controller::system_getenv);
        result = app->run();
        // A running operation is asked to stop and its clean-up is awaited, so
        // no temporary file stays behind and no worker outlives main.
        control.shutdown();
    }
    app.reset();
    if (!result) {
        report_start_failure(result.error());
        return 1;
    }
    return 0;
}
