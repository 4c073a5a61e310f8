// Entry point: the window, the licence data, the controller and its handlers,
// the demonstration variables, then the event loop until the window closes.
#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app.h"
#include "controller.h"

Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace {

QtMessageHandler previous_handler = nullptr;

void report_start_failure(const QString& what) {
    std::fprintf(stderr, "Error: %s\n", what.toLocal8Bit().constData());
    std::fflush(stderr);
}

// While the platform plugin loads, Qt reports a missing backend as a fatal
// message and aborts: report it as a start failure instead.
void startup_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        report_start_failure(message);
        std::_Exit(1);
    }
    if (previous_handler != nullptr) {
        previous_handler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
    }
}

}  // namespace

int main(int argc, char** argv) {
    previous_handler = qInstallMessageHandler(startup_message_handler);
    QGuiApplication qapp(argc, argv);
    qInstallMessageHandler(previous_handler);

    auto created = App::create();
    if (!created) {
        report_start_failure(created.error());
        return 1;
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
